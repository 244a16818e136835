#include "common/config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bitset>
#include <set>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <utility>
#include <vector>

#include "common/global.h"
#include "common/file_util.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------
// A Thompson NFA simulated over sets of states. The logo rule used to be a
// backtracking regular expression, which takes exponential time on crafted
// text; peers' logos pass through it, so it must not. Simulating the NFA
// accepts exactly the same language in O(length x states).

using ByteSet = std::bitset<256>;

ByteSet Range(unsigned char lo, unsigned char hi) {
    ByteSet s;
    for (unsigned c = lo; c <= hi; ++c) s.set(c);
    return s;
}

ByteSet Chars(std::string_view chars) {
    ByteSet s;
    for (unsigned char c : chars) s.set(c);
    return s;
}

class Nfa {
public:
    struct Frag {
        int start;
        std::vector<std::pair<int, int>> outs;  // (state, slot) left dangling
    };

    Frag Set(const ByteSet& set) {
        states_.push_back({kByte, set, -1, -1});
        int id = static_cast<int>(states_.size()) - 1;
        return {id, {{id, 0}}};
    }
    Frag Lit(char c) { return Set(Chars(std::string_view(&c, 1))); }
    Frag Str(std::string_view s) {
        Frag f = Lit(s[0]);
        for (size_t i = 1; i < s.size(); ++i) f = Seq(std::move(f), Lit(s[i]));
        return f;
    }
    Frag Seq(Frag a, Frag b) {
        Patch(a, b.start);
        return {a.start, std::move(b.outs)};
    }
    Frag Alt(Frag a, Frag b) {
        int id = Split(a.start, b.start);
        a.outs.insert(a.outs.end(), b.outs.begin(), b.outs.end());
        return {id, std::move(a.outs)};
    }
    Frag Opt(Frag a) {
        int id = Split(a.start, -1);
        a.outs.push_back({id, 1});
        return {id, std::move(a.outs)};
    }
    Frag Star(Frag a) {
        int id = Split(a.start, -1);
        Patch(a, id);
        return {id, {{id, 1}}};
    }
    Frag Plus(Frag a) {
        int id = Split(a.start, -1);
        Patch(a, id);
        return {a.start, {{id, 1}}};
    }
    void Finish(Frag f) {
        states_.push_back({kMatch, {}, -1, -1});
        Patch(f, static_cast<int>(states_.size()) - 1);
        start_ = f.start;
    }

    bool Matches(std::string_view text) const {
        std::vector<int> current, next;
        std::vector<size_t> seen(states_.size(), SIZE_MAX);
        size_t step = 0;
        AddClosure(start_, current, seen, step);
        for (unsigned char c : text) {
            ++step;
            next.clear();
            for (int s : current) {
                const State& st = states_[s];
                if (st.kind == kByte && st.set.test(c)) AddClosure(st.out0, next, seen, step);
            }
            current.swap(next);
            if (current.empty()) return false;
        }
        for (int s : current) {
            if (states_[s].kind == kMatch) return true;
        }
        return false;
    }

private:
    enum Kind { kByte, kSplit, kMatch };
    struct State {
        Kind kind;
        ByteSet set;
        int out0;
        int out1;
    };

    int Split(int a, int b) {
        states_.push_back({kSplit, {}, a, b});
        return static_cast<int>(states_.size()) - 1;
    }
    void Patch(const Frag& f, int target) {
        for (auto [state, slot] : f.outs) (slot == 0 ? states_[state].out0 : states_[state].out1) = target;
    }
    // Adds `s` and every state reachable from it without reading a byte.
    void AddClosure(int s, std::vector<int>& list, std::vector<size_t>& seen, size_t step) const {
        std::vector<int> stack{s};
        while (!stack.empty()) {
            int cur = stack.back();
            stack.pop_back();
            if (cur < 0 || seen[cur] == step) continue;
            seen[cur] = step;
            const State& st = states_[cur];
            if (st.kind == kSplit) {
                stack.push_back(st.out1);
                stack.push_back(st.out0);
            } else {
                list.push_back(cur);
            }
        }
    }

    std::vector<State> states_;
    int start_ = -1;
};

