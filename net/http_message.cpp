#include "net/http_message.h"

#include <brotli/encode.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory_resource>
#include <set>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SpaceOrTab(char c) { return c == ' ' || c == '\t'; }

bool HasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

template <class Map>
std::string ValueOf(const Map& map, const std::string& key, size_t id) {
    auto [it, end] = map.equal_range(key);
    for (; it != end && id > 0; --id) ++it;
    return it != end ? it->second : std::string();
}

// Calls `piece` with each non-empty piece of [b, e) between `delimiter`s,
// blanks and tabs trimmed off both ends.
template <class Piece>
void Split(const char* b, const char* e, char delimiter, Piece piece) {
    const char* begin = b;
    for (const char* p = b;; ++p) {
        if (p == e || *p == delimiter) {
            const char* first = begin;
            const char* last = p;
            while (first < last && SpaceOrTab(*first)) ++first;
            while (last > first && SpaceOrTab(last[-1])) --last;
            if (first < last) piece(first, last);
            if (p == e) return;
            begin = p + 1;
        }
    }
}

int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// `count` hex digits of `s` from `at`; false when there are fewer.
bool HexAt(const std::string& s, size_t at, size_t count, int& value) {
    if (at + count > s.size()) return false;
    value = 0;
    for (size_t i = 0; i < count; ++i) {
        const int digit = Hex(s[at + i]);
        if (digit < 0) return false;
        value = value * 16 + digit;
    }
    return true;
}

// A code point as UTF-8; nothing for a surrogate.
void AppendUtf8(int code, std::string& out) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0xD800 || (code >= 0xE000 && code < 0x10000)) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Request lines and header lines longer than this are refused (414 for the
// request line, 400 for a header line).
constexpr size_t kMaxLineBytes = 8192;
// Form-encoded bodies beyond this are refused with 413.
constexpr size_t kMaxFormBytes = 8192;

bool Digits(const char*& p, const char* e, uint64_t& value, bool& any) {
    value = 0;
    any = false;
    while (p < e && *p >= '0' && *p <= '9') {
        // Beyond the largest signed 64-bit number the range is refused.
        if (value > (UINT64_C(0x7fffffffffffffff) - static_cast<uint64_t>(*p - '0')) / 10) return false;
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        any = true;
        ++p;
    }
    return true;
}

bool CompressibleType(const std::string& type) {
    return (type.rfind("text/", 0) == 0 && type != "text/event-stream") || type == "image/svg+xml" ||
           type == "application/javascript" || type == "application/json" || type == "application/xml" ||
           type == "application/xhtml+xml";
}

constexpr size_t kCompressChunk = 16384;
constexpr uint32_t kBrotliQuality = 4;

bool Gzip(const std::string& in, std::string& out) {
    z_stream z{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    std::vector<char> buffer(kCompressChunk);
    size_t offset = 0;
    int ret = Z_OK;
    do {
        const size_t n = std::min(kCompressChunk, in.size() - offset);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + offset));
        z.avail_in = static_cast<uInt>(n);
        offset += n;
        const int flush = offset == in.size() ? Z_FINISH : Z_NO_FLUSH;
        do {
            z.next_out = reinterpret_cast<Bytef*>(buffer.data());
            z.avail_out = static_cast<uInt>(buffer.size());
            ret = deflate(&z, flush);
            if (ret == Z_STREAM_ERROR) break;
            out.append(buffer.data(), buffer.size() - z.avail_out);
        } while (z.avail_out == 0);
    } while (offset < in.size() && ret != Z_STREAM_ERROR);
    deflateEnd(&z);
    return ret == Z_STREAM_END;
}

bool Brotli(const std::string& in, std::string& out) {
    BrotliEncoderState* state = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) return false;
    // The encoder's default (its best and slowest) takes about 18 s of a
    // worker for a 4 MiB answer, which any client could ask for again and
    // again; this one takes about twice what gzip takes and still
    // compresses better.
    BrotliEncoderSetParameter(state, BROTLI_PARAM_QUALITY, kBrotliQuality);
    // A window of 256 KiB instead of 4 MiB: the encoder then holds about
    // 6 MiB for the largest answer instead of 22, on every worker at once.
    BrotliEncoderSetParameter(state, BROTLI_PARAM_LGWIN, 18);
    std::vector<uint8_t> buffer(kCompressChunk);
    size_t available_in = in.size();
    const uint8_t* next_in = reinterpret_cast<const uint8_t*>(in.data());
    bool ok = true;
    for (;;) {
        size_t available_out = buffer.size();
        uint8_t* next_out = buffer.data();
        if (!BrotliEncoderCompressStream(state, BROTLI_OPERATION_FINISH, &available_in, &next_in, &available_out,
                                         &next_out, nullptr)) {
            ok = false;
            break;
        }
        out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
        if (BrotliEncoderIsFinished(state)) break;
    }
    BrotliEncoderDestroyInstance(state);
    return ok;
}

}  // namespace

