// The request reader over raw sockets: each limit at its edge, every 400
// message, chunked bodies, and error replies that survive a client still
// sending (the half-close and drain).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "krelo-service/relay/relay_request.h"
#include "relay_harness.h"

namespace {

using namespace krelo::service;
using krelo::testing::RelayHarness;
using krelo::testing::connect_loopback;
using krelo::testing::relay_exchange;
using krelo::testing::parse_reply;
using krelo::testing::read_until_close;
using krelo::testing::send_all;

// A header line of exactly `bytes` bytes, "\r\n" included.
std::string header_line(std::size_t bytes, char name = 'x') {
    std::string line = std::string(1, name) + ": ";
    line += std::string(bytes - line.size() - 2, 'v');
    return line + "\r\n";
}

class RelayReader : public ::testing::Test {
protected:
    RelayHarness h{{.backend = false}};
    std::string host() const { return "Host: 127.0.0.1:" + std::to_string(h.port()) + "\r\n"; }
};

TEST_F(RelayReader, LimitsAndTheirMessages) {
    ASSERT_TRUE(h.relay);
    const std::string get = "GET /healthz HTTP/1.1\r\n";
    std::string line_16384 = "GET /" + std::string(16384 - 16, 'a') + " HTTP/1.1\r\n";
    ASSERT_EQ(line_16384.size(), 16384u);
    std::string hundred_headers, headers_65536;
    for (int i = 0; i < 100; ++i) hundred_headers += i % 7 == 0 ? "no colon here\r\n" : "x-h: v\r\n";
    for (int i = 0; i < 3; ++i) headers_65536 += header_line(16384);
    headers_65536 += header_line(16381);
    ASSERT_EQ(headers_65536.size(), 65533u);
    struct Case {
        const char* name;
        std::string request;
        bool half_close;
        int status;
        const char* message;  // of a 400
    } cases[] = {
        {"lower-case method, HTTP/1.0", "get /healthz HTTP/1.0\r\n\r\n", false, 200, ""},
        {"request line of 16384 bytes", line_16384 + "\r\n", false, 404, ""},
        {"one byte more", "GET /a" + line_16384.substr(5) + "\r\n", false, 400, "read request line"},
        {"line end only", "\r\n", false, 400, "missing method"},
        {"method alone", "GET\r\n", false, 400, "missing path"},
        {"path without slash", "GET healthz HTTP/1.1\r\n\r\n", false, 400, "invalid path"},
        {"nothing, then half-closed", "", true, 400, "empty request"},
        {"request line cut by the close", "GET /healthz", true, 400, "read request line"},
        {"request line not UTF-8", "GET /\xff HTTP/1.1\r\n\r\n", false, 400, "read request line"},
        {"100 header lines", get + hundred_headers + "\r\n", false, 200, ""},
        {"101 header lines", get + hundred_headers + "x: 1\r\n\r\n", false, 400, "too many request headers"},
        {"101 lines, the last without a colon", get + hundred_headers + "nothing\r\n\r\n", false, 400,
         "too many request headers"},
        {"65536 header bytes", get + headers_65536 + "a:\n\r\n", false, 200, ""},
        {"65537 header bytes", get + headers_65536 + "ab:\n\r\n", false, 400, "request headers too large"},
        {"header line over 16384", get + header_line(16385) + "\r\n", false, 400, "read header"},
        {"header not UTF-8", get + "x: \xc3\x28\r\n\r\n", false, 400, "read header"},
        {"header cut by the close", get + "x: 1", true, 400, "read header"},
        {"headers end with the connection", get + "x: 1\r\n", true, 200, ""},
        {"content-length with plus", get + "Content-Length: +5\r\n\r\nhello", false, 200, ""},
        {"content-length letters", get + "Content-Length: five\r\n\r\n", false, 400, "parse content-length"},
        {"content-length negative", get + "Content-Length: -5\r\n\r\n", false, 400, "parse content-length"},
        {"content-length empty", get + "Content-Length:\r\n\r\n", false, 400, "parse content-length"},
        {"content-length past 64 bits", get + "Content-Length: 18446744073709551616\r\n\r\n", false, 400,
         "parse content-length"},
        {"content-length past the cap", get + "Content-Length: 26214401\r\n\r\n", false, 400,
         "request body too large"},
        {"short body", get + "Content-Length: 10\r\n\r\nabc", true, 400, "read body"},
        {"chunked", get + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;x=y\r\n world\r\n0\r\nT: 1\r\n\r\n",
         false, 200, ""},
        {"chunked with bare line feeds", get + "Transfer-Encoding: Chunked\r\n\r\n3\nabc\n0\n\n", false, 200, ""},
        {"chunk size not hex", get + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", false, 400, "read body"},
        {"chunk without its line end", get + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcd\r\n0\r\n\r\n", false,
         400, "read body"},
        {"chunked body cut short", get + "Transfer-Encoding: chunked\r\n\r\n10\r\nabc", true, 400, "read body"},
        {"chunk past the cap", get + "Transfer-Encoding: chunked\r\n\r\n1900001\r\n", false, 400,
         "request body too large"},
        {"chunk size past 64 bits", get + "Transfer-Encoding: chunked\r\n\r\n100000000000000000000\r\n", false, 400,
         "request body too large"},
        {"chunks adding up past the cap",
         get + "Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n1900000\r\n", false, 400, "request body too large"},
        {"another transfer coding", get + "Transfer-Encoding: gzip, chunked\r\n\r\n", false, 400,
         "unsupported transfer-encoding"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = relay_exchange(h.port(), c.request, c.half_close);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (c.status == 400) {
            EXPECT_EQ(reply.status_line, "HTTP/1.1 400 Bad Request");
            EXPECT_EQ(reply.body, std::string(R"({"error":"bad_request","message":")") + c.message + "\"}");
        } else if (c.status == 200) {
            EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
        }
    }
}

TEST_F(RelayReader, BodyOfExactlyTheCapIsRead) {
    ASSERT_TRUE(h.relay);
    std::string request = "GET /healthz HTTP/1.1\r\nContent-Length: 26214400\r\n\r\n" + std::string(26214400, 'b');
    EXPECT_EQ(relay_exchange(h.port(), request).status, 200);
}

TEST_F(RelayReader, ErrorReplyReachesAClientThatKeepsSending) {
    ASSERT_TRUE(h.relay);
    // Told at once that the body is too large, while it goes on sending
    // 8 MiB: the reply arrives whole and the stream ends with a FIN, not a
    // reset (which some stacks answer by dropping the unread reply), and
    // the client's writes are taken meanwhile.
    for (int round = 0; round < 3; ++round) {
        int fd = connect_loopback(h.port());
        send_all(fd, "POST /v1/traces HTTP/1.1\r\nContent-Length: 30000000\r\n\r\n");
        bool all_sent = false;
        std::thread writer([&] {
            all_sent = send_all(fd, std::string(8 << 20, 'z'));
            ::shutdown(fd, SHUT_WR);
        });
        std::string raw;
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) raw.append(buffer, static_cast<std::size_t>(n));
        int end_errno = n < 0 ? errno : 0;
        writer.join();
        ::close(fd);
        EXPECT_EQ(parse_reply(raw).body, R"({"error":"bad_request","message":"request body too large"})") << round;
        EXPECT_EQ(end_errno, 0) << "the stream ended with " << std::strerror(end_errno);
        EXPECT_TRUE(all_sent);
    }
}

TEST(RelayRequestParts, ContentLengthText) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> value;
    } cases[] = {{"0", 0},          {"+5", 5},           {"0012", 12},          {"18446744073709551615", UINT64_MAX},
                 {"", std::nullopt}, {"+", std::nullopt}, {"++5", std::nullopt}, {" 5", std::nullopt},
                 {"5x", std::nullopt}, {"-0", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(parse_content_length(c.text), c.value) << c.text;
}

}  // namespace
