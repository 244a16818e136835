// "/log": the records of one daily log file ("zav_YYYY-MM-DD.log" in
// "./logs") that carry a time text, each with the lines that follow it. The
// search runs over the one file picked by date; nothing of the request
// reaches a path beyond that date, and the time text is plain text, never a
// pattern.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/http_message.h"

// The route: parameters "line" (lines after each match, default 500) and
// "time" (the text to find; the current UTC second when absent).
void api_get_log_line(const HttpRequest& req, HttpResponse& res);

// The names of the regular files of `dir`, in the order the directory lists
// them; nothing when it cannot be read.
std::vector<std::string> ListLogFiles(const std::string& dir);

// Midnight UTC, in seconds since 1970, of the first "YYYY-MM-DD" in the
// text; nothing when there is none or it is no calendar date.
std::optional<int64_t> ParseDateInText(const std::string& text);

// The name whose date equals the date of `time_text` (the last listed when
// several do); empty when none does or the text has no date.
std::string FindLogFileByDate(const std::vector<std::string>& names, const std::string& time_text);

// Every line of the file that contains `time_text`, each followed by the
// `count` lines after it in the file; "--\n" between output lines that are
// not neighbours in the file. Each output line keeps its line break; a
// longer line is cut into pieces of kLogPieceBytes. Nothing for a negative
// count or a file that cannot be opened. Each output line costs its length
// plus one byte of the answer; the line that would take the answer past
// `cap` becomes kLogTruncated and the search stops there.
std::vector<std::string> GrepLogLines(const std::string& path, const std::string& time_text, int count,
                                      size_t cap = 1u << 20);

inline constexpr size_t kLogPieceBytes = 1023;
inline constexpr const char* kLogTruncated = "--- truncated ---\n";

// The answer of "/log" for a log directory: `now_text` is the current time
// as "YYYY-MM-DD hh:mm:ss" (it names today's file); `time` the request's
// text when given.
std::string LogSearchAnswer(const std::string& dir, const std::string& now_text,
                            const std::optional<std::string>& time, int line);