bool HttpNameLess::operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return Lower(x) < Lower(y); });
}

bool HttpRequest::has_header(const std::string& name) const { return headers.find(name) != headers.end(); }
std::string HttpRequest::get_header_value(const std::string& name, size_t id) const {
    return ValueOf(headers, name, id);
}
size_t HttpRequest::get_header_value_count(const std::string& name) const { return headers.count(name); }
void HttpRequest::set_header(const std::string& name, const std::string& value) { headers.emplace(name, value); }
bool HttpRequest::has_param(const std::string& name) const { return params.find(name) != params.end(); }
std::string HttpRequest::get_param_value(const std::string& name, size_t id) const {
    return ValueOf(params, name, id);
}

bool HttpResponse::has_header(const std::string& name) const { return headers.find(name) != headers.end(); }
std::string HttpResponse::get_header_value(const std::string& name, size_t id) const {
    return ValueOf(headers, name, id);
}
void HttpResponse::set_header(const std::string& name, const std::string& value) {
    if (!HasLineBreak(name) && !HasLineBreak(value)) headers.emplace(name, value);
}
void HttpResponse::set_content(const std::string& text, const std::string& content_type) {
    set_content(std::string(text), content_type);
}
void HttpResponse::set_content(std::string&& text, const std::string& content_type) {
    body = std::move(text);
    const auto [begin, end] = headers.equal_range("Content-Type");
    headers.erase(begin, end);
    set_header("Content-Type", content_type);
}

std::string DecodeUrl(const std::string& s, bool plus_is_space) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        int value = 0;
        if (s[i] == '%' && i + 1 < s.size() && s[i + 1] == 'u' && HexAt(s, i + 2, 4, value)) {
            AppendUtf8(value, out);
            i += 5;
        } else if (s[i] == '%' && i + 1 < s.size() && s[i + 1] != 'u' && HexAt(s, i + 1, 2, value)) {
            out += static_cast<char>(value);
            i += 2;
        } else if (plus_is_space && s[i] == '+') {
            out += ' ';
        } else {
            out += s[i];
        }
    }
    return out;
}

void ParseQueryText(const std::string& text, HttpParams& params) {
    std::set<std::string> seen;
    Split(text.data(), text.data() + text.size(), '&', [&](const char* b, const char* e) {
        if (!seen.emplace(b, e).second) return;
        std::string key;
        std::string value;
        Split(b, e, '=', [&](const char* b2, const char* e2) {
            if (key.empty()) {
                key.assign(b2, e2);
            } else {
                value.assign(b2, e2);
            }
        });
        if (!key.empty()) params.emplace(DecodeUrl(key, true), DecodeUrl(value, true));
    });
}

bool ValidRange(const std::string& value) {
    static const std::string kUnit = "bytes=";
    if (value.compare(0, kUnit.size(), kUnit) != 0) return false;
    const char* p = value.data() + kUnit.size();
    const char* e = value.data() + value.size();
    for (bool first = true;; first = false) {
        if (!first) {
            if (p == e) return true;
            if (*p != ',') return false;
            ++p;
            while (p < e && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v')) ++p;
        }
        uint64_t from = 0;
        uint64_t to = 0;
        bool has_from = false;
        bool has_to = false;
        if (!Digits(p, e, from, has_from)) return false;
        if (p == e || *p != '-') return false;
        ++p;
        if (!Digits(p, e, to, has_to)) return false;
        if (has_from && has_to && from > to) return false;
    }
}

namespace {

// A Host value a client may send: a name, an IPv4 address or a bracketed
// IPv6 address, with an optional port; empty when the target has no
// authority.
bool ValidHost(std::string_view host) {
    return std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("-._~%!$&'()*+,;=:[]").find(c) != std::string_view::npos;
    });
}

// Every line of the head within kMaxLineBytes: 0, or 414 for the request
// line and 400 for a header line.
int LineLengthStatus(std::string_view head) {
    for (size_t pos = 0, line = 0; pos < head.size(); ++line) {
        const size_t lf = head.find('\n', pos);
        const size_t end = lf == std::string_view::npos ? head.size() : lf + 1;
        if (end - pos > kMaxLineBytes) return line == 0 ? 414 : 400;
        pos = end;
    }
    return 0;
}

}  // namespace

