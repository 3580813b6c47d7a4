// The request reader over raw sockets: each limit at its edge, every 400
// message, chunked bodies, the body cap of /control, "Expect: 100-continue",
// and error replies that survive a client still sending (the half-close and
// drain).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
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
using krelo::testing::read_one_reply;
using krelo::testing::set_receive_timeout;
using krelo::testing::RelayReply;

// A header line of exactly `bytes` bytes, "\r\n" included.
std::string header_line(std::size_t bytes, char name = 'x') {
    // The name, the colon and the space take 3 bytes and the line end takes 2, so 16384 is filled
    // with 16379 letters. A size under 5 would wrap the unsigned subtraction below into a huge
    // string length.
    std::string line = std::string(1, name) + ": ";
    line += std::string(bytes - line.size() - 2, 'v');
    return line + "\r\n";
}

// A telemetry_control request padded with white space (which may follow the
// object) to exactly `bytes` bytes.
std::string control_body(std::size_t bytes) {
    // The object has to stay valid JSON by itself, because rows that send it within the cap expect
    // a 200 and not just a body that was read.
    std::string body = R"({"request_id":"req_web_1","protocol_version":15,"client_kind":"web_ui",)"
                       R"("command":"telemetry_control","action":"status","source":"codex","control_token":"t"})";
    // Padding works only while the size asked for is at least the length of the object; a smaller
    // one would cut the JSON short instead. The callers ask for 65536 and 65537, one at the cap of
    // /control and one just past it.
    body.resize(bytes, ' ');
    return body;
}

// `body` as chunks of at most `chunk` bytes each, the last empty chunk and
// the end of the (empty) trailers included.
std::string chunked(std::string_view body, std::size_t chunk) {
    // The chunk size must not be zero, or the loop would never advance. A body of 65537 bytes in
    // chunks of 16384 gives four chunks headed "4000" and a last one headed "1"; an empty body
    // gives the closing chunk alone.
    std::string out;
    char size[32];
    for (std::size_t at = 0; at < body.size(); at += chunk) {
        // The view is clamped at the end of the body, so the last part may be shorter than the
        // rest, and its size line is taken from the part and not from the limit.
        std::string_view part = body.substr(at, chunk);
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        out += size;
        out += part;
        out += "\r\n";
    }
    // "0" and its line end are the last chunk; the second line end closes the empty trailers.
    // Without it the reader would still be waiting for a trailer line.
    return out + "0\r\n\r\n";
}

// The length of this text, 25 bytes, is also how much is read from the socket while waiting for
// it, so it must be the interim reply to the last byte, blank line included.
const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Reads exactly `count` bytes (fewer when the stream ends or a read times out).
std::string read_exactly(int fd, std::size_t count) {
    std::string out;
    char buffer[4096];
    while (out.size() < count) {
        // Asking for no more than what is still missing leaves the bytes after the count in the
        // socket. They belong to the final reply, which is read separately later.
        ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, count - out.size()), 0);
        // Zero is the end of the stream and a negative result is a timeout or an error. Either way
        // the short text is returned, and the caller notices by comparing it.
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// How a row's request goes out.
enum class Body {
    Sent,           // whole, at once
    AfterContinue,  // the head; the rest only once "100 Continue" has come
    Withheld,       // the head only: the final answer must come without the rest
};

// A client that waits for a 100 waits this long at most (curl: 1 s).
constexpr auto kContinueWait = std::chrono::seconds(5);

// Each test gets its own relay and page server. Members are built in the order they are declared,
// so the relay is there before the page and outlives it.
class RelayReader : public ::testing::Test {
protected:
    // With no backend an export can't succeed, so a 502 in the table means that the request got
    // past the reader and the gates and failed only at forwarding.
    RelayHarness h{{.backend = false}};
    krelo::testing::PageServer page;  // this user's, as an allowed page's is
    // The line's length depends on how many digits the port has, so code that fills the headers to
    // an exact size has to measure it and not assume a number.
    std::string host() const { return "Host: 127.0.0.1:" + std::to_string(h.port()) + "\r\n"; }
};

