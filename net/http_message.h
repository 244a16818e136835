// HTTP requests and answers as the node's server reads and writes them, in
// memory: the event loop gathers a request's head, ParseRequest reads it
// into an HttpRequest, the loop gathers exactly the body the head
// announces (both already bounded), a handler fills an HttpResponse, and
// WriteAnswerHead gives the bytes of the answer's status line and headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

// Header names compare without regard to ASCII letter case.
struct HttpNameLess {
    bool operator()(const std::string& a, const std::string& b) const;
};
using HttpHeaders = std::multimap<std::string, std::string, HttpNameLess>;
// Query and form parameters, in name order; a repeated name keeps every
// value in the order they came.
using HttpParams = std::multimap<std::string, std::string>;

struct HttpRequest {
    std::string method;
    std::string target;   // as sent: path and query
    std::string path;     // decoded
    std::string version;
    HttpHeaders headers;
    HttpParams params;    // of the query, and of a form-encoded body
    std::string body;
    std::string remote_addr;
    int remote_port = -1;

    bool has_header(const std::string& name) const;
    // The id-th value of a header, or "".
    std::string get_header_value(const std::string& name, size_t id = 0) const;
    size_t get_header_value_count(const std::string& name) const;
    void set_header(const std::string& name, const std::string& value);
    bool has_param(const std::string& name) const;
    // The id-th value of a parameter, or "".
    std::string get_param_value(const std::string& name, size_t id = 0) const;
};

struct HttpResponse {
    int status = -1;  // -1: not set by the handler
    HttpHeaders headers;
    std::string body;

    bool has_header(const std::string& name) const;
    std::string get_header_value(const std::string& name, size_t id = 0) const;
    // Adds a header (a second one of the same name too); a name or value
    // holding a CR or LF is not added.
    void set_header(const std::string& name, const std::string& value);
    // The body, and its type in place of any earlier one.
    void set_content(const std::string& body, const std::string& content_type);
    void set_content(std::string&& body, const std::string& content_type);
};

// Percent escapes ("%41", and "%u0041" as UTF-8) decoded; an escape that
// is not one is kept as it stands. With `plus_is_space` a '+' is a blank.
std::string DecodeUrl(const std::string& text, bool plus_is_space);
// "a=1&b=2" into `params`: names and values decoded, a pair repeated
// exactly counted once, a piece without a name dropped.
void ParseQueryText(const std::string& text, HttpParams& params);
// A Range header value the server accepts ("bytes=" and ranges of digits);
// the server answers whole all the same.
bool ValidRange(const std::string& value);

// The reading of one request's head, held whole in memory.
struct HttpParse {
    // 0 when the head was read; else the status that answers it (400 for
    // a malformed request line or header line, 414 for a request line
    // beyond its bound, 416 for a Range header that is not one).
    int status = 0;
    // The head could not be read as one (its syntax is broken, or it has
    // no end): where its body ends is unknown, so its connection ends after
    // the answer.
    bool broken = false;
    // The request asks for its connection to end after the answer.
    bool close = false;
    // Bytes of the head, up to and with its empty line (and the empty lines
    // passed over before it).
    size_t head_length = 0;
    // The body's stated length; 0 when none is stated.
    uint64_t content_length = 0;
};
// Reads the head at the start of `bytes` (any bytes after it are not
// looked at). Header values are kept as sent, without decoding. Headers
// past `max_headers` are not kept, so a head of many short lines costs no
// more than its bytes.
HttpParse ParseRequest(std::string_view bytes, HttpRequest& req, size_t max_headers = SIZE_MAX);

// Reads the body of a request of a method that carries one, and the
// parameters of a form-encoded body; 0, or the status that refuses it
// (413 for a form body beyond its bound). `body` is the request's bytes
// after its head.
int ReadRequestBody(std::string&& body, HttpRequest& req);

const char* HttpStatusText(int status);

// The answer's body compressed as the request accepts it (brotli before
// gzip, text and JSON only), with its Content-Encoding set.
void CompressAnswer(const HttpRequest& req, HttpResponse& res);

// The status line and the headers, in name order, with the blank line.
std::string WriteAnswerHead(const HttpResponse& res);
