// The connection routine the control socket and the XPC stand-in share: a
// request's framing, size cap and time limits, the answer's send limits, the
// one deadline of a connection and the budget for large requests, on socket
// pairs. Where a limit is not the one a case watches it is set many times
// longer than the case needs, so a loaded machine cannot trip it; a
// connection's start is passed in, so a late request is a start in the past
// rather than a wait.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "krelo-core/clock.h"
#include "krelo-service/server/connection.h"
#include "support/eventually.h"

namespace {

using namespace std::chrono_literals;
using krelo::service::ConnectionLimits;
using krelo::service::Framing;
using krelo::service::RequestBudget;
using krelo::service::RequestEnd;
using Clock = krelo::service::ConnectionClock;

struct SocketPair {
    int server = -1, client = -1;
    SocketPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            server = fds[0];
            client = fds[1];
        }
    }
    ~SocketPair() {
        if (server >= 0) ::close(server);
        if (client >= 0) ::close(client);
    }
};

// Every limit far beyond what a case needs; each case shortens the one it watches.
ConnectionLimits lenient_limits(Framing framing) {
    ConnectionLimits limits;
    limits.read_timeout = 60s;
    limits.request_deadline = 60s;
    limits.connection_deadline = 60s;
    limits.answer_floor = 60s;
    limits.send_timeout = 60s;
    limits.max_request_bytes = 64 * 1024;
    limits.framing = framing;
    return limits;
}

