// Local clients that try to keep the relay from others: tricklers that
// would hold a slot for good, refused clients that stay silent, trailing and
// pipelined bytes that would turn the close into a reset, and a client that
// opens its next connection the moment it has read an answer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "relay_harness.h"

namespace {

using namespace std::chrono_literals;
using krelo::service::kMaxLingeringRelayConnections;
using krelo::service::kMaxRelayConnections;
using krelo::testing::RelayHarness;
using krelo::testing::connect_loopback;
using krelo::testing::eventually;
using krelo::testing::http_request;
using krelo::testing::parse_reply;
using krelo::testing::read_one_reply;
using krelo::testing::read_until_close;
using krelo::testing::relay_exchange;
using krelo::testing::send_all;
using krelo::testing::set_receive_timeout;
using Clock = std::chrono::steady_clock;

// Far beyond anything these tests wait for: a relay that never answers fails
// the test here instead of hanging it.
constexpr auto kBound = 60s;

struct Ended {
    std::string raw;
    int end_errno = 0;  // 0: the stream ended with a FIN
};

// Reads until the relay closes, with the errno the stream ended with.
Ended read_to_end(int fd) {
    Ended out;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            out.raw.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        out.end_errno = n < 0 ? errno : 0;
        return out;
    }
}

// Sends `head` at once, then `trickle` `per_step` bytes every 50 ms (over
// and over, when `endless`) until the relay answers.
struct Trickler {
    int fd = -1;
    std::string head, trickle;
    bool endless = true;
    std::size_t per_step = 1;
    std::size_t next = 0;
    std::string reply;
    bool done = false;
    Clock::time_point started = Clock::now(), answered;

    Trickler(std::uint16_t port, std::string h, std::string t, bool e, std::size_t step_bytes = 1)
        : fd(connect_loopback(port)), head(std::move(h)), trickle(std::move(t)), endless(e), per_step(step_bytes) {
        send_all(fd, head);
    }
    ~Trickler() {
        if (fd >= 0) ::close(fd);
    }
    // One step: the reply if it has come, else the next bytes.
    void step() {
        if (done) return;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) == 1) {
            answered = Clock::now();
            reply = read_until_close(fd);
            done = true;
            return;
        }
        std::string bytes;
        for (; bytes.size() < per_step && !trickle.empty(); ++next) {
            if (next == trickle.size()) {
                if (!endless) break;
                next = 0;
            }
            bytes += trickle[next];
        }
        if (!bytes.empty()) send_all(fd, bytes);
    }
};

// 200 chunks of one byte each step, 4,000 a second: many more than one a
// millisecond, even if a loaded machine stretches the steps fourfold.
const std::string kOneByteChunk = "1\r\nb\r\n";
constexpr std::size_t kChunksPerStep = 200;

// Steps every trickler every 50 ms until all have an answer or `kBound` passes.
void trickle_all(std::vector<std::unique_ptr<Trickler>>& ts) {
    auto give_up = Clock::now() + kBound;
    for (;;) {
        bool all = true;
        for (auto& t : ts) {
            t->step();
            all = all && t->done;
        }
        if (all || Clock::now() > give_up) return;
        std::this_thread::sleep_for(50ms);
    }
}