// ^(http|https|ftp)\://([a-zA-Z0-9\.\-]+(\:[a-zA-Z0-9\.&%\$\-]+)*@)?
// ((25[0-5]|2[0-4][0-9]|[0-1]{1}[0-9]{2}|[1-9]{1}[0-9]{1}|[1-9])\.
//  (25[0-5]|2[0-4][0-9]|[0-1]{1}[0-9]{2}|[1-9]{1}[0-9]{1}|[1-9]|0)\.
//  (25[0-5]|2[0-4][0-9]|[0-1]{1}[0-9]{2}|[1-9]{1}[0-9]{1}|[1-9]|0)\.
//  (25[0-5]|2[0-4][0-9]|[0-1]{1}[0-9]{2}|[1-9]{1}[0-9]{1}|[0-9])
//  |([a-zA-Z0-9\-]+\.)*[a-zA-Z0-9\-]+\.[a-zA-Z]{2,4})
// (\:[0-9]+)?(/[^/][a-zA-Z0-9\.\,?'\/\+&%\$#\=~_\-@]*)*$
Nfa BuildLogoNfa() {
    Nfa n;
    const ByteSet letters = Range('a', 'z') | Range('A', 'Z');
    const ByteSet digits = Range('0', '9');
    const ByteSet alnum = letters | digits;

    auto scheme = n.Alt(n.Str("http"), n.Alt(n.Str("https"), n.Str("ftp")));
    auto user = n.Plus(n.Set(alnum | Chars(".-")));
    auto password = n.Star(n.Seq(n.Lit(':'), n.Plus(n.Set(alnum | Chars(".&%$-")))));
    auto userinfo = n.Opt(n.Seq(n.Seq(std::move(user), std::move(password)), n.Lit('@')));

    // One octet; `tail` is the last alternative ([1-9], [1-9]|0 or [0-9]).
    auto octet = [&](const ByteSet& tail) {
        auto a = n.Seq(n.Str("25"), n.Set(Range('0', '5')));
        auto b = n.Seq(n.Seq(n.Lit('2'), n.Set(Range('0', '4'))), n.Set(digits));
        auto c = n.Seq(n.Seq(n.Set(Range('0', '1')), n.Set(digits)), n.Set(digits));
        auto d = n.Seq(n.Set(Range('1', '9')), n.Set(digits));
        return n.Alt(std::move(a), n.Alt(std::move(b), n.Alt(std::move(c), n.Alt(std::move(d), n.Set(tail)))));
    };
    auto ip = octet(Range('1', '9'));
    ip = n.Seq(n.Seq(std::move(ip), n.Lit('.')), octet(Range('0', '9')));  // [1-9]|0
    ip = n.Seq(n.Seq(std::move(ip), n.Lit('.')), octet(Range('0', '9')));
    ip = n.Seq(n.Seq(std::move(ip), n.Lit('.')), octet(digits));

    const ByteSet label = alnum | Chars("-");
    auto domain = n.Star(n.Seq(n.Plus(n.Set(label)), n.Lit('.')));
    domain = n.Seq(std::move(domain), n.Plus(n.Set(label)));
    domain = n.Seq(std::move(domain), n.Lit('.'));
    auto tld = n.Seq(n.Seq(n.Set(letters), n.Set(letters)), n.Opt(n.Seq(n.Set(letters), n.Opt(n.Set(letters)))));
    domain = n.Seq(std::move(domain), std::move(tld));
    auto host = n.Alt(std::move(ip), std::move(domain));

    auto port = n.Opt(n.Seq(n.Lit(':'), n.Plus(n.Set(digits))));
    ByteSet not_slash;
    not_slash.set();
    not_slash.reset('/');
    auto segment = n.Seq(n.Seq(n.Lit('/'), n.Set(not_slash)),
                         n.Star(n.Set(alnum | Chars(".,?'/+&%$#=~_-@"))));
    auto path = n.Star(std::move(segment));

    auto all = n.Seq(std::move(scheme), n.Str("://"));
    all = n.Seq(std::move(all), std::move(userinfo));
    all = n.Seq(std::move(all), std::move(host));
    all = n.Seq(std::move(all), std::move(port));
    all = n.Seq(std::move(all), std::move(path));
    n.Finish(std::move(all));
    return n;
}

// Treats a missing key as null, as the library does for a mutable document;
// a non-object container raises the library's own type error.
const json& Member(const json& obj, const char* key) {
    static const json kNull;
    if (obj.is_null()) return kNull;
    if (!obj.is_object()) return obj.at(key);  // throws type_error
    auto it = obj.find(key);
    return it == obj.end() ? kNull : *it;
}

