// Reading requests held in memory and writing answer heads: the decoding of
// escapes and parameters, the statuses of malformed requests, and the
// compressed bodies.
#include <brotli/decode.h>
#include <zlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/http_message.h"

namespace {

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

TEST(HttpMessage, QueryTextKeepsRepeatedNamesInOrder) {
    HttpRequest req;
    ParseQueryText("b=2&a=1&a=x+y&a=1&=v&k&c=%41&d=1=2& e = 3 ", req.params);
    EXPECT_EQ(req.get_param_value("a"), "1");
    EXPECT_EQ(req.get_param_value("a", 1), "x y");
    EXPECT_EQ(req.get_param_value("a", 2), "");  // the exact repeat counts once
    EXPECT_EQ(req.get_param_value("b"), "2");
    EXPECT_EQ(req.get_param_value("c"), "A");
    EXPECT_EQ(req.get_param_value("d"), "2");
    EXPECT_EQ(req.get_param_value("v"), "");  // "=v": the value is the name
    EXPECT_TRUE(req.has_param("v"));
    EXPECT_TRUE(req.has_param("k"));
    EXPECT_EQ(req.get_param_value("e"), "3");
    EXPECT_FALSE(req.has_param("z"));
}

TEST(HttpMessage, RangeHeadersThatAreNotRanges) {
    for (const char* good : {"bytes=0-3", "bytes=-5", "bytes=5-", "bytes=-", "bytes=0-1,3-4", "bytes=0-1, 3-4"}) {
        EXPECT_TRUE(ValidRange(good)) << good;
    }
    for (const char* bad : {"bytes=", "bytes=4-3", "bytes=0-1,", "bytes=0-1 ", "items=0-1", "bytes=a-b",
                            "bytes=0-99999999999999999999", "bytes=0-1;3-4"}) {
        EXPECT_FALSE(ValidRange(bad)) << bad;
    }
}

TEST(HttpMessage, RequestLinesAndHeadersAsReadAndRefused) {
    const struct {
        std::string bytes;
        int status;
    } cases[] = {
        {"GET /a HTTP/1.1\r\n\r\n", 0},
        {"GET  /a  HTTP/1.0\r\n\r\n", 0},
        {"BREW /a HTTP/1.1\r\n\r\n", 400},
        {"GET /a HTTP/2.0\r\n\r\n", 400},
        {"GET /a\r\n\r\n", 400},
        {"GET /a HTTP/1.1 x\r\n\r\n", 400},
        {"GET /a?b?c HTTP/1.1\r\n\r\n", 400},
        {"GET /a HTTP/1.1\n\r\n", 400},
        {"GET /a HTTP/1.1\r\nHost: x\r\n", 400},  // no end of head
        {"GET /a HTTP/1.1\r\nX: " + std::string(9000, 'v') + "\r\n\r\n", 400},
        {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", 414},
        {"GET /a HTTP/1.1\r\nRange: bytes=3-1\r\n\r\n", 416},
        {"GET /a HTTP/1.1\r\nRange: bytes=1-3\r\n\r\n", 0},
    };
    for (const auto& c : cases) {
        HttpRequest req;
        EXPECT_EQ(ParseRequest(c.bytes, req).status, c.status) << c.bytes.substr(0, 60);
    }

    HttpRequest req;
    const std::string head =
        "POST /p%61th?q=1+2&r=%zz HTTP/1.1\r\nHost: node\nDropped: 1\r\nno colon\r\ncontent-length:  3 \r\n"
        "Empty:\r\nX-V: %31\r\nconnection: close\r\n\r\n";
    const HttpParse parse = ParseRequest(head + "abc", req);
    ASSERT_EQ(parse.status, 0);
    EXPECT_EQ(parse.head_length, head.size());
    EXPECT_TRUE(parse.close);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/path");
    EXPECT_EQ(req.get_param_value("q"), "1 2");
    EXPECT_EQ(req.get_param_value("r"), "%zz");
    // A line ended by a bare LF is no header; neither is one without a
    // colon, nor one without a value.
    EXPECT_FALSE(req.has_header("Host"));
    EXPECT_TRUE(req.has_header("Dropped"));
    EXPECT_FALSE(req.has_header("Empty"));
    EXPECT_EQ(req.get_header_value("Content-Length"), "3");
    EXPECT_EQ(req.get_header_value("x-v"), "1");
    EXPECT_EQ(req.headers.size(), 4u);

    // The head ends where the server's reader ends it, at the first CR LF
    // CR LF: an empty line after a bare LF ends nothing, so no header line
    // the reader checked reaches the handler as body.
    const std::string bare = "POST /x HTTP/1.1\r\nContent-Length: 0\r\nX: a\n\r\nY: b\r\n\r\n";
    HttpRequest after_bare;
    const HttpParse ended = ParseRequest(bare, after_bare);
    ASSERT_EQ(ended.status, 0);
    EXPECT_EQ(ended.head_length, bare.size());
    EXPECT_EQ(after_bare.get_header_value("Y"), "b");

    // Headers past the most kept are read over and dropped.
    std::string many = "GET /a HTTP/1.1\r\n";
    for (int i = 0; i < 1000; ++i) many += "H" + std::to_string(i) + ": v\r\n";
    HttpRequest capped;
    const HttpParse read = ParseRequest(many + "\r\n", capped, 101);
    EXPECT_EQ(read.status, 0);
    EXPECT_EQ(read.head_length, many.size() + 2);
    EXPECT_EQ(capped.headers.size(), 101u);

    // A form body adds its parameters; a large one is refused.
    HttpRequest form;
    form.headers.emplace("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
    EXPECT_EQ(ReadRequestBody("a=1&b=%41", form), 0);
    EXPECT_EQ(form.get_param_value("b"), "A");
    EXPECT_EQ(form.body, "a=1&b=%41");
    HttpRequest large = form;
    EXPECT_EQ(ReadRequestBody(std::string(8193, 'a'), large), 413);
}

std::string Gunzip(const std::string& in) {
    z_stream z{};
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
    size_t size = out.size();
    if (BrotliDecoderDecompress(in.size(), reinterpret_cast<const uint8_t*>(in.data()), &size,
                                reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS) {
        return "";
    }
    out.resize(size);
    return out;
}

TEST(HttpMessage, AnswersAreCompressedOnlyAsAcceptedAndOnlyText) {
    const std::string text(20000, 'x');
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
    const HttpResponse br = answer("gzip, deflate, br", "text/plain");
    EXPECT_EQ(br.get_header_value("Content-Encoding"), "br");
    EXPECT_EQ(Unbrotli(br.body), text);
    EXPECT_LT(br.body.size(), text.size() / 10);
    for (const auto& [accepted, type] : std::vector<std::pair<const char*, const char*>>{
             {nullptr, "text/plain"}, {"deflate", "text/plain"}, {"gzip", "application/octet-stream"}}) {
        const HttpResponse plain = answer(accepted, type);
        EXPECT_FALSE(plain.has_header("Content-Encoding")) << type;
        EXPECT_EQ(plain.body, text);
    }
}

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
    EXPECT_EQ(WriteAnswerHead(res).substr(0, 35), "HTTP/1.1 299 Internal Server Error\r");
}

}  // namespace