TEST(RelayHostileClients, TheRequestHasOneDeadlineHeadAndBodyTogether) {
    // 20 s per read; 2 s for the whole request, plus the body's share at
    // `rate` bytes a second: 1 MiB/s leaves a 60-byte body a millisecond,
    // 4 B/s fifteen seconds (it is trickled in three).
    constexpr std::uint64_t kShipped = krelo::service::kRelayMinTransferRate;
    const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n3c\r\n";
    const std::string chunks_end = "\r\n0\r\n\r\n";
    const std::string healthz = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    struct Case {
        const char* name;
        std::uint64_t rate;
        std::string head, trickle;
        bool endless;
        int status;
        const char* message;
        std::size_t per_step = 1;
    } cases[] = {
        {"request line trickled", kShipped, "GET /", std::string(64, 'a'), true, 400, "read request line"},
        {"a header trickled", kShipped, healthz + "X-Slow: ", std::string(64, 'v'), true, 400, "read header"},
        {"head on time, the body trickled past its share", kShipped, healthz + "Content-Length: 60\r\n\r\n",
         std::string(60, 'b'), false, 400, "read body"},
        {"chunked body trickled past its share", kShipped, healthz + chunked, std::string(60, 'b') + chunks_end, false,
         400, "read body"},
        {"the body trickled within its share", 4, healthz + "Content-Length: 60\r\n\r\n", std::string(60, 'b'),
         false, 200, ""},
        {"chunks trickled within their share", 4, healthz + chunked, std::string(60, 'b') + chunks_end, false, 200,
         ""},
        // Each chunk's share is about a microsecond; rounded up to a
        // millisecond one by one, they would keep it going for ever.
        {"one-byte chunks, many a millisecond", kShipped,
         "POST /v1/logs HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", kOneByteChunk, true, 400, "read body",
         kChunksPerStep * kOneByteChunk.size()},
    };
    // One relay per case, all trickled at once.
    std::vector<std::unique_ptr<RelayHarness>> relays;
    std::vector<std::unique_ptr<Trickler>> ts;
    for (const auto& c : cases) {
        relays.push_back(std::make_unique<RelayHarness>(
            RelayHarness::Options{.backend = false, .request_timeout = 2s, .min_transfer_rate = c.rate}));
        ASSERT_TRUE(relays.back()->relay);
        ts.push_back(std::make_unique<Trickler>(relays.back()->port(), c.head, c.trickle, c.endless, c.per_step));
    }
    trickle_all(ts);
    for (std::size_t i = 0; i < ts.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(ts[i]->done) << "no answer";
        EXPECT_GE(ts[i]->answered - ts[i]->started, 2s);
        auto reply = parse_reply(ts[i]->reply);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (c.status == 400) {
            EXPECT_EQ(reply.body, std::string(R"({"error":"bad_request","message":")") + c.message + "\"}");
        }
    }
}

TEST(RelayHostileClients, SixteenTricklersAreCutAndTelemetryGetsThrough) {
    struct Case {
        const char* name;
        std::string head, trickle;
        const char* message;
        std::size_t per_step = 1;
    } cases[] = {
        {"headers trickled", "POST /v1/logs HTTP/1.1\r\nX-Slow: ", "v", "read header"},
        // The share of a 1,000,000-byte body is under a second at the
        // shipped rate.
        {"bodies trickled", "POST /v1/logs HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n", "b", "read body"},
        {"one-byte chunks sent fast", "POST /v1/logs HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", kOneByteChunk,
         "read body", kChunksPerStep * kOneByteChunk.size()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RelayHarness h({.backend = false, .request_timeout = 2s});
        ASSERT_TRUE(h.relay);
        std::vector<std::unique_ptr<Trickler>> ts;
        for (int i = 0; i < 16; ++i)
            ts.push_back(std::make_unique<Trickler>(h.port(), c.head, c.trickle, true, c.per_step));
        ASSERT_TRUE(eventually([&] { return h.relay->active_connections() == 16; }, kBound));
        EXPECT_EQ(relay_exchange(h.port(), http_request("GET", "/healthz", h.port())).error(), "relay_busy");

        std::atomic<bool> served{false};
        std::thread ordinary([&] {
            auto give_up = Clock::now() + kBound;
            while (!served && Clock::now() < give_up) {
                if (relay_exchange(h.port(), http_request("GET", "/healthz", h.port())).status == 200) served = true;
                else std::this_thread::sleep_for(100ms);
            }
        });
        trickle_all(ts);
        ordinary.join();
        EXPECT_TRUE(served);
        for (auto& t : ts) EXPECT_EQ(parse_reply(t->reply).message(), c.message);
    }
}

TEST(RelayHostileClients, SixteenLargeControlBodiesAreRefusedAtOnce) {
    // Each announces a 24.9 MiB body, and would send it slowly and then read
    // the answer that echoes its request id as slowly. A /control body holds
    // 64 KiB at most: all 16 are refused before a byte of their bodies is
    // read, and hold no slot while they stay connected.
    RelayHarness h({.backend = false});
    ASSERT_TRUE(h.relay);
    const std::string head = "POST /control HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(h.port()) +
                             "\r\nContent-Type: application/json\r\nContent-Length: 26109542\r\n\r\n";
    std::vector<int> clients;
    const auto started = Clock::now();
    for (int i = 0; i < 16; ++i) {
        clients.push_back(connect_loopback(h.port()));
        set_receive_timeout(clients.back(), 20s);
        send_all(clients.back(), head + R"({"request_id":")" + std::string(4096, 'r'));
    }
    for (int fd : clients) {
        auto reply = parse_reply(read_one_reply(fd));
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.message(), "request body too large");
    }
    EXPECT_LT(Clock::now() - started, 10s) << "refused at once, not at a deadline";
    EXPECT_TRUE(eventually([&] { return h.relay->active_connections() == 0; }, 5s));
    EXPECT_EQ(relay_exchange(h.port(), http_request("GET", "/healthz", h.port())).status, 200);
    for (int fd : clients) ::close(fd);
}