HttpParse ParseRequest(std::string_view bytes, HttpRequest& req, size_t max_headers) {
    namespace http = boost::beast::http;
    HttpParse parse;
    // Empty lines before the request line are passed over, as a client may
    // send one after the body of its previous request.
    size_t start = 0;
    while (bytes.substr(start, 2) == "\r\n") start += 2;
    const size_t end = bytes.find("\r\n\r\n", start);
    if (end == std::string_view::npos) {
        parse.broken = true;
        const size_t lf = bytes.find('\n', start);
        const size_t line = (lf == std::string_view::npos ? bytes.size() : lf + 1) - start;
        parse.status = line > kMaxLineBytes ? 414 : 400;
        return parse;
    }
    const std::string_view head = bytes.substr(start, end + 4 - start);
    parse.head_length = end + 4;
    // What the parser takes as it stands and a server must refuse: a field
    // line continued on the next line (obs-fold), which a proxy in front
    // may read as a header of its own. The parser refuses the rest of what
    // framing depends on: whitespace before a colon, CR, LF or NUL in a
    // value, a bare CR or LF, a line without a colon, lengths that differ,
    // a length beside a chunked coding.
    if (const int status = LineLengthStatus(head); status != 0) {
        parse.status = status;
    } else if (head.find("\n ") != std::string_view::npos || head.find("\n\t") != std::string_view::npos) {
        parse.status = 400;
    } else {
        // The parsed fields live only until they are copied out: a buffer on
        // the stack takes them, without an allocation each.
        std::array<std::byte, 8192> arena;
        std::pmr::monotonic_buffer_resource fields_room(arena.data(), arena.size());
        http::request_parser<http::empty_body, std::pmr::polymorphic_allocator<char>> parser(
            std::piecewise_construct, std::make_tuple(),
            std::make_tuple(std::pmr::polymorphic_allocator<char>(&fields_room)));
        parser.header_limit(static_cast<std::uint32_t>(head.size()));
        // The body is read and bounded by the server itself.
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        boost::beast::error_code ec;
        parser.put(boost::asio::buffer(head.data(), head.size()), ec);
        if (ec || !parser.is_header_done()) {
            parse.status = 400;
        } else {
            const auto& message = parser.get();
            req.method = std::string(message.method_string());
            req.target = std::string(message.target());
            req.version = message.version() == 11 ? "HTTP/1.1" : "HTTP/1.0";
            // Headers past `max_headers` are not kept, so a head of many
            // short lines costs no more than its bytes.
            for (const auto& field : message) {
                if (req.headers.size() >= max_headers) break;
                req.headers.emplace(std::string(field.name_string()), std::string(field.value()));
            }
            if (const auto length = parser.content_length()) parse.content_length = *length;
        }
    }
    if (parse.status != 0) {
        parse.broken = true;
        return parse;
    }

    static const std::set<std::string> kMethods{"GET",     "HEAD",  "POST",  "PUT", "DELETE",
                                                "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};
    // A target that begins with its query names no path.
    bool line_ok = kMethods.count(req.method) != 0 && req.target.front() != '?';
    if (line_ok) {
        size_t count = 0;
        Split(req.target.data(), req.target.data() + req.target.size(), '?', [&](const char* b, const char* e) {
            if (count == 0) req.path = DecodeUrl(std::string(b, e), false);
            if (count == 1) ParseQueryText(std::string(b, e), req.params);
            ++count;
        });
        line_ok = count <= 2;
    }
    // An HTTP/1.1 request names exactly one host.
    const auto hosts = req.headers.equal_range("Host");
    const size_t host_count = static_cast<size_t>(std::distance(hosts.first, hosts.second));
    const bool host_ok = req.version == "HTTP/1.0" ? host_count <= 1 : host_count == 1;
    if (!line_ok || !host_ok || (host_count == 1 && !ValidHost(hosts.first->second))) {
        parse.status = 400;
        return parse;
    }
    parse.close = req.get_header_value("Connection") == "close";
    if (req.has_header("Range") && !ValidRange(req.get_header_value("Range"))) parse.status = 416;
    return parse;
}

int ReadRequestBody(std::string&& body, HttpRequest& req) {
    req.body = std::move(body);
    if (req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0) {
        if (req.body.size() > kMaxFormBytes) return 413;
        ParseQueryText(req.body, req.params);
    }
    return 0;
}

const char* HttpStatusText(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocol";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choice";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 306: return "unused";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "Internal Server Error";
    }
}

void CompressAnswer(const HttpRequest& req, HttpResponse& res) {
    if (res.body.empty() || !CompressibleType(res.get_header_value("Content-Type"))) return;
    const std::string accepted = req.get_header_value("Accept-Encoding");
    const bool brotli = accepted.find("br") != std::string::npos;
    if (!brotli && accepted.find("gzip") == std::string::npos) return;
    std::string compressed;
    if (!(brotli ? Brotli(res.body, compressed) : Gzip(res.body, compressed))) return;
    res.body.swap(compressed);
    res.set_header("Content-Encoding", brotli ? "br" : "gzip");
}

std::string WriteAnswerHead(const HttpResponse& res) {
    std::string head = "HTTP/1.1 " + std::to_string(res.status) + " " + HttpStatusText(res.status) + "\r\n";
    for (const auto& [name, value] : res.headers) head += name + ": " + value + "\r\n";
    head += "\r\n";
    return head;
}
