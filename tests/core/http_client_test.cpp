// The HTTP client against the fake backend on 127.0.0.1 (and, for what the
// fake cannot do, a raw socket and a TLS server with a self-signed
// certificate): what is sent, what comes back, the caps, and that every
// failure keeps its kind and keeps headers and bodies out of its text.
#include "krelo-core/http_client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "support/fake_backend.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace krelo::core {
namespace {

using namespace std::chrono_literals;
using krelo::testing::FakeBackend;
using krelo::testing::FakeReply;

// Travels in the Authorization header of each request that get() builds. The failure checks search
// error texts for "sekrit", so that part has to stay in the value.
const std::string kSecret = "Bearer sekrit-token-0123456789";

// Bounds far above what any answer of the fake takes, even on a loaded
// machine; a case that wants a bound to fire sets its own below a stall.
HttpRequest get(const std::string& url) {
    HttpRequest r;
    r.url = url;
    r.headers = {{"Accept", "application/json"}, {"Authorization", kSecret}};
    r.timeouts.connect = 30s;
    r.timeouts.read = 30s;
    r.timeouts.write = 30s;
    return r;
}

// Builds on get(), so the secret and the long bounds apply here too, and Content-Type comes third
// in the header order.
HttpRequest post(const std::string& url, std::string body) {
    HttpRequest r = get(url);
    r.method = HttpMethod::Post;
    r.headers.push_back({"Content-Type", "application/json"});
    r.body = std::move(body);
    return r;
}

// A kind and no secret in the text: every failure of this file is checked so.
void expect_failure(const protocol::Error& e, HttpErrorKind kind, std::string_view endpoint) {
    EXPECT_EQ(e.kind<HttpErrorKind>(), kind) << e.message();
    // The endpoint is the URL without its query, so a text that begins with it still shows where
    // the request went.
    EXPECT_TRUE(e.message().starts_with(std::string(endpoint) + ": ")) << e.message();
    EXPECT_THAT(e.message(), Not(HasSubstr("sekrit"))) << e.message();
    // No question mark means no part of a query got in, whatever the query held.
    EXPECT_THAT(e.message(), Not(HasSubstr("?"))) << e.message();
}


TEST(HttpClient, SendsTheRequestAsGivenAndReturnsTheAnswer) {
    FakeBackend backend;
    backend.route("POST", "/api/v1/things", FakeReply::json(R"({"id":"t_1"})", 201));
    auto answer = http_send(post(backend.url("/api/v1/things?page=2"), R"({"name":"x"})"));
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status, 201);
    EXPECT_EQ(answer->body, R"({"id":"t_1"})");
    EXPECT_FALSE(answer->body_error);
    // header() gives a null pointer for an absent header and ignores case in the name.
    ASSERT_NE(answer->header("CONTENT-TYPE"), nullptr);
    EXPECT_EQ(*answer->header("content-type"), "application/json");

    auto seen = backend.requests("POST", "/api/v1/things");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].query, "page=2");
    EXPECT_EQ(seen[0].body, R"({"name":"x"})");
    // The caller's headers in the caller's order; no 100-continue round trip.
    std::vector<std::string> ours;
    // The names come back in lower case. The filter leaves out headers the client adds itself, so
    // only the order of the caller's own is compared.
    for (const auto& name : seen[0].header_names())
        if (name == "accept" || name == "authorization" || name == "content-type") ours.push_back(name);
    EXPECT_EQ(ours, (std::vector<std::string>{"accept", "authorization", "content-type"}));
    EXPECT_EQ(seen[0].header("Expect"), nullptr);
    // The client offers gzip although the caller did not ask for it.
    EXPECT_EQ(*seen[0].header("Accept-Encoding"), "gzip");

    // Methods without a body, and a body without a content type the caller did not choose.
    backend.route("DELETE", "/d", FakeReply::json("{}"));
    HttpRequest del = get(backend.url("/d"));
    del.method = HttpMethod::Delete;
    ASSERT_TRUE(http_send(del));
    // No route exists for /p. The fake still records the request, and http_send counts any status
    // as an answer, so the ASSERT below holds.
    HttpRequest put = get(backend.url("/p"));
    put.method = HttpMethod::Put;
    put.body = "raw";
    ASSERT_TRUE(http_send(put));
    auto all = backend.requests();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1].method, "DELETE");
    EXPECT_EQ(all[1].body, "");
    EXPECT_EQ(all[2].method, "PUT");
    EXPECT_EQ(all[2].body, "raw");
    // The client must not make up a type for a body when the caller gave none.
    EXPECT_EQ(all[2].header("Content-Type"), nullptr);
}

