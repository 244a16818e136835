// Reading requests held in memory and writing answer heads: the decoding of
// escapes and parameters, the statuses of malformed requests, and the
// compressed bodies.
#include <brotli/decode.h>
#include <zlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "net/http_message.h"

namespace {

// The flag decides only whether a plus becomes a blank. An escape short of its hex digits stays as
// text, so "%zz%3" comes back whole. "%u" takes four digits and yields UTF-8: 00e9 gives the two
// bytes c3 a9, 20AC gives three. "%00" decodes to a real zero byte, so the expected string is
// built with a count, since a plain literal would compare as empty.
TEST(HttpMessage, DecodesEscapesAndKeepsBrokenOnesAsTheyStand) {
    const struct {
        const char* in;
        bool plus;
        std::string out;
    } cases[] = {
        {"a%20b", false, "a b"},
        {"a+b", false, "a+b"},
        {"a+b", true, "a b"},
        {"%41%4a%4A", false, "AJJ"},
        {"%zz%3", false, "%zz%3"},
        {"%", false, "%"},
        {"%u0041%u00e9", false, "A\xc3\xa9"},
        {"%u20AC", false, "\xe2\x82\xac"},
        {"%uD800x", false, "x"},  // a lone surrogate is dropped
        {"%u12", false, "%u12"},
        {"%00", false, std::string(1, '\0')},
    };
    for (const auto& c : cases) EXPECT_EQ(DecodeUrl(c.in, c.plus), c.out) << c.in;
}

// ParseQueryText adds to the map it is given, decoding as it goes. In "d=1=2" the value is what
// follows the last equals sign, and "k" without one is still present as a name.
TEST(HttpMessage, QueryTextKeepsRepeatedNamesInOrder) {
    HttpRequest req;
    ParseQueryText("b=2&a=1&a=x+y&a=1&=v&k&c=%41&d=1=2& e = 3 ", req.params);
    EXPECT_EQ(req.get_param_value("a"), "1");
    // The second argument is a zero-based index among the values of that name, in the order sent,
    // so 1 picks "x+y", decoded to "x y".
    EXPECT_EQ(req.get_param_value("a", 1), "x y");
    EXPECT_EQ(req.get_param_value("a", 2), "");  // the exact repeat counts once
    EXPECT_EQ(req.get_param_value("b"), "2");
    EXPECT_EQ(req.get_param_value("c"), "A");
    EXPECT_EQ(req.get_param_value("d"), "2");
    EXPECT_EQ(req.get_param_value("v"), "");  // "=v": the value is the name
    EXPECT_TRUE(req.has_param("v"));
    EXPECT_TRUE(req.has_param("k"));
    // Blanks around both the name and the value are trimmed, so " e = 3 " is found under "e".
    EXPECT_EQ(req.get_param_value("e"), "3");
    EXPECT_FALSE(req.has_param("z"));
}

// Either end of a range may be left out, and "bytes=-" with neither still passes. A blank is taken
// after a comma but not at the end of the value.
TEST(HttpMessage, RangeHeadersThatAreNotRanges) {
    for (const char* good : {"bytes=0-3", "bytes=-5", "bytes=5-", "bytes=-", "bytes=0-1,3-4", "bytes=0-1, 3-4"}) {
        EXPECT_TRUE(ValidRange(good)) << good;
    }
    // Refused here are an empty list, reversed ends (4-3), a trailing comma or blank, another
    // unit, letters, another separator, and a number of twenty nines, which overflows 64 bits.
    for (const char* bad : {"bytes=", "bytes=4-3", "bytes=0-1,", "bytes=0-1 ", "items=0-1", "bytes=a-b",
                            "bytes=0-99999999999999999999", "bytes=0-1;3-4"}) {
        EXPECT_FALSE(ValidRange(bad)) << bad;
    }
}

// Host is required for HTTP/1.1 but not for 1.0, and may be empty; a second Host is refused in
// either version, even with the same value. An unknown method or a bad Host gives 400 without
// `broken`, because the head was still read to its end. An overlong target gives 414 whether or
// not its line was ever finished.
TEST(HttpMessage, RequestLinesAndHeadersAsReadAndRefused) {
    // `broken`: the head cannot be read as one, so where its body ends is
    // unknown and the connection must end.
    const struct {
        std::string bytes;
        // 0 means the request was accepted; other values are the HTTP status to answer with.
        int status;
        bool broken;
    } cases[] = {
        {"GET /a HTTP/1.1\r\nHost: x\r\n\r\n", 0, false},
        {"GET /a HTTP/1.0\r\n\r\n", 0, false},
        {"GET /a HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", 0, false},
        {"GET /a HTTP/1.1\r\nHost:\r\n\r\n", 0, false},
        {"GET  /a  HTTP/1.0\r\n\r\n", 400, true},
        {"BREW /a HTTP/1.1\r\nHost: x\r\n\r\n", 400, false},
        {"GET /a?b?c HTTP/1.1\r\nHost: x\r\n\r\n", 400, false},
        {"GET /a HTTP/1.1\r\n\r\n", 400, false},  // no Host
        {"GET /a HTTP/1.1\r\nHost: x\r\nhost: y\r\n\r\n", 400, false},
        {"GET /a HTTP/1.1\r\nHost: x y\r\n\r\n", 400, false},
        {"GET /a HTTP/1.0\r\nHost: x\r\nHost: x\r\n\r\n", 400, false},
        {"GET /a HTTP/2.0\r\n\r\n", 400, true},
        {"GET /a\r\n\r\n", 400, true},
        {"GET /a HTTP/1.1 x\r\n\r\n", 400, true},
        {"GET /a HTTP/1.1\n\r\n", 400, true},
        {"GET /a HTTP/1.1\r\nHost: x\r\n", 400, true},  // no end of head
        {"GET /a HTTP/1.1\r\nHost: x\r\nX: " + std::string(9000, 'v') + "\r\n\r\n", 400, true},
        {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", 414, true},
        {"GET /" + std::string(9000, 'a'), 414, true},
        {"GET /a HTTP/1.1\r\nHost: x\r\nRange: bytes=3-1\r\n\r\n", 416, false},
        {"GET /a HTTP/1.1\r\nHost: x\r\nRange: bytes=1-3\r\n\r\n", 0, false},
    };
    // Each case gets a fresh request, so that no header or parameter carries over. The failure
    // text is cut to 60 bytes because some inputs run past 9000.
    for (const auto& c : cases) {
        HttpRequest req;
        const HttpParse parse = ParseRequest(c.bytes, req);
        EXPECT_EQ(parse.status, c.status) << c.bytes.substr(0, 60);
        EXPECT_EQ(parse.broken, c.broken) << c.bytes.substr(0, 60);
    }

    HttpRequest req;
    // This one head covers several rules at once: "%61" in the path becomes "a", the plus in the
    // query becomes a blank, and header names are looked up whatever their case.
    const std::string head =
        "\r\n\r\nPOST /p%61th?q=1+2&r=%zz HTTP/1.1\r\nHost: node\r\ncontent-length:  3 \r\n"
        "Empty:\r\nX-V: %31\r\nconnection: close\r\n\r\n";
    // The "abc" is the body that Content-Length announces. It follows the head directly, so
    // head_length has to stop just before it.
    const HttpParse parse = ParseRequest(head + "abc", req);
    // An assert rather than an expect, as the checks below mean nothing if the head was refused.
    ASSERT_EQ(parse.status, 0);
    // Empty lines before the request line are passed over, and counted
    // with the head.
    EXPECT_EQ(parse.head_length, head.size());
    EXPECT_EQ(parse.content_length, 3u);
    EXPECT_TRUE(parse.close);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/path");
    EXPECT_EQ(req.get_param_value("q"), "1 2");
    EXPECT_EQ(req.get_param_value("r"), "%zz");
    EXPECT_EQ(req.get_header_value("Content-Length"), "3");
    // Values are kept as sent: trimmed, never decoded.
    EXPECT_EQ(req.get_header_value("x-v"), "%31");
    EXPECT_TRUE(req.has_header("Empty"));
    // Host, content-length, Empty, X-V and connection: a header with no value still counts.
    EXPECT_EQ(req.headers.size(), 5u);

    // Headers past the most kept are read over and dropped.
    std::string many = "GET /a HTTP/1.1\r\nHost: x\r\n";
    // With Host this sends 1001 header lines, against a cap of 101 passed below.
    for (int i = 0; i < 1000; ++i) many += "H" + std::to_string(i) + ": v\r\n";
    HttpRequest capped;
    const HttpParse read = ParseRequest(many + "\r\n", capped, 101);
    EXPECT_EQ(read.status, 0);
    // Dropped headers still count towards head_length, otherwise the body would be looked for
    // inside the head. The 2 is the closing empty line.
    EXPECT_EQ(read.head_length, many.size() + 2);
    EXPECT_EQ(capped.headers.size(), 101u);

    // A form body adds its parameters; a large one is refused.
    HttpRequest form;
    // The media type has to match despite the charset parameter behind it; the body itself is kept
    // undecoded beside the parameters.
    form.headers.emplace("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
    EXPECT_EQ(ReadRequestBody("a=1&b=%41", form), 0);
    EXPECT_EQ(form.get_param_value("b"), "A");
    EXPECT_EQ(form.body, "a=1&b=%41");
    // The copy keeps the form Content-Type, so the refusal below concerns a form of 8193 bytes,
    // one more than 8 KiB.
    HttpRequest large = form;
    EXPECT_EQ(ReadRequestBody(std::string(8193, 'a'), large), 413);
}

// Heads that a proxy in front may read otherwise than the server (a hidden
// length or coding, a header of its own) are refused as broken. The parser
// refuses most of them itself; for the ones it takes as they stand
// (`parser_takes`), the server's own check is what refuses them.
TEST(HttpMessage, SmugglingFormsAreRefused) {
    const std::string line = "POST /a HTTP/1.1\r\n";
    const struct {
        const char* what;
        std::string head;  // after the request line
        bool parser_takes;
    } cases[] = {
        {"blank before the colon", "Host: x\r\nTransfer-Encoding :chunked\r\nContent-Length: 3\r\n", false},
        {"tab before the colon", "Host: x\r\nContent-Length\t: 3\r\n", false},
        {"folded value", "Host: x\r\nX: a\r\n b\r\nContent-Length: 3\r\n", true},
        {"folded with a tab", "Host: x\r\nX: a\r\n\tTransfer-Encoding: chunked\r\nContent-Length: 3\r\n", true},
        {"folded host", "Host: x\r\n y\r\nContent-Length: 3\r\n", true},
        {"bare LF in a field line", "Host: x\r\nX: a\nContent-Length: 3\r\n", false},
        {"bare CR in a value", "Host: x\r\nX: a\rContent-Length: 3\r\n", false},
        {"NUL in a value", std::string("Host: x\r\nX: a\0b\r\nContent-Length: 3\r\n", 35), false},
        {"blank before the first header", " Content-Length: 3\r\nHost: x\r\n", false},
        {"no colon", "Host: x\r\nContent-Length 3\r\n", false},
        {"two lengths", "Host: x\r\nContent-Length: 3\r\nContent-Length: 30\r\n", false},
        {"length and chunked", "Host: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n", false},
        {"chunked and length", "Host: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n", false},
    };
    for (const auto& c : cases) {
        // The table holds only header lines; the request line goes in front and the empty line
        // that ends the head goes behind.
        const std::string head = line + c.head + "\r\n";
        HttpRequest req;
        const HttpParse parse = ParseRequest(head + "abc", req);
        EXPECT_EQ(parse.status, 400) << c.what;
        EXPECT_TRUE(parse.broken) << c.what;
        namespace http = boost::beast::http;
        // The same head goes to a bare Beast parser to record which layer refuses it. If a library
        // upgrade changes what the parser takes, this check fails even though ParseRequest still
        // answers 400. Only the head is passed, since empty_body accepts no body bytes.
        http::request_parser<http::empty_body> parser;
        boost::beast::error_code ec;
        parser.put(boost::asio::buffer(head), ec);
        // Both conditions are needed: put must report no error, and the end of the head must have
        // been reached.
        EXPECT_EQ(!ec && parser.is_header_done(), c.parser_takes) << c.what << ": " << ec.message();
    }
}

// Inflates in a single call into a fixed 64 KiB buffer. Damaged input, or text too long for the
// buffer, does not reach Z_STREAM_END and comes back as an empty string, which fails the caller's
// comparison.
std::string Gunzip(const std::string& in) {
    z_stream z{};
    // 31 is the largest window, 15 bits, plus 16 to accept only a gzip wrapper, so a zlib or raw
    // deflate stream would fail.
    inflateInit2(&z, 31);
    std::string out(1 << 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int ret = inflate(&z, Z_FINISH);
    out.resize(ret == Z_STREAM_END ? z.total_out : 0);
    inflateEnd(&z);
    return out;
}

std::string Unbrotli(const std::string& in) {
    std::string out(1 << 16, '\0');
    // Goes in as the room available and comes out as the number of bytes written.
    size_t size = out.size();
    if (BrotliDecoderDecompress(in.size(), reinterpret_cast<const uint8_t*>(in.data()), &size,
                                reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS) {
        return "";
    }
    out.resize(size);
    return out;
}

TEST(HttpMessage, AnswersAreCompressedOnlyAsAcceptedAndOnlyText) {
    // Long enough to shrink clearly, yet within the 64 KiB that Gunzip and Unbrotli can unpack.
    const std::string text(20000, 'x');
    // A null `accepted` leaves the Accept-Encoding header out altogether, which differs from
    // sending it empty.
    auto answer = [&](const char* accepted, const char* type) {
        HttpRequest req;
        if (accepted != nullptr) req.headers.emplace("Accept-Encoding", accepted);
        HttpResponse res;
        res.set_content(text, type);
        CompressAnswer(req, res);
        return res;
    };
    const HttpResponse gzip = answer("gzip", "application/json");
    EXPECT_EQ(gzip.get_header_value("Content-Encoding"), "gzip");
    EXPECT_EQ(Gunzip(gzip.body), text);
    // Brotli is chosen over gzip although the client lists it last.
    const HttpResponse br = answer("gzip, deflate, br", "text/plain");
    EXPECT_EQ(br.get_header_value("Content-Encoding"), "br");
    EXPECT_EQ(Unbrotli(br.body), text);
    EXPECT_LT(br.body.size(), text.size() / 10);
    // In turn: no header, only a coding that is not offered, and an accepted coding with a type
    // that is not text. The body must then stay byte for byte as set.
    for (const auto& [accepted, type] : std::vector<std::pair<const char*, const char*>>{
             {nullptr, "text/plain"}, {"deflate", "text/plain"}, {"gzip", "application/octet-stream"}}) {
        const HttpResponse plain = answer(accepted, type);
        EXPECT_FALSE(plain.has_header("Content-Encoding")) << type;
        EXPECT_EQ(plain.body, text);
    }
}

// Lines are sorted by name ignoring case, so "keep-Alive" comes after "Content-Type". set_header
// adds a line even when the name exists, hence two Connection lines, while a second set_content
// replaces the type. The value with a line break is left out with its whole header, so it cannot
// start a line of its own.
TEST(HttpMessage, AnswerHeadListsHeadersByNameWhateverTheirCase) {
    HttpResponse res;
    res.status = 431;
    res.set_header("keep-Alive", "k");
    res.set_header("Connection", "close");
    res.set_header("connection", "close");
    res.set_header("X-Bad", "a\r\nInjected: 1");
    res.set_content("body", "text/plain");
    res.set_content("body", "application/json");
    EXPECT_EQ(WriteAnswerHead(res),
              "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nconnection: close\r\n"
              "Content-Type: application/json\r\nkeep-Alive: k\r\n\r\n");
    res.status = 299;
    // A status without a known phrase keeps its number but borrows the phrase of 500. The 35
    // characters run up to and including the carriage return.
    EXPECT_EQ(WriteAnswerHead(res).substr(0, 35), "HTTP/1.1 299 Internal Server Error\r");
}

}  // namespace
