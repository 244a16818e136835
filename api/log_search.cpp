/*
 * Answers a log query by choosing one file and scanning it from start to end. The route turns the
 * request into a time text and a line count; LogSearchAnswer finds the file by the date in that
 * text, or builds today's name when no text was given, and joins the pieces that GrepLogLines
 * collects. A bad date, an absent file or a negative count all end as an empty answer, not as an
 * error status. The functions keep no results between calls, so each request reads the directory
 * or file afresh.
 */
#include "api/log_search.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <fstream>

#include "api/http_api.h"
#include "common/magic_singleton.h"
#include "utils/clock/time_util.h"

std::vector<std::string> ListLogFiles(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (const dirent* entry = readdir(d)) {
        bool regular = entry->d_type == DT_REG;
        // Some file systems do not report an entry's type; without this stat call their log files
        // would be left out of the list.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            regular = stat((dir + "/" + entry->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
        }
        if (regular) names.emplace_back(entry->d_name);
    }
    closedir(d);
    return names;
}

std::optional<int64_t> ParseDateInText(const std::string& text) {
    // "dddd-dd-dd": positions of the digits and the two dashes.
    auto digits = [&](size_t at, size_t n) {
        for (size_t i = at; i < at + n; ++i) {
            if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
        }
        return true;
    };
    auto number = [&](size_t at, size_t n) { return std::stoi(text.substr(at, n)); };
    // Adding 10 to the position, instead of subtracting it from the size, keeps texts shorter than
    // ten characters from wrapping the unsigned value. It also keeps index at + 9 in range for the
    // checks below.
    for (size_t at = 0; at + 10 <= text.size(); ++at) {
        if (!digits(at, 4) || text[at + 4] != '-' || !digits(at + 5, 2) || text[at + 7] != '-' || !digits(at + 8, 2)) {
            continue;
        }
        const std::chrono::year_month_day day{std::chrono::year{number(at, 4)},
                                              std::chrono::month{static_cast<unsigned>(number(at + 5, 2))},
                                              std::chrono::day{static_cast<unsigned>(number(at + 8, 2))}};
        // The first text of the right shape decides: "2024-02-30 2024-03-01" gives nothing,
        // because the search does not go on to the second date.
        if (!day.ok()) return std::nullopt;
        // The day count since 1970 times 86400: "zav_1970-01-02.log" matches at position 4, is day
        // 1 and gives 86400.
        return std::chrono::sys_days(day).time_since_epoch().count() * int64_t{86400};
    }
    return std::nullopt;
}

std::string FindLogFileByDate(const std::vector<std::string>& names, const std::string& time_text) {
    const auto wanted = ParseDateInText(time_text);
    // This return must come before the loop: two empty optionals compare equal, so an undated
    // request would otherwise match any undated file name.
    if (!wanted) return {};
    std::string found;
    for (const auto& name : names) {
        if (ParseDateInText(name) == wanted) found = name;
    }
    return found;
}

std::vector<std::string> GrepLogLines(const std::string& path, const std::string& time_text, int count,
                                      size_t cap) {
    std::vector<std::string> out;
    if (count < 0) return out;
    std::ifstream in(path, std::ios::binary);
    if (!in) return out;

    // Every output line is followed by one more line break in the answer;
    // room for the marker stays reserved so the answer never passes the cap.
    const size_t marker = std::char_traits<char>::length(kLogTruncated) + 1;
    size_t used = 0;
    auto emit = [&](const std::string& piece) {
        // The marker costs 18 bytes plus its line break, 19 in all, so under the default cap of
        // 1048576 ordinary pieces may use 1048557. A full piece of 1023 bytes counts as 1024.
        if (used + piece.size() + 1 + marker > cap) {
            out.emplace_back(kLogTruncated);
            return false;
        }
        used += piece.size() + 1;
        out.push_back(piece);
        return true;
    };

    std::string line;
    int64_t number = 0;        // line number in the file, from 1
    int64_t last_output = 0;   // number of the last line output, 0 for none
    int64_t context_left = 0;  // lines still to show after the last match
    while (std::getline(in, line)) {
        ++number;
        const bool match = line.find(time_text) != std::string::npos;
        if (!match && context_left == 0) continue;
        if (match) {
            if (last_output != 0 && last_output != number - 1 && !emit("--\n")) return out;
            context_left = count;
        } else {
            --context_left;
        }
        // getline drops the line break, so it is put back, which also lets an empty line yield a
        // piece. End of file here means the last line had no break, and none is invented.
        if (!in.eof()) line += '\n';
        for (size_t at = 0; at < line.size(); at += kLogPieceBytes) {
            if (!emit(line.substr(at, kLogPieceBytes))) return out;
        }
        last_output = number;
    }
    return out;
}

std::string LogSearchAnswer(const std::string& dir, const std::string& now_text,
                            const std::optional<std::string>& time, int line) {
    std::string file;
    std::string text;
    if (time) {
        text = *time;
        const std::string name = FindLogFileByDate(ListLogFiles(dir), text);
        if (name.empty()) return {};
        file = dir + "/" + name;
    } else {
        text = now_text;
        file = dir + "/zav_" + now_text.substr(0, 10) + ".log";
    }
    std::string answer;
    for (const auto& piece : GrepLogLines(file, text, line)) {
        answer += piece;
        answer += '\n';
    }
    return answer;
}

void api_get_log_line(const HttpRequest& req, HttpResponse& res) {
    auto clock = MagicSingleton<TimeUtil>::GetInstance();
    std::string now = clock->formatUTCTimestamp(clock->getTimestamp());
    // The first ten characters become part of the file name, where a slash would split the path;
    // the dashes also fit the date shape used in the names.
    std::replace(now.begin(), now.end(), '/', '-');
    const int line = static_cast<int>(ParamToLong(req, "line", 500));
    std::optional<std::string> time;
    if (req.has_param("time")) time = req.get_param_value("time");
    res.set_content(LogSearchAnswer("./logs", now, time, line), "text/plain");
}