// An empty value is a header like any other: it goes out with nothing
// after its colon instead of being dropped (or, for a type the client would
// otherwise leave out, removed).
TEST(HttpClient, EmptyHeaderValuesAreSent) {
    FakeBackend backend;
    backend.route("POST", "/v1/logs", FakeReply::json("{}"));
    HttpRequest r = get(backend.url("/v1/logs"));
    r.method = HttpMethod::Post;
    r.headers.push_back({"Content-Type", ""});
    r.headers.push_back({"Content-Encoding", ""});
    // A header with a value after the two empty ones shows that those do not disturb what follows
    // them.
    r.headers.push_back({"X-Trailing", "kept"});
    r.body = "raw";
    auto answer = http_send(r);
    ASSERT_TRUE(answer) << answer.error().message();
    auto seen = backend.requests("POST", "/v1/logs");
    ASSERT_EQ(seen.size(), 1u);
    for (const char* name : {"Content-Type", "Content-Encoding"}) {
        // Null means the header never arrived; an empty string means it arrived without a value.
        // The test needs the second.
        ASSERT_NE(seen[0].header(name), nullptr) << name << " was dropped";
        EXPECT_EQ(*seen[0].header(name), "") << name;
    }
    EXPECT_EQ(*seen[0].header("X-Trailing"), "kept");
    EXPECT_EQ(seen[0].body, "raw");
    std::vector<std::string> ours;
    for (const auto& name : seen[0].header_names())
        if (name == "content-type" || name == "content-encoding" || name == "x-trailing") ours.push_back(name);
    EXPECT_EQ(ours, (std::vector<std::string>{"content-type", "content-encoding", "x-trailing"}));
}

TEST(HttpClient, AnswersComeBackAsStatusesWithoutFollowingRedirects) {
    // The second backend runs on its own port and stands for a foreign host. If it sees no
    // request, the redirect was not followed and the Authorization header did not leave the first
    // server.
    FakeBackend backend, elsewhere;
    elsewhere.route("GET", "/steal", FakeReply::json(R"({"stolen":true})"));
    backend.route("GET", "/moved", FakeReply::redirect(elsewhere.url("/steal"), 307));
    backend.route("GET", "/gone", FakeReply::json(R"({"error":"gone"})", 410));
    // 307,200 equal bytes, which shrink to very little under gzip, so the body that comes back
    // must have been decoded in full.
    std::string big(300 * 1024, 'a');
    FakeReply zipped = FakeReply::json(R"({"big":")" + big + R"("})");
    zipped.gzip = true;
    backend.route("GET", "/zipped", zipped);

    auto moved = http_send(get(backend.url("/moved")));
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(moved->status, 307);
    EXPECT_FALSE(moved->body_error);
    EXPECT_EQ(*moved->header("location"), elsewhere.url("/steal"));
    EXPECT_TRUE(elsewhere.requests().empty()) << "the bearer token went to another port";

    auto gone = http_send(get(backend.url("/gone")));
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 410);
    EXPECT_EQ(gone->body, R"({"error":"gone"})");

    auto unzipped = http_send(get(backend.url("/zipped")));
    ASSERT_TRUE(unzipped) << unzipped.error().message();
    // The header still says gzip although the body is already decoded; a caller must not decode it
    // again.
    EXPECT_EQ(*unzipped->header("content-encoding"), "gzip");
    EXPECT_EQ(unzipped->body, R"({"big":")" + big + R"("})");

    // A path without a route gets 404 from the fake, and that too is an answer, not an error.
    auto unscripted = http_send(get(backend.url("/nothing")));
    ASSERT_TRUE(unscripted);
    EXPECT_EQ(unscripted->status, 404);
}