void send_text(int fd, const std::string& text) {
    ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// The bytes sit in the socket before the request is read, so no case depends
// on when a client thread runs; an unfinished request ends at a short idle
// time-out.
TEST(ConnectionRequest, FramingAndSizeDecideWhereARequestEnds) {
    enum class Then { KeepOpen, HalfClose };
    struct Case {
        const char* name;
        Framing framing;
        std::string bytes;
        Then then;
        RequestEnd end;
        bool bytes_kept;
    };
    const std::string request = R"({"request_id":"r","x":"}{]"})";
    const Case cases[] = {
        {"a complete value needs no half-close", Framing::JsonValue, request + "\n", Then::KeepOpen,
         RequestEnd::Complete, true},
        {"text after the value waits for the end", Framing::JsonValue, request + " x", Then::HalfClose,
         RequestEnd::EndOfStream, true},
        {"an unfinished value ends idle", Framing::JsonValue, R"({"request_id":)", Then::KeepOpen, RequestEnd::Idle,
         true},
        {"a message waits for the end of the stream", Framing::EndOfStream, request, Then::HalfClose,
         RequestEnd::EndOfStream, true},
        {"a message without it ends idle", Framing::EndOfStream, request, Then::KeepOpen, RequestEnd::Idle, true},
        {"over the cap nothing is kept", Framing::EndOfStream, std::string(64 * 1024 + 1, ' '), Then::HalfClose,
         RequestEnd::TooLarge, false},
        {"exactly the cap is read", Framing::EndOfStream, std::string(64 * 1024, ' '), Then::HalfClose,
         RequestEnd::EndOfStream, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        const int room = 1 << 20;
        ASSERT_EQ(::setsockopt(pair.client, SOL_SOCKET, SO_SNDBUF, &room, sizeof room), 0);
        send_text(pair.client, c.bytes);
        if (c.then == Then::HalfClose) ::shutdown(pair.client, SHUT_WR);
        ConnectionLimits limits = lenient_limits(c.framing);
        limits.read_timeout = 100ms;  // only the unfinished cases wait for it
        auto got = krelo::service::receive_request(pair.server, limits, Clock::now());
        EXPECT_EQ(got.end, c.end);
        EXPECT_EQ(got.bytes, c.bytes_kept ? c.bytes : std::string());
    }
}

// A byte every 20 ms never meets the (long) read time-out; the request
// deadline, counted from the connection's start, cuts the request anyway,
// with what had arrived.
TEST(ConnectionRequest, ATricklingClientIsCutAtTheDeadline) {
    for (Framing framing : {Framing::JsonValue, Framing::EndOfStream}) {
        SocketPair pair;
        std::atomic<bool> done{false};
        const std::string request = R"({"request_id":")" + std::string(200, 'r') + R"("})";
        // The first byte is there before the request is read, however loaded the machine.
        send_text(pair.client, request.substr(0, 1));
        std::thread trickler([&] {
            for (std::size_t i = 1; i < request.size() && !done; ++i) {
                if (::send(pair.client, request.data() + i, 1, MSG_NOSIGNAL) != 1) break;
                std::this_thread::sleep_for(20ms);
            }
        });
        ConnectionLimits limits = lenient_limits(framing);
        limits.request_deadline = 300ms;
        auto got = krelo::service::receive_request(pair.server, limits, Clock::now());
        done = true;
        trickler.join();
        EXPECT_EQ(got.end, RequestEnd::DeadlinePassed);
        EXPECT_FALSE(got.bytes.empty());
        EXPECT_EQ(request.substr(0, got.bytes.size()), got.bytes);
        EXPECT_LT(got.bytes.size(), request.size()) << "the client was still sending";
    }
}

// The deadlines count from the connection's start, not from the call: a
// connection that began long ago has no time left for its request, and
// neither a request deadline nor a connection deadline shorter than it can
// be outrun.
TEST(ConnectionRequest, TheRequestDeadlineCountsFromTheConnectionsStart) {
    struct Case {
        const char* name;
        std::chrono::milliseconds request_deadline, connection_deadline;
    };
    // Longer than the wait below, but passed already for a connection that
    // began 50 s ago.
    const Case cases[] = {
        {"request deadline", 40s, 60s},
        {"connection deadline, shorter", 60s, 40s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        send_text(pair.client, R"({"request_id":)");  // unfinished: only a deadline ends it at once
        ConnectionLimits limits = lenient_limits(Framing::JsonValue);
        limits.request_deadline = c.request_deadline;
        limits.connection_deadline = c.connection_deadline;
        auto got = std::async(std::launch::async, [&] {
            return krelo::service::receive_request(pair.server, limits, Clock::now() - 50s);
        });
        // The read time-out is a minute: only a deadline counted from the
        // start returns in time.
        ASSERT_EQ(got.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(got.get().end, RequestEnd::DeadlinePassed);
    }
}

// One deadline for the request and the answer: the answer has until the
// connection deadline, and never less than the floor from when it is ready.
TEST(ConnectionAnswer, TheAnswerHasWhatIsLeftOfTheConnectionButAtLeastTheFloor) {
    ConnectionLimits limits = lenient_limits(Framing::JsonValue);
    limits.connection_deadline = 60s;
    limits.answer_floor = 5s;
    const Clock::time_point started = Clock::now();
    EXPECT_EQ(krelo::service::answer_deadline(limits, started), started + 60s) << "a prompt request";
    const Clock::time_point long_ago = Clock::now() - 1h;
    const Clock::time_point before = Clock::now();
    const Clock::time_point deadline = krelo::service::answer_deadline(limits, long_ago);
    const Clock::time_point after = Clock::now();
    EXPECT_GE(deadline, before + 5s) << "a request whose connection deadline has passed";
    EXPECT_LE(deadline, after + 5s);
}

// The answer's write gives up on a peer that takes nothing (the send
// time-out), on one that reads too slowly to finish by the connection
// deadline, and on one whose connection began so long ago that only the
// floor is left; a peer that has gone is a broken pipe. In each case the
// other limits are a minute, so only the one watched can end the write
// within the wait below.
TEST(ConnectionAnswer, APeerThatDoesNotReadCannotHoldTheWrite) {
    enum class Peer { NeverReads, ReadsSlowly, Gone };
    struct Case {
        const char* name;
        Peer peer;
        std::chrono::milliseconds send_timeout, connection_deadline, answer_floor, started_ago;
        int error;
    };
    const Case cases[] = {
        {"never reads: the send time-out", Peer::NeverReads, 300ms, 60s, 60s, 0ms, ETIMEDOUT},
        {"reads a little now and then: the connection deadline", Peer::ReadsSlowly, 60s, 600ms, 100ms, 0ms,
         ETIMEDOUT},
        {"reads slowly after a late request: the floor", Peer::ReadsSlowly, 60s, 60s, 300ms, 3600'000ms, ETIMEDOUT},
        {"closed", Peer::Gone, 60s, 60s, 60s, 0ms, EPIPE},
    };
    const std::string answer(8 << 20, 'a');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        std::atomic<bool> done{false};
        std::thread peer([&] {
            if (c.peer == Peer::Gone) {
                ::close(pair.client);
                pair.client = -1;
            }
            char buf[4096];
            while (c.peer == Peer::ReadsSlowly && !done) {
                (void)::recv(pair.client, buf, sizeof buf, MSG_DONTWAIT);
                std::this_thread::sleep_for(20ms);
            }
        });
        if (c.peer == Peer::Gone) peer.join();
        ConnectionLimits limits = lenient_limits(Framing::JsonValue);
        limits.send_timeout = c.send_timeout;
        limits.connection_deadline = c.connection_deadline;
        limits.answer_floor = c.answer_floor;
        const Clock::time_point started = Clock::now() - c.started_ago;
        auto writing = std::async(std::launch::async,
                                  [&] { return krelo::service::send_answer(pair.server, answer, limits, started); });
        // A write that ignored the watched limit would run into the minute
        // the others allow; it is stopped by shutting the socket below.
        const bool returned = writing.wait_for(30s) == std::future_status::ready;
        done = true;
        if (!returned) ::shutdown(pair.server, SHUT_RDWR);
        if (peer.joinable()) peer.join();
        EXPECT_TRUE(returned);
        EXPECT_EQ(writing.get(), c.error);
    }
}

// A prompt client takes a large answer whole, even when its connection
// deadline has long passed: the floor is its room.
TEST(ConnectionAnswer, AnAnswerTheClientTakesIsWrittenWhole) {
    struct Case {
        const char* name;
        std::chrono::milliseconds started_ago;
    };
    const Case cases[] = {{"a prompt request", 0ms}, {"a request that came at the last moment", 3600'000ms}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        const std::string answer(3 << 20, 'a');
        std::string received;
        std::thread reader([&] {
            char buf[65536];
            for (ssize_t n; (n = ::recv(pair.client, buf, sizeof buf, 0)) > 0;)
                received.append(buf, static_cast<std::size_t>(n));
        });
        ConnectionLimits limits = lenient_limits(Framing::JsonValue);
        limits.connection_deadline = 10s;
        limits.answer_floor = 30s;  // many times what a prompt reader needs for 3 MiB
        EXPECT_EQ(krelo::service::send_answer(pair.server, answer, limits, Clock::now() - c.started_ago), 0);
        ::shutdown(pair.server, SHUT_WR);
        reader.join();
        EXPECT_EQ(received.size(), answer.size());
    }
}

// Room once held is given back when its share shrinks or goes; a waiter is
// served when room comes, in the order the waiters came, and leaves the
// queue when its deadline passes first; room that can never fit is refused
// at once.
TEST(ConnectionBudget, RoomIsSharedInOrderAndGivenBack) {
    RequestBudget budget(RequestBudget::Size{1000, 10, 2});
    const auto soon = Clock::now() + 60s;
    {
        RequestBudget::Share never(budget);
        EXPECT_FALSE(never.reserve(501, soon)) << "more than the whole budget";
        EXPECT_EQ(budget.waiting(), 0u);
    }
    auto first = std::make_unique<RequestBudget::Share>(budget);
    ASSERT_TRUE(first->reserve(300, soon));
    EXPECT_EQ(budget.in_use(), 600u);
    EXPECT_TRUE(first->reserve(200, soon)) << "less than it holds: nothing more to take";
    EXPECT_EQ(budget.in_use(), 600u);

    RequestBudget::Share late(budget);
    EXPECT_FALSE(late.reserve(300, Clock::now() + 20ms)) << "no room before its deadline";
    EXPECT_EQ(budget.waiting(), 0u) << "a waiter whose deadline passed leaves the queue";
    EXPECT_FALSE(late.held());

    // The second needs 800, the third 200; 400 are free, which would do for
    // the third, but the second came first.
    RequestBudget::Share second(budget), third(budget);
    std::atomic<bool> second_served{false}, third_served{false};
    std::thread second_waits([&] { second_served = second.reserve(400, soon); });
    ASSERT_TRUE(krelo::testing::eventually([&] { return budget.waiting() == 1; }));
    std::thread third_waits([&] { third_served = third.reserve(100, soon); });
    ASSERT_TRUE(krelo::testing::eventually([&] { return budget.waiting() == 2; }));
    EXPECT_FALSE(third_served.load());
    first->shrink(100);  // keeps 200: 800 free, the second's
    second_waits.join();
    EXPECT_TRUE(second_served.load());
    EXPECT_EQ(budget.in_use(), 1000u);
    EXPECT_EQ(budget.waiting(), 1u) << "the third waits on";
    first.reset();  // its 200 go to the third
    third_waits.join();
    EXPECT_TRUE(third_served.load());
    EXPECT_EQ(budget.in_use(), 1000u);
    EXPECT_EQ(budget.peak(), 1000u);
    EXPECT_EQ(budget.waiting(), 0u);
}

// A request past its connection's own bytes waits for room without reading
// further, so the rest of a large request stays with its sender; it is read
// whole once room comes, and refused with nothing kept when room does not
// come by the request deadline.
TEST(ConnectionBudget, ALargeRequestWaitsForRoomWithoutReading) {
    constexpr std::size_t kOwn = 16 * 1024, kCap = 4 << 20, kMessage = 2 << 20;
    const std::string message(kMessage, 'm');
    for (bool room_comes : {true, false}) {
        SCOPED_TRACE(room_comes ? "room comes" : "room does not come");
        RequestBudget budget(RequestBudget::Size{2 * kCap, kOwn, 2});
        auto holder = std::make_unique<RequestBudget::Share>(budget);
        ASSERT_TRUE(holder->reserve(kCap, Clock::now() + 60s));
        SocketPair pair;
        const int buffer = 64 * 1024;
        ASSERT_EQ(::setsockopt(pair.client, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer), 0);
        std::atomic<std::size_t> sent{0};
        std::thread sender([&] {
            for (std::size_t at = 0; at < message.size();) {
                ssize_t n = ::send(pair.client, message.data() + at,
                                   std::min<std::size_t>(16 * 1024, message.size() - at), MSG_NOSIGNAL);
                if (n <= 0) return;
                at += static_cast<std::size_t>(n);
                sent = at;
            }
            ::shutdown(pair.client, SHUT_WR);
        });
        RequestBudget::Share share(budget);
        ConnectionLimits limits = lenient_limits(Framing::EndOfStream);
        limits.max_request_bytes = kCap;
        if (!room_comes) limits.request_deadline = 300ms;
        auto got = std::async(std::launch::async, [&] {
            return krelo::service::receive_request(pair.server, limits, Clock::now(), &share);
        });
        // Without room coming, the wait may be over before it can be seen.
        if (room_comes) {
            ASSERT_TRUE(krelo::testing::eventually([&] { return budget.waiting() == 1; })) << "the request never waited for room";
            // While the reader waits a sender gets no further than the
            // connection's own bytes and the socket buffers.
            EXPECT_LT(sent.load(), kMessage / 2);
            holder.reset();
        }
        ASSERT_EQ(got.wait_for(30s), std::future_status::ready);
        auto request = got.get();
        if (!room_comes) {
            EXPECT_LT(sent.load(), kMessage / 2) << "the request was read past its own bytes";
        }
        ::shutdown(pair.server, SHUT_RDWR);
        sender.join();
        if (room_comes) {
            EXPECT_EQ(request.end, RequestEnd::EndOfStream);
            EXPECT_EQ(request.bytes, message);
            EXPECT_TRUE(share.held());
            EXPECT_EQ(budget.in_use(), 2 * kCap);
            share.shrink(request.bytes.size());
            EXPECT_EQ(budget.in_use(), 2 * kMessage);
        } else {
            EXPECT_EQ(request.end, RequestEnd::NoRoom);
            EXPECT_TRUE(request.bytes.empty());
            EXPECT_FALSE(share.held());
            EXPECT_EQ(budget.in_use(), 2 * kCap) << "the holder's room only";
        }
    }
}

// The first failure is written at once; the rest of the minute only counts;
// the first line after it says how many were held back.
TEST(ConnectionFailureLine, AtMostOnceAMinuteWithACount) {
    std::atomic<std::int64_t> now_ms{1'700'000'000'000};
    krelo::core::ScopedClock clock([&] { return now_ms.load() * 1'000'000; });
    krelo::service::ThrottledFailureLine line("socket listener /s response write failed: ");
    struct Step {
        std::int64_t advance_ms;
        const char* detail;
        std::optional<std::string> written;
    };
    const Step steps[] = {
        {0, "Broken pipe", "socket listener /s response write failed: Broken pipe"},
        {1, "Broken pipe", std::nullopt},
        {30'000, "Connection timed out", std::nullopt},
        {29'998, "Broken pipe", std::nullopt},
        {1, "Broken pipe", "socket listener /s response write failed: Broken pipe (3 more since the last report)"},
        {60'000, "Broken pipe", "socket listener /s response write failed: Broken pipe"},
        {-5'000, "Broken pipe", "socket listener /s response write failed: Broken pipe"},  // clock set back
    };
    for (const auto& step : steps) {
        now_ms += step.advance_ms;
        EXPECT_EQ(line.next_line(step.detail), step.written) << step.detail << " at +" << step.advance_ms;
    }
}

}  // namespace