std::string LengthMessage(const char* what, const std::string& value, size_t max,
                          const std::string& where) {
    return std::string("\033[31m") + "Config error in " + what + " length! " + what + " : " +
           value + " length is: " + std::to_string(value.size()) + " The range should be:" +
           "0" + " - " + std::to_string(max) + where + "\033[0m";
}

std::string FormMessage(const char* what, const std::string& where) {
    return std::string("\033[31m") + "Config error in " + what + " verify " + where + "\033[0m";
}

}  // namespace

bool WriteJsonFileAtomically(const std::string& path, const json& doc) {
    std::string text;
    try {
        text = doc.dump(4);
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return false;
    }
    // Replace what the name leads to: an operator's symlinked config.json
    // stays a link, and the file keeps its permission bits. A file we may
    // not write stays as it is (writing it in place would fail too).
    std::string target = path;
    std::error_code ec;
    if (fs::is_symlink(path, ec)) {
        fs::path resolved = fs::canonical(path, ec);
        if (!ec) target = resolved.string();
    }
    struct stat old_st {};
    const bool exists = ::stat(target.c_str(), &old_st) == 0;
    if (exists && ::access(target.c_str(), W_OK) != 0) return false;
    const std::string tmp = target + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return false;
    if (exists) ::fchmod(fd, old_st.st_mode & 07777);
    return CommitTempFile(fd, text, tmp, target);
}

Config::Config() { InitFile(); }

Config::Config(bool& ok) {
    if (InitFile() == 0) ok = true;
}

namespace {

// The largest config.json read; the default is under 1 KiB.
constexpr size_t kMaxConfigBytes = 1 << 20;

enum class ConfigText { kRead, kAbsent, kFailed };

// Reads the configuration file. Only a missing name (no file, no link) is
// absent, and only then is the default written: a link that leads nowhere,
// a file that cannot be read or is no regular file is said on standard
// error (one line, the file and the cause) and fails the start, rather
// than being replaced by the default, with which the node would run on as
// another node. The open never waits (a FIFO at the name would hang the
// start).
ConfigText ReadConfigText(const char* path, std::string& text) {
    auto failed = [&](const std::string& why) {
        std::cerr << path << ": " << why << std::endl;
        return ConfigText::kFailed;
    };
    struct stat st {};
    if (::lstat(path, &st) != 0) {
        if (errno == ENOENT) return ConfigText::kAbsent;
        return failed(std::string("cannot be read: ") + std::strerror(errno));
    }
    if (S_ISLNK(st.st_mode) && ::stat(path, &st) != 0) {
        const int err = errno;
        std::error_code ec;
        const fs::path target = fs::read_symlink(path, ec);
        return failed("a link to " + (ec ? std::string("?") : json(target.string()).dump()) + ", which " +
                      (err == ENOENT ? std::string("does not exist") : std::string("cannot be read: ") +
                                                                           std::strerror(err)));
    }
    if (!S_ISREG(st.st_mode)) return failed("not a regular file");
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return failed(std::string("cannot be read: ") + std::strerror(errno));
    std::string why;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "not a regular file";
    } else if (static_cast<uint64_t>(st.st_size) > kMaxConfigBytes) {
        why = "larger than " + std::to_string(kMaxConfigBytes) + " bytes";
    }
    char buf[65536];
    while (why.empty()) {
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) why = std::string("cannot be read: ") + std::strerror(errno);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > kMaxConfigBytes) why = "larger than " + std::to_string(kMaxConfigBytes) + " bytes";
    }
    ::close(fd);
    if (!why.empty()) return failed(why);
    return ConfigText::kRead;
}

// A key given twice in one object: JSON leaves its meaning open, and the
// parser would keep one of the two without a word.
struct DuplicateKey : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Parses config.json's text, refusing a key that one object holds twice;
// the exception names it with its parents ("log.path").
json ParseConfigJson(const std::string& text) {
    // Per open object: its key in its parent object (empty when it is an
    // array element or the whole text), the keys met so far, and how many
    // arrays are open inside it (their elements' objects have their own).
    struct Level {
        std::string name;
        std::set<std::string> keys;
        size_t arrays = 0;
    };
    std::vector<Level> open;
    size_t bare_arrays = 0;
    std::string last_key;
    auto path = [&](const std::string& key) {
        std::string out;
        for (const Level& level : open) {
            if (!level.name.empty()) out += level.name + ".";
        }
        return out + key;
    };
    json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
                open.push_back({!open.empty() && open.back().arrays == 0 ? last_key : std::string(), {}, 0});
                break;
            case json::parse_event_t::object_end:
                if (!open.empty()) open.pop_back();
                break;
            case json::parse_event_t::array_start:
                ++(open.empty() ? bare_arrays : open.back().arrays);
                break;
            case json::parse_event_t::array_end:
                if (size_t& arrays = open.empty() ? bare_arrays : open.back().arrays; arrays > 0) --arrays;
                break;
            case json::parse_event_t::key:
                last_key = parsed.get<std::string>();
                if (!open.empty() && !open.back().keys.insert(last_key).second)
                    throw DuplicateKey("\"" + path(last_key) + "\" is given twice; keep one");
                break;
            case json::parse_event_t::value:
                break;
        }
        return true;
    };
    return json::parse(text, watch);
}

}  // namespace