// The relay's /control answer, from now on, about `answer_bytes` long: a
// payload of that many bytes. (A request id echoed back could no longer make
// it larger than the 64 KiB a /control body may hold.)
void answer_control_with(RelayHarness& h, std::size_t answer_bytes) {
    h.set_control_answer(R"({"request_id":"","ok":true,"payload":")" + std::string(answer_bytes, 'p') +
                         R"(","error":null})");
}

// A client that sends a /control request and then never reads its answer
// (answer_control_with makes it large): its receive buffer is made small,
// and the relay's send buffers with small_send_buffers, so that the answer
// cannot all be put into the sockets.
int never_reading_control_client(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    const std::string body = R"({"request_id":"r","protocol_version":15,"client_kind":"web_ui",)"
                             R"("command":"telemetry_control","action":"status","source":"codex",)"
                             R"("control_token":"ctl-secret"})";
    send_all(fd, http_request("POST", "/control", port, {}, body));
    return fd;
}

// Sockets the relay accepts from now on get a small send buffer.
void small_send_buffers(const RelayHarness& h) {
    int small = 4096;
    ::setsockopt(h.relay->listen_fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
}

TEST(RelayHostileClients, ReplyToAReaderThatNeverReadsEndsAtTheAnswersBound) {
    // The answer's bound is 1 s plus 1 s per 64 MiB; each wait to write
    // could last far longer than the whole test.
    struct Case {
        const char* name;
        std::size_t answer_bytes;
        std::size_t slots, lingering;  // while the reply is stuck
    } cases[] = {
        {"a reply far larger than the final write: its worker keeps the slot", 1 << 20, 1, 0},
        {"a reply within the final write: the linger writes it", 60000, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RelayHarness h({.backend = false, .io_timeout = kBound, .answer_timeout = 1s, .min_transfer_rate = 64 << 20});
        ASSERT_TRUE(h.relay);
        small_send_buffers(h);
        answer_control_with(h, c.answer_bytes);
        int client = never_reading_control_client(h.port());
        ASSERT_GE(client, 0);
        // Taken by the worker or by the linger, and then let go: the slot and
        // the linger's place come free at the bound, not at a write time-out.
        ASSERT_TRUE(eventually(
            [&] {
                return h.relay->active_connections() == c.slots && h.relay->lingering_connections() == c.lingering;
            },
            kBound));
        EXPECT_TRUE(eventually(
            [&] { return h.relay->active_connections() == 0 && h.relay->lingering_connections() == 0; }, 30s));
        // What the client finds is a cut answer and a reset.
        set_receive_timeout(client, 20s);
        Ended ended = read_to_end(client);
        ::close(client);
        EXPECT_LT(ended.raw.size(), c.answer_bytes);
        EXPECT_EQ(ended.end_errno, ECONNRESET) << std::strerror(ended.end_errno);
        EXPECT_EQ(relay_exchange(h.port(), http_request("GET", "/healthz", h.port())).status, 200);
    }
}

TEST(RelayHostileClients, ClientsThatNeverReadLeaveAcceptingAndTheBusyRefusalImmediate) {
    // Nothing times out during the test: every answer has a minute.
    RelayHarness h({.backend = false, .io_timeout = kBound, .answer_timeout = kBound});
    ASSERT_TRUE(h.relay);
    small_send_buffers(h);
    answer_control_with(h, 60000);
    auto probe = [&] {
        int fd = connect_loopback(h.port());
        set_receive_timeout(fd, 20s);
        send_all(fd, http_request("GET", "/healthz", h.port()));
        auto reply = parse_reply(read_until_close(fd));
        ::close(fd);
        return reply;
    };
    // More than there are workers, each answered within the final write: the
    // linger takes the rest of every answer and the workers go on accepting.
    std::vector<int> stuck;
    for (int i = 0; i < 40; ++i) {
        stuck.push_back(never_reading_control_client(h.port()));
        // The ones before this one were accepted before the last probe; once
        // their slots are free, the probe meets one request in flight at most.
        ASSERT_TRUE(eventually([&] { return h.relay->active_connections() == 0; }, kBound));
        ASSERT_EQ(probe().status, 200) << "after " << i + 1 << " clients that never read";
    }
    EXPECT_TRUE(eventually(
        [&] { return h.relay->lingering_connections() == stuck.size() && h.relay->active_connections() == 0; },
        kBound));

    // Once the linger is full, 16 more keep their slots while they wait; a
    // further connection is refused at once, and so is a probe.
    // Each is let settle in one or the other before the next comes.
    while (stuck.size() < kMaxLingeringRelayConnections + kMaxRelayConnections) {
        stuck.push_back(never_reading_control_client(h.port()));
        ASSERT_TRUE(eventually(
            [&] { return h.relay->lingering_connections() + h.relay->active_connections() == stuck.size(); }, kBound));
    }
    EXPECT_EQ(h.relay->active_connections(), kMaxRelayConnections);
    for (int i = 0; i < 20; ++i) stuck.push_back(never_reading_control_client(h.port()));
    auto busy = probe();
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.error(), "relay_busy");

    // The clients go away: every slot and place comes free.
    for (int fd : stuck) ::close(fd);
    EXPECT_TRUE(eventually(
        [&] { return h.relay->active_connections() == 0 && h.relay->lingering_connections() == 0; }, kBound));
    EXPECT_EQ(probe().status, 200);
}

TEST(RelayHostileClients, ConnectionsWaitingForTheirCloseLeaveReplyTailsTheirPlaces) {
    RelayHarness h({.backend = false, .io_timeout = kBound, .answer_timeout = kBound, .linger_budget = kBound});
    ASSERT_TRUE(h.relay);
    // As many answered clients as the linger keeps, none of which closes.
    std::vector<int> open;
    for (std::size_t i = 0; i < kMaxLingeringRelayConnections; ++i) {
        open.push_back(connect_loopback(h.port()));
        set_receive_timeout(open.back(), 20s);
        send_all(open.back(), http_request("GET", "/healthz", h.port()));
        ASSERT_EQ(parse_reply(read_one_reply(open.back())).status, 200);
    }
    ASSERT_TRUE(eventually([&] { return h.relay->lingering_connections() == open.size(); }, kBound));
    // A reply tail still gets its place, and the worker its slot back.
    small_send_buffers(h);
    answer_control_with(h, 60000);
    open.push_back(never_reading_control_client(h.port()));
    EXPECT_TRUE(eventually(
        [&] { return h.relay->lingering_connections() == open.size() && h.relay->active_connections() == 0; },
        kBound));
    for (int fd : open) ::close(fd);
}

TEST(RelayHostileClients, RefusedClientThatStaysSilentHoldsUpNobody) {
    // A refused connection may linger a long time: it must not be the
    // accepting thread's time.
    RelayHarness h({.backend = false, .io_timeout = kBound, .request_timeout = kBound, .linger_budget = kBound});
    ASSERT_TRUE(h.relay);
    std::vector<int> held;
    for (int i = 0; i < 16; ++i) held.push_back(connect_loopback(h.port()));
    ASSERT_TRUE(eventually([&] { return h.relay->active_connections() == 16; }, kBound));

    // Sends its request, then neither reads nor closes.
    int silent = connect_loopback(h.port());
    send_all(silent, http_request("GET", "/healthz", h.port()));
    int refused = connect_loopback(h.port());
    set_receive_timeout(refused, 20s);
    send_all(refused, http_request("GET", "/healthz", h.port()));
    Ended busy = read_to_end(refused);
    ::close(refused);
    EXPECT_EQ(parse_reply(busy.raw).error(), "relay_busy");
    EXPECT_EQ(busy.end_errno, 0) << std::strerror(busy.end_errno);

    // A slot comes free: the next client is served at once.
    set_receive_timeout(held[0], 20s);
    send_all(held[0], http_request("GET", "/healthz", h.port()));
    EXPECT_EQ(parse_reply(read_until_close(held[0])).status, 200);
    ASSERT_TRUE(eventually([&] { return h.relay->active_connections() == 15; }, kBound));
    int next = connect_loopback(h.port());
    set_receive_timeout(next, 20s);
    send_all(next, http_request("GET", "/healthz", h.port()));
    EXPECT_EQ(parse_reply(read_until_close(next)).status, 200);
    ::close(next);

    ::close(silent);
    for (int fd : held) ::close(fd);
}

TEST(RelayHostileClients, AnswerEndsWithAFinDespiteTrailingOrPipelinedBytes) {
    RelayHarness h({.backend = false});
    ASSERT_TRUE(h.relay);
    const std::string get = http_request("GET", "/healthz", h.port());
    std::string pipelined;
    while (pipelined.size() < (256u << 10)) pipelined += get;
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"bytes after a request without a body", get + std::string(256 << 10, 'j')},
        {"bytes after the announced body",
         http_request("GET", "/healthz", h.port(), {}, "hello") + std::string(256 << 10, 'j')},
        {"pipelined requests", pipelined},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = connect_loopback(h.port());
        set_receive_timeout(fd, 20s);
        bool all_sent = false;
        std::thread writer([&] { all_sent = send_all(fd, c.bytes); });
        Ended ended = read_to_end(fd);
        writer.join();
        ::close(fd);
        auto reply = parse_reply(ended.raw);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(ended.raw.find("HTTP/1.1", 1), std::string::npos) << "one answer only";
        EXPECT_EQ(ended.end_errno, 0) << "the stream ended with " << std::strerror(ended.end_errno);
        EXPECT_TRUE(all_sent);
    }
}

TEST(RelayHostileClients, ClientWithSixteenConnectionsOpenIsNeverRefused) {
    RelayHarness h({.backend = false});
    ASSERT_TRUE(h.relay);
    // Each of 16 clients opens its next connection as soon as it has read an
    // answer: never more than 16 open at once.
    constexpr int kRounds = 400;
    std::atomic<int> answered{0}, refused{0}, other{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 16; ++c) {
        clients.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                int fd = connect_loopback(h.port());
                set_receive_timeout(fd, 20s);
                send_all(fd, http_request("GET", "/healthz", h.port()));
                auto reply = parse_reply(read_one_reply(fd));
                ::close(fd);
                (reply.status == 200 ? answered : reply.status == 503 ? refused : other)++;
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(answered, 16 * kRounds);
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(other, 0);
}

}  // namespace