TEST(HttpClient, BodiesAreCappedAndAnErrorBodyAtTenMebibytes) {
    FakeBackend backend;
    backend.route("GET", "/exact", FakeReply::sized(1000, 200));
    backend.route("GET", "/over", FakeReply::sized(1001, 200));
    backend.route("GET", "/error-at-cap", FakeReply::sized(kHttpErrorBodyCap, 500));
    backend.route("GET", "/huge-error", FakeReply::sized(12 * 1024 * 1024, 500));
    FakeReply bomb = FakeReply::sized(5000, 200, '0');
    bomb.gzip = true;  // small on the wire, over the cap once decoded
    backend.route("GET", "/bomb", bomb);

    // When too_large is set the expected body size is 0: a body over the cap is dropped whole, not
    // handed over in part.
    struct Case {
        std::string path;
        std::size_t cap;
        std::uint16_t status;
        bool too_large;
        std::size_t body_size;
    };
    // The cap is inclusive: 1000 bytes pass and 1001 do not. 64 << 20 is 64 MiB, so the 12 MiB
    // error body fails on the 10 MiB limit for errors and not on the caller's cap. The last row
    // sets a cap of 100 and fails as well.
    for (const auto& c : std::vector<Case>{{"/exact", 1000, 200, false, 1000},
                                           {"/over", 1000, 200, true, 0},
                                           {"/bomb", 1000, 200, true, 0},
                                           // An error answer is capped at 10 MiB whatever the caller allows.
                                           {"/error-at-cap", 64 << 20, 500, false, kHttpErrorBodyCap},
                                           {"/huge-error", 64 << 20, 500, true, 0},
                                           {"/huge-error", 100, 500, true, 0}}) {
        SCOPED_TRACE(c.path);
        HttpRequest r = get(backend.url(c.path));
        r.max_body_bytes = c.cap;
        auto answer = http_send(r);
        // Even an oversized body leaves the exchange a success with its status; the failure sits
        // in body_error.
        ASSERT_TRUE(answer) << answer.error().message();
        EXPECT_EQ(answer->status, c.status);
        EXPECT_EQ(answer->body.size(), c.body_size);
        EXPECT_EQ(answer->body_error.has_value(), c.too_large);
        if (answer->body_error) expect_failure(*answer->body_error, HttpErrorKind::TooLarge, backend.url(c.path));
    }
}