// Beside the results the header lists: -103, the file is there but cannot
// be read (a link that leads nowhere, no regular file, no permission).
int Config::InitFile() {
    json doc;
    std::string text;
    const ConfigText read = ReadConfigText(kFileName, text);
    if (read == ConfigText::kFailed) return -103;
    if (read == ConfigText::kRead) {
        try {
            doc = ParseConfigJson(text);
        } catch (const std::exception& e) {
            std::cerr << kFileName << ": " << e.what() << std::endl;
            return -102;
        }
    } else {
        try {
            doc = json::parse(global::kConfigJson);
        } catch (const std::exception& e) {
            std::cerr << e.what() << std::endl;
            return -1;
        }
        if (!WriteJsonFileAtomically(kFileName, doc)) {
            std::cerr << kFileName << ": the default cannot be written: " << std::strerror(errno) << std::endl;
            return -1;
        }
    }
    int ret = _Parse(doc);
    if (ret != 0) return ret - 100;
    return verify();
}

namespace {

// A port field is 32 bits wide: a larger or negative number would silently
// become another port.
bool UsablePort(const json& value) {
    if (value.is_number_unsigned()) return value.get<uint64_t>() <= 65535;
    if (value.is_number_integer()) return value.get<int64_t>() >= 0 && value.get<int64_t>() <= 65535;
    const double d = value.get<double>();
    return d >= 0 && d <= 65535 && d == static_cast<double>(static_cast<uint32_t>(d));
}

// Reads one key as T. `where` and `expected` name what is being read, so
// that a failure can say which key holds a value of the wrong type.
// A value of another JSON type is refused, not converted: the library
// would take true for the port 1.
template <typename T>
T Read(const json& obj, const char* key, const char* path, const char* type, const char*& where,
       const char*& expected) {
    where = path;
    expected = type;
    const json& value = Member(obj, key);
    bool right = true;
    // Numbers go through ReadPort, which checks the range first.
    static_assert(std::is_same_v<T, bool> || std::is_same_v<T, std::string>);
    if constexpr (std::is_same_v<T, bool>) {
        right = value.is_boolean();
    } else {
        right = value.is_string();
    }
    if (!right) throw std::invalid_argument(std::string(path) + " has the wrong type");
    return value.get<T>();
}

// A number of the right type that is no port: the whole line to print.
struct NotAPort : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads a port: a number, whole and from 0 to 65535, checked before it is
// converted (a number such as 1e300 has no unsigned value at all).
uint32_t ReadPort(const json& obj, const char* key, const char* path, const char*& where, const char*& expected) {
    where = path;
    expected = "a number";
    const json& value = Member(obj, key);
    if (!value.is_number()) throw std::invalid_argument(std::string(path) + " has the wrong type");
    if (!UsablePort(value))
        throw NotAPort(std::string("\"") + path + "\" is " + value.dump() + ", not a port (0 to 65535)");
    if (value.is_number_float()) return static_cast<uint32_t>(value.get<double>());
    return static_cast<uint32_t>(value.get<int64_t>());
}

bool DottedIPv4(const std::string& text) {
    in_addr addr{};
    return inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

// What kind of address `text` is when nothing elsewhere can reach it there
// (unspecified, multicast, broadcast or reserved; with `loopback`, a
// loopback address too); null for any other address or an empty text.
const char* UnreachableKind(const std::string& text, bool loopback) {
    in_addr addr{};
    if (text.empty() || inet_pton(AF_INET, text.c_str(), &addr) != 1) return nullptr;
    const uint32_t ip = ntohl(addr.s_addr);
    if (ip == 0xFFFFFFFFu) return "the broadcast";
    if ((ip >> 24) == 0) return "an unspecified";
    if (loopback && (ip >> 24) == 127) return "a loopback";
    if ((ip >> 28) == 0xE) return "a multicast";
    if ((ip >> 28) == 0xF) return "a reserved";
    return nullptr;
}

}  // namespace

int Config::_Parse(const json& doc) {
    if (doc.is_null()) {
        std::cerr << kFileName << ": holds null, not the JSON object of the settings" << std::endl;
        return -1;
    }
    const char* where = "";
    const char* expected = "";
    try {
        const json& cb = Member(doc, "http_callback");
        http_callback_.ip = Read<std::string>(cb, "ip", "http_callback.ip", "a string", where, expected);
        http_callback_.port = ReadPort(cb, "port", "http_callback.port", where, expected);
        http_callback_.path = Read<std::string>(cb, "path", "http_callback.path", "a string", where, expected);
        http_port_ = ReadPort(doc, "http_port", "http_port", where, expected);
        rpc_ = Read<bool>(doc, "rpc", "rpc", "a boolean", where, expected);
        // Optional and never written by default; present, it must be a boolean.
        http_debug_ = false;
        if (doc.is_object() && doc.contains("http_debug")) {
            http_debug_ = Read<bool>(doc, "http_debug", "http_debug", "a boolean", where, expected);
        }
        remote_signer_.clear();
        if (doc.is_object() && doc.contains("remote_signer")) {
            where = "remote_signer";
            expected = "empty or an IPv4 address";
            remote_signer_ = doc.at("remote_signer").get<std::string>();
        }
        const json& info = Member(doc, "info");
        info_.logo = Read<std::string>(info, "logo", "info.logo", "a string", where, expected);
        info_.name = Read<std::string>(info, "name", "info.name", "a string", where, expected);
        ip_ = Read<std::string>(doc, "ip", "ip", "a string", where, expected);
        const json& log = Member(doc, "log");
        log_.console = Read<bool>(log, "console", "log.console", "a boolean", where, expected);
        log_.level = Read<std::string>(log, "level", "log.level", "a string", where, expected);
        log_.path = Read<std::string>(log, "path", "log.path", "a string", where, expected);
        // The seed list is given in full: a single text, an object or a
        // missing list would leave the node with seeds it was never meant
        // to have, or alone, without a word.
        where = "server";
        expected = "an array of strings";
        server_.clear();
        const json& seeds = Member(doc, "server");
        if (!seeds.is_array()) throw std::invalid_argument("server is no array");
        for (const auto& addr : seeds) server_.insert(addr.get<std::string>());
        server_port_ = ReadPort(doc, "server_port", "server_port", where, expected);
        version_ = Read<std::string>(doc, "version", "version", "a string", where, expected);
    } catch (const NotAPort& e) {
        std::cerr << kFileName << ": " << e.what() << std::endl;
        return -2;
    } catch (const std::exception&) {
        // One line: the key and the type it must have.
        if (!doc.is_object()) {
            std::cerr << kFileName << ": must hold a JSON object" << std::endl;
            return -2;
        }
        // A nested key fails when its parent is no object: name the parent.
        std::string key = where;
        if (const size_t dot = key.find('.'); dot != std::string::npos) {
            const std::string parent = key.substr(0, dot);
            if (!Member(doc, parent.c_str()).is_object()) {
                key = parent;
                expected = "an object";
            }
        }
        std::cerr << kFileName << ": \"" << key << "\" must be " << expected << std::endl;
        return -2;
    }
    // The node listens on these two: given 0, the system would pick a port
    // that no peer or client knows of.
    for (const auto& [key, port] : {std::pair{"server_port", server_port_}, std::pair{"http_port", http_port_}}) {
        if (port == 0) {
            std::cerr << kFileName << ": \"" << key << "\" is 0, not a port the node can listen on (1 to 65535)"
                      << std::endl;
            return -2;
        }
    }
    if (!ip_.empty() && !DottedIPv4(ip_)) {
        std::cerr << kFileName << ": \"ip\" is " << json(ip_).dump()
                  << ", neither empty nor a dotted IPv4 address" << std::endl;
        return -2;
    }
    // The node tells its address to every peer: one that no peer can reach
    // it at would leave it known by an address that leads nowhere.
    if (const char* kind = UnreachableKind(ip_, true)) {
        std::cerr << kFileName << ": \"ip\" is " << json(ip_).dump() << ", " << kind
                  << " address no peer can reach the node at; give its public address, or leave it empty" << std::endl;
        return -2;
    }
    if (!http_callback_.ip.empty() && !DottedIPv4(http_callback_.ip)) {
        std::cerr << kFileName << ": \"http_callback.ip\" is " << json(http_callback_.ip).dump()
                  << ", neither empty nor a dotted IPv4 address" << std::endl;
        return -2;
    }
    if (const char* kind = UnreachableKind(http_callback_.ip, false)) {
        std::cerr << kFileName << ": \"http_callback.ip\" is " << json(http_callback_.ip).dump() << ", " << kind
                  << " address no block can be posted to" << std::endl;
        return -2;
    }
    if (!http_callback_.ip.empty() && http_callback_.port == 0) {
        std::cerr << kFileName << ": \"http_callback.port\" is 0, not a port blocks can be posted to (1 to 65535)"
                  << std::endl;
        return -2;
    }
    // An empty directory would put the log files at the root.
    if (log_.path.empty()) {
        std::cerr << kFileName << ": \"log.path\" is empty; name the directory of the log files (\"./logs\" by "
                  << "default)" << std::endl;
        return -2;
    }
    // A seed the network cannot reach (a host name, a mistyped address)
    // would leave the node alone without a word.
    for (const auto& seed : server_) {
        if (!DottedIPv4(seed)) {
            std::cerr << kFileName << ": \"server\" holds " << json(seed).dump()
                      << ", not a dotted IPv4 address" << std::endl;
            return -2;
        }
    }
    if (!remote_signer_.empty() && !DottedIPv4(remote_signer_)) {
        std::cerr << kFileName << ": \"remote_signer\" is " << json(remote_signer_).dump()
                  << ", neither empty nor a dotted IPv4 address" << std::endl;
        return -2;
    }
    return 0;
}

int Config::verify() {
    std::string wanted;
    try {
        wanted = json::parse(global::kConfigJson).at("version").get<std::string>();
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return -1;
    }
    if (version_ != wanted) {
        std::cout << "The configuration file version is incorrect, regenerate the configuration file"
                  << std::endl;
        return -2;
    }
    return VerifyInfo(info_.name, info_.logo, "");
}

int Config::VerifyPeerInfo(const std::string& name, const std::string& logo, uint32_t public_ip) {
    std::string where;
    if (public_ip != 0) {
        char buf[INET_ADDRSTRLEN] = {0};
        in_addr addr{};
        addr.s_addr = public_ip;
        inet_ntop(AF_INET, &addr, buf, sizeof(buf));
        where = std::string(" ip: ") + buf;
    }
    return VerifyInfo(name, logo, where);
}

int Config::VerifyInfo(const std::string& name, const std::string& logo, const std::string& where) {
    if (name.size() > kMaxNameLength) {
        std::cout << LengthMessage("name", name, kMaxNameLength, where) << std::endl;
        return -2;
    }
    if (!name.empty() && !NameMatches(name)) {
        std::cout << FormMessage("name", where) << std::endl;
        return -1;
    }
    if (logo.size() > kMaxLogoLength) {
        std::cout << LengthMessage("logo", logo, kMaxLogoLength, where) << std::endl;
        return -2;
    }
    if (!logo.empty() && !LogoMatches(logo)) {
        std::cout << FormMessage("logo", where) << std::endl;
        return -1;
    }
    return 0;
}

int Config::SetIP(const std::string& ip) {
    json doc;
    {
        std::string text;
        if (ReadConfigText(kFileName, text) != ConfigText::kRead) return -1;
        try {
            doc = json::parse(text);
        } catch (const std::exception& e) {
            std::cerr << kFileName << ": " << e.what() << std::endl;
            return -1;
        }
    }
    if (!doc.is_object()) return -1;
    doc["ip"] = ip;
    if (!WriteJsonFileAtomically(kFileName, doc)) return -2;
    ip_ = ip;
    return 0;
}

int Config::GetInfo(Info& info) const {
    info = info_;
    return 0;
}

int Config::GetLog(Log& log) const {
    log = log_;
    return 0;
}

int Config::GetHttpCallback(HttpCallback& cb) const {
    cb = http_callback_;
    return 0;
}

bool Config::NameMatches(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || (c >= 0x80 && c <= 0xE9);
        if (!ok) return false;
    }
    return true;
}

bool Config::LogoMatches(std::string_view logo) {
    static const Nfa kLogo = BuildLogoNfa();
    return kLogo.Matches(logo);
}