// One relay serves the whole table, each row on a connection of its own. Rows sent whole go
// through the harness's exchange; those that expect a 100, or hold the body back, drive the socket
// step by step, since there the order of sending and receiving is what is tested.
TEST_F(RelayReader, LimitsAndTheirMessages) {
    ASSERT_TRUE(h.relay);
    // /healthz answers a request that names a loopback Host; the header
    // limits count its line.
    const std::string get_line = "GET /healthz HTTP/1.1\r\n";
    // The header block is left open here: a row adds its own headers and then the blank line that
    // ends them.
    const std::string get = get_line + host();
    // "GET /" is 5 bytes and " HTTP/1.1" with its line end is 11, hence the 16. The row one byte
    // longer puts "GET /a" before everything after the slash, which makes 16385.
    std::string line_16384 = "GET /" + std::string(16384 - 16, 'a') + " HTTP/1.1\r\n";
    ASSERT_EQ(line_16384.size(), 16384u);
    // Host is the first of the hundred lines, so the loop adds 99. Every seventh has no colon, 14
    // in all, and the row still expects 200: such lines count towards the limit but are not
    // refused.
    std::string hundred_headers = host(), headers_65536 = host();
    for (int i = 1; i < 100; ++i) hundred_headers += i % 7 == 0 ? "no colon here\r\n" : "x-h: v\r\n";
    for (int i = 0; i < 3; ++i) headers_65536 += header_line(16384);
    // Three lines of 16384 make 49152; Host and this line together add 16381, for 65533. "a:" with
    // a bare line feed then reaches 65536 and "ab:" reaches 65537. The blank line and the request
    // line are not part of the count. This line stays under 16384, so the limit on a single line
    // can't answer first.
    headers_65536 += header_line(16381 - host().size());
    ASSERT_EQ(headers_65536.size(), 65533u);
    const std::string post_control = "POST /control HTTP/1.1\r\n" + host();
    const std::string post_traces = "POST /v1/traces HTTP/1.1\r\n" + host();
    const std::string expect = "Expect: 100-continue\r\n";
    const std::string control_64k = control_body(65536);
    const std::string control_past = control_body(65537);
    // The text ends with the blank line that closes the headers, so it has to be the last header
    // added; the Expect line goes before it. The same holds for the chunked variant below.
    auto length = [](std::size_t bytes) { return "Content-Length: " + std::to_string(bytes) + "\r\n\r\n"; };
    const std::string te_chunked = "Transfer-Encoding: chunked\r\n\r\n";
    // The sizes of chunks in the rows are hexadecimal: 1900000 is 26214400, exactly 25 MiB, and
    // 10001 is 65537, one past the cap of /control. A chunk of 1 followed by one of 1900000 is
    // therefore one byte too many, though neither is too large by itself.
    struct Case {
        const char* name;
        std::string request;  // with Body::AfterContinue and Body::Withheld, the head
        // Closes the sending side after the last byte, so the relay sees the end of the stream
        // where it still expects data. Rows with the body withheld don't use it.
        bool half_close;
        int status;
        // Compared only when the status is 400; the other rows leave it empty, and for a 403, 404,
        // 204 or 502 just the status is checked.
        const char* message;  // of a 400
        Body body = Body::Sent;
        std::string rest = {};  // with Body::AfterContinue, sent after the 100
    } cases[] = {
        {"lower-case method, HTTP/1.0", "get /healthz HTTP/1.0\r\n" + host() + "\r\n", false, 200, ""},
        {"request line of 16384 bytes", line_16384 + "\r\n", false, 404, ""},
        {"one byte more", "GET /a" + line_16384.substr(5) + "\r\n", false, 400, "read request line"},
        {"line end only", "\r\n", false, 400, "missing method"},
        {"method alone", "GET\r\n", false, 400, "missing path"},
        {"path without slash", "GET healthz HTTP/1.1\r\n\r\n", false, 400, "invalid path"},
        {"nothing, then half-closed", "", true, 400, "empty request"},
        {"request line cut by the close", "GET /healthz", true, 400, "read request line"},
        {"request line not UTF-8", "GET /\xff HTTP/1.1\r\n\r\n", false, 400, "read request line"},
        {"100 header lines", get_line + hundred_headers + "\r\n", false, 200, ""},
        {"101 header lines", get_line + hundred_headers + "x: 1\r\n\r\n", false, 400, "too many request headers"},
        {"101 lines, the last without a colon", get_line + hundred_headers + "nothing\r\n\r\n", false, 400,
         "too many request headers"},
        {"65536 header bytes", get_line + headers_65536 + "a:\n\r\n", false, 200, ""},
        {"65537 header bytes", get_line + headers_65536 + "ab:\n\r\n", false, 400, "request headers too large"},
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

        // /control takes 64 KiB of body; the OTLP routes keep 25 MiB (no
        // backend here: an export that is read is answered 502).
        {"/control, 64 KiB by Content-Length", post_control + length(65536) + control_64k, false, 200, ""},
        {"/control, one byte more by Content-Length: refused before the body", post_control + length(65537), false,
         400, "request body too large", Body::Withheld},
        {"/control, 64 KiB chunked", post_control + te_chunked + chunked(control_64k, 16384), false, 200, ""},
        {"/control, one byte more chunked", post_control + te_chunked + chunked(control_past, 16384), false, 400,
         "request body too large"},
        {"/control, one chunk past the cap", post_control + te_chunked + "10001\r\n", false, 400,
         "request body too large", Body::Withheld},
        {"/control with another method, one byte more", "PUT /control HTTP/1.1\r\n" + host() + length(65537), false,
         400, "request body too large", Body::Withheld},
        {"OTLP past /control's cap", post_traces + length(65537) + std::string(65537, 'o'), false, 502, ""},

        // Expect: 100-continue. Accepted (route, gate and cap passed, a body
        // to read): the 100 comes before the body is sent.
        {"/control waits for 100, Content-Length", post_control + expect + length(65536), false, 200, "",
         Body::AfterContinue, control_64k},
        {"/control waits for 100, chunked", post_control + expect + te_chunked, false, 200, "", Body::AfterContinue,
         chunked(control_64k, 16384)},
        {"/control waits for 100, chunks past the cap", post_control + expect + te_chunked, false, 400,
         "request body too large", Body::AfterContinue, chunked(control_past, 16384)},
        {"/control waits for 100 from an allowed origin",
         post_control + "Origin: " + page.origin() + "\r\n" + expect + length(65536), false, 200, "",
         Body::AfterContinue, control_64k},
        {"OTLP waits for 100, any letter case", post_traces + "Expect: 100-Continue\r\n" + length(5), false, 502, "",
         Body::AfterContinue, "hello"},
        {"OTLP waits for 100, in a list", post_traces + "Expect: x-y, 100-continue\r\n" + length(5), false, 502, "",
         Body::AfterContinue, "hello"},
        {"OTLP waits for 100, the body cut short", post_traces + expect + length(10), true, 400, "read body",
         Body::AfterContinue, "abc"},
        // Refused: the final answer at once, without a 100 and without the body.
        {"/control past the cap, waiting", post_control + expect + length(65537), false, 400,
         "request body too large", Body::Withheld},
        {"OTLP past its cap, waiting", post_traces + expect + length(26214401), false, 400, "request body too large",
         Body::Withheld},
        {"/control from a refused origin, waiting", post_control + "Origin: http://evil.test\r\n" + expect + length(5),
         false, 403, "", Body::Withheld},
        {"/control without Host, waiting", "POST /control HTTP/1.1\r\n" + expect + length(5), false, 403, "",
         Body::Withheld},
        {"/control with another method, waiting", "PUT /control HTTP/1.1\r\n" + host() + expect + length(5), false, 404,
         "", Body::Withheld},
        {"/control preflight, waiting", "OPTIONS /control HTTP/1.1\r\n" + host() + expect + length(5), false, 204, "",
         Body::Withheld},
        {"/healthz, waiting", "GET /healthz HTTP/1.1\r\n" + host() + expect + length(5), false, 200, "",
         Body::Withheld},
        {"/healthz chunked, waiting", "GET /healthz HTTP/1.1\r\n" + host() + expect + te_chunked, false, 200, "",
         Body::Withheld},
        {"/healthz from a rebinding Host, waiting", "GET /healthz HTTP/1.1\r\nHost: evil.test\r\n" + expect + length(5),
         false, 403, "", Body::Withheld},
        {"no route, waiting", "POST /v1/traces?x=1 HTTP/1.1\r\n" + host() + expect + length(5), false, 404, "",
         Body::Withheld},
        {"OTLP from a refused origin, waiting", post_traces + "Origin: http://evil.test\r\n" + expect + length(5),
         false, 403, "", Body::Withheld},
        {"OTLP without Host, waiting", "POST /v1/traces HTTP/1.1\r\n" + expect + length(5), false, 403, "",
         Body::Withheld},
        {"OTLP without a body, waiting: no 100", post_traces + expect + length(0), false, 502, "", Body::Withheld},
        // Served as if nothing were expected: another expectation (no 417),
        // and an HTTP/1.0 request, whose client never waits for a 100.
        {"another expectation", post_traces + "Expect: x-other\r\n" + length(5) + "hello", false, 502, ""},
        {"HTTP/1.0 expecting 100", "POST /v1/traces HTTP/1.0\r\n" + host() + expect + length(5) + "hello", false,
         502, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RelayReply reply;
        if (c.body == Body::Sent) {
            reply = relay_exchange(h.port(), c.request, c.half_close);
        } else {
            int fd = connect_loopback(h.port());
            ASSERT_GE(fd, 0);
            // Set before anything is sent, so a relay that waits for the body instead of answering
            // fails the row after five seconds and doesn't hang the test. For a withheld body this
            // is also the wait for the final answer.
            set_receive_timeout(fd, kContinueWait);
            send_all(fd, c.request);
            if (c.body == Body::AfterContinue) {
                std::string interim = read_exactly(fd, kContinue.size());
                // A final reply in place of the 100 lands here as well, and its first 25 bytes are
                // shown in the failure. The row is given up without sending the body, and the
                // socket is closed by hand because the loop moves on past the close below.
                if (interim != kContinue) {
                    ADD_FAILURE() << "no 100 before the body is sent; instead: " << interim;
                    ::close(fd);
                    continue;
                }
                send_all(fd, c.rest);
                // Only after the rest is out: the row that announces 10 bytes sends "abc" and ends
                // the stream there, which must give "read body".
                if (c.half_close) ::shutdown(fd, SHUT_WR);
                // The short wait was meant for the 100 alone; the final reply comes after the
                // relay has read the body and gets longer.
                set_receive_timeout(fd, std::chrono::seconds(30));
            }
            reply = parse_reply(read_one_reply(fd));
            ::close(fd);
        }
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (c.status == 400) {
            EXPECT_EQ(reply.status_line, "HTTP/1.1 400 Bad Request");
            // The whole body is compared, so a changed key, order or spacing in the JSON fails as
            // well as a changed message.
            EXPECT_EQ(reply.body, std::string(R"({"error":"bad_request","message":")") + c.message + "\"}");
        } else if (c.status == 200) {
            EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
        }
    }
}

// The accepting side of the edge whose refusing side is the table's 26214401 row. The bytes are
// really sent, since a length line alone wouldn't show that the reader takes them all.
TEST_F(RelayReader, BodyOfExactlyTheCapIsRead) {
    ASSERT_TRUE(h.relay);
    std::string request =
        "GET /healthz HTTP/1.1\r\n" + host() + "Content-Length: 26214400\r\n\r\n" + std::string(26214400, 'b');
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
        // The announced 30000000 is above the cap of 26214400, so the head is enough to refuse the
        // request. It names no Host either, so the 400 expected below also requires the size to be
        // judged before the Host.
        send_all(fd, "POST /v1/traces HTTP/1.1\r\nContent-Length: 30000000\r\n\r\n");
        bool all_sent = false;
        // Sending has to run beside the reading, or the reply could not be seen arriving while the
        // client still writes. The closure refers to locals of this round, so the thread must be
        // joined before the round ends.
        std::thread writer([&] {
            all_sent = send_all(fd, std::string(8 << 20, 'z'));
            ::shutdown(fd, SHUT_WR);
        });
        std::string raw;
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) raw.append(buffer, static_cast<std::size_t>(n));
        // Taken right after the loop, before the join and the close can overwrite errno. Zero
        // bytes mean an orderly end and leave it 0; a reset gives a negative count and its error.
        int end_errno = n < 0 ? errno : 0;
        // Joined before the close, so the writer never uses a closed descriptor, and before the
        // flag is read, which is why a plain bool is enough.
        writer.join();
        ::close(fd);
        EXPECT_EQ(parse_reply(raw).body, R"({"error":"bad_request","message":"request body too large"})") << round;
        EXPECT_EQ(end_errno, 0) << "the stream ended with " << std::strerror(end_errno);
        EXPECT_TRUE(all_sent);
    }
}

// One leading plus and leading zeros are accepted, and the largest 64-bit value still fits. White
// space is not skipped, so a caller has to strip it from the header value first; a minus is
// refused even before zero.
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