TEST(HttpClient, FailuresKeepTheirKind) {
    FakeBackend backend;
    backend.route("GET", "/reset", FakeReply::dropped(FakeReply::Drop::BeforeHeaders));
    // The stalls outlast every bound of this test many times over; they end
    // when the backend stops.
    backend.route("GET", "/stall", FakeReply::stalled(120s));
    // The body is 2002 bytes long and the fake pauses after 100, so the client has the head and a
    // part of the body when the stall begins.
    FakeReply pause = FakeReply::json(std::string(2000, ' ') + "{}");
    pause.stall_after_bytes = 100;
    pause.stall = 120s;
    backend.route("GET", "/stall-mid-body", pause);
    backend.route("GET", "/cut", FakeReply::dropped(FakeReply::Drop::MidBody));
    const std::string refused = "http://127.0.0.1:" + std::to_string(krelo::testing::closed_loopback_port());

    // after_head tells where the error is expected: false means http_send itself fails, true means
    // it returns status 200 with the error in body_error. Only the stall rows shorten the read
    // bound.
    struct Case {
        std::string name;
        std::string url;
        HttpErrorKind kind;
        bool after_head;  // the status came, the body failed
        std::chrono::milliseconds read = 30s;
    };
    // Two of the URLs carry a token in the query, so the check on the error text covers the URL as
    // well as the header.
    const std::vector<Case> cases{
        {"nothing listens", refused + "/x?token=sekrit", HttpErrorKind::Refused, false},
        {"reset before the answer", backend.url("/reset?token=sekrit"), HttpErrorKind::Reset, false},
        {"no answer within the read time-out", backend.url("/stall"), HttpErrorKind::TimedOut, false, 2s},
        {"the body stops within the read time-out", backend.url("/stall-mid-body"), HttpErrorKind::TimedOut, true,
         2s},
        {"the body is cut off", backend.url("/cut"), HttpErrorKind::Reset, true},
        {"TLS spoken to a plain server", "https://127.0.0.1:" + std::to_string(backend.port()) + "/x",
         HttpErrorKind::Tls, false},
        {"a scheme other than http and https", "ftp://127.0.0.1/x", HttpErrorKind::InvalidRequest, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequest r = get(c.url);
        r.timeouts.read = c.read;
        auto start = std::chrono::steady_clock::now();
        auto answer = http_send(r);
        auto took = std::chrono::steady_clock::now() - start;
        // 90 s lies between the client's read bounds, 2 s or 30 s, and the 120 s stall. Finishing
        // sooner shows that the client gave up by itself.
        EXPECT_LT(took, 90s) << "the read bound did not end the stall";
        if (c.after_head) {
            ASSERT_TRUE(answer) << answer.error().message();
            EXPECT_EQ(answer->status, 200);
            // The bytes that came before the failure are not passed on.
            EXPECT_TRUE(answer->body.empty());
            ASSERT_TRUE(answer->body_error);
            expect_failure(*answer->body_error, c.kind, url_endpoint(c.url));
        } else {
            ASSERT_FALSE(answer);
            expect_failure(answer.error(), c.kind, url_endpoint(c.url));
        }
    }
}

TEST(HttpClient, ATrickleMeetsOnlyTheWholeExchangeBound) {
    FakeBackend backend;
    FakeReply slow = FakeReply::json(R"({"ok":true})");
    // 11 bytes 200 ms apart: the whole body takes 2.2 s at the least, while
    // no gap comes near the read bound.
    slow.trickle = 200ms;
    backend.route("GET", "/trickle", slow);

    HttpRequest r = get(backend.url("/trickle"));
    // The read bound limits each wait for data, not the sum: 200 ms gaps stay far below 20 s
    // however long the body takes.
    r.timeouts.read = 20s;
    auto whole = http_send(r);
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ(whole->body, R"({"ok":true})");

    // One second is less than the 2.2 s the body needs. The head has arrived by then, so the
    // time-out appears in body_error and not as a failed send.
    r.timeouts.total = 1s;
    auto bounded = http_send(r);
    ASSERT_TRUE(bounded);
    ASSERT_TRUE(bounded->body_error);
    expect_failure(*bounded->body_error, HttpErrorKind::TimedOut, r.url);
}

TEST(HttpClient, ARequestBodyThePeerDoesNotTakeMeetsTheWriteTimeOut) {
    // A listener that never accepts: the connection completes in the backlog
    // and the body fills the socket buffers, then nothing moves.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // A small receive buffer limits how much the kernel takes in for a peer that never reads. It
    // is set before listen so that incoming connections inherit it.
    int small = 4096;
    ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    // The port stays zero, so bind picks a free one and getsockname reads it back for the URL.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), len), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/upload";

    // 64 MiB is far more than the socket buffers hold, so the write has to stall.
    HttpRequest r = post(url, std::string(64 * 1024 * 1024, 'b'));
    // The two bounds are far apart on purpose: ending within 60 s can be the work of the 1 s write
    // bound but not of the 120 s read bound.
    r.timeouts.write = 1s;
    r.timeouts.read = 120s;
    auto start = std::chrono::steady_clock::now();
    auto answer = http_send(r);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << "the read bound ended it, not the write bound";
    ASSERT_FALSE(answer);
    expect_failure(answer.error(), HttpErrorKind::TimedOut, url);
    // The text has to say which phase timed out, since the kind is the same for reading and
    // writing.
    EXPECT_THAT(answer.error().message(), HasSubstr("request body")) << answer.error().message();
    ::close(listener);
}

TEST(HttpClient, HeadersThatWouldSplitTheRequestAreRefusedBeforeSending) {
    FakeBackend backend;
    // A line break in a value, a NUL in a value, a space in a name and an empty name. The NUL case
    // gives its length of 3, because a plain literal would end at the NUL and become a harmless
    // "a".
    for (const HttpHeader& bad : std::vector<HttpHeader>{{"X-Token", "a\r\nX-Injected: 1"},
                                                         {"X-Token", std::string("a\0b", 3)},
                                                         {"X Token", "a"},
                                                         {"", "a"}}) {
        HttpRequest r = get(backend.url("/x"));
        r.headers.push_back(bad);
        auto answer = http_send(r);
        ASSERT_FALSE(answer);
        expect_failure(answer.error(), HttpErrorKind::InvalidRequest, backend.url("/x"));
    }
    // A space in the URL would break the request line in the same way, so it is refused too.
    auto spaced = http_send(get(backend.url("/a b")));
    ASSERT_FALSE(spaced);
    EXPECT_EQ(spaced.error().kind<HttpErrorKind>(), HttpErrorKind::InvalidRequest);
    // Covers all the attempts above: not one of them reached the server.
    EXPECT_TRUE(backend.requests().empty());
}

TEST(HttpClient, ASelfSignedCertificateIsRefused) {
    const std::filesystem::path dir = std::filesystem::path(std::getenv("HOME")) / "tls";
    std::filesystem::create_directories(dir);
    const std::string key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
    const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 -keyout " + key +
                             " -out " + cert + " >/dev/null 2>&1";
    // Skips instead of failing where the openssl command is missing or does not work.
    if (std::system(make.c_str()) != 0) GTEST_SKIP() << "openssl cannot make a certificate here";
    httplib::SSLServer server(cert.c_str(), key.c_str());
    ASSERT_TRUE(server.is_valid());
    // Atomic because the handler runs on the server's threads while the test thread reads the
    // count.
    std::atomic<int> answered{0};
    server.Get("/x", [&](const httplib::Request&, httplib::Response& res) {
        ++answered;
        res.set_content("{}", "application/json");
    });
    // Binding before the thread starts makes the port known here, and the wait below holds the
    // request back until the server is running.
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);

    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/x";
    auto answer = http_send(get(url));
    // The server is stopped and joined before the first ASSERT on the answer. A failed ASSERT
    // returns, and destroying a thread that is still joinable ends the whole process.
    server.stop();
    serving.join();
    ASSERT_FALSE(answer);
    expect_failure(answer.error(), HttpErrorKind::Tls, url);
    // The handshake failed before any request was handled, so the Authorization header did not
    // reach the handler.
    EXPECT_EQ(answered, 0);
}

TEST(HttpAgent, ReusesConnectionsAndServesManyThreadsAtOnce) {
    FakeBackend backend;
    constexpr int kThreads = 16;
    // Each path answers with its own number, so a reply that reaches the wrong thread is noticed.
    for (int i = 0; i < kThreads; ++i) {
        FakeReply r = FakeReply::json("{\"n\":" + std::to_string(i) + "}");
        r.stall_before_headers = 50ms;  // keeps all of them in flight together
        backend.route("POST", "/t/" + std::to_string(i), r);
    }
    HttpAgent agent;
    // Sent one after the other, so the first connection is idle when the second request needs one.
    auto first = agent.send(post(backend.url("/t/0"), "{}"));
    auto second = agent.send(post(backend.url("/t/0"), "{}"));
    ASSERT_TRUE(first && second);
    auto seen = backend.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].connection, seen[1].connection) << "the second request opened a new connection";

    std::vector<std::thread> threads;
    std::atomic<int> right{0};
    // Joining after each round leaves the connections idle before the next 16 threads start, which
    // gives rounds two and three something to reuse.
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                auto answer = agent.send(post(backend.url("/t/" + std::to_string(i)), "{\"from\":" + std::to_string(i) + "}"));
                if (answer && answer->status == 200 && answer->body == "{\"n\":" + std::to_string(i) + "}") ++right;
            });
        for (auto& t : threads) t.join();
        threads.clear();
    }
    EXPECT_EQ(right, 3 * kThreads);
    seen = backend.requests();
    // 2 requests from the start and 3 × 16 from the threads make 50.
    ASSERT_EQ(seen.size(), 2u + 3 * kThreads);
    std::set<std::size_t> connections;
    for (const auto& r : seen) connections.insert(r.connection);
    // At most 17: one for each of the 16 threads and one spare. Without reuse the count would
    // approach 50.
    EXPECT_LE(connections.size(), static_cast<std::size_t>(kThreads) + 1) << "idle connections were not reused";
}

TEST(HttpUrl, PathSegmentsAndEndpoints) {
    struct Case { std::string in, out; };
    // A segment that is just one or two dots is encoded, since a URL parser would otherwise take
    // it as a step in the path; dots inside a name stay. Other bytes are encoded one at a time, so
    // é becomes its two UTF-8 bytes, %C3%A9.
    for (const auto& c : std::vector<Case>{{"run_1", "run_1"},
                                           {"krm_AZaz09-._~", "krm_AZaz09-._~"},
                                           {"a/b", "a%2Fb"},
                                           {"..", "%2E%2E"},
                                           {".", "%2E"},
                                           {"a..b", "a..b"},
                                           {"x?y#z", "x%3Fy%23z"},
                                           {"sp ace%", "sp%20ace%25"},
                                           {"é", "%C3%A9"},
                                           {"", ""}})
        EXPECT_EQ(encode_path_segment(c.in), c.out) << c.in;
    // The cut is at the first question mark; a later one belongs to the query.
    EXPECT_EQ(url_endpoint("http://h/a?b=c?d"), "http://h/a");
    EXPECT_EQ(url_endpoint("http://h/a"), "http://h/a");
    // An error made from a status also leaves out the query, and its kind is Other because no
    // transport failure took place.
    auto status = http_status_error("http://h/p?token=x", 502);
    EXPECT_EQ(status.message(), "http://h/p: HTTP status 502");
    EXPECT_EQ(status.kind<HttpErrorKind>(), HttpErrorKind::Other);
}

}  // namespace
}  // namespace krelo::core
