// The connection routine the control socket and the XPC stand-in share: a
// request's framing, size cap and time limits, and the answer's send limits,
// on a socket pair with limits short enough to watch them work.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "krelo-core/clock.h"
#include "krelo-service/server/connection.h"

namespace {

using namespace std::chrono_literals;
using krelo::service::ConnectionLimits;
using krelo::service::Framing;
using krelo::service::RequestEnd;
using Clock = std::chrono::steady_clock;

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

ConnectionLimits short_limits(Framing framing) {
    ConnectionLimits limits;
    limits.read_timeout = 300ms;
    limits.request_deadline = 600ms;
    limits.send_timeout = 300ms;
    limits.answer_deadline = 600ms;
    limits.max_request_bytes = 64 * 1024;
    limits.framing = framing;
    return limits;
}

void send_text(int fd, const std::string& text) {
    ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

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
        std::thread client([&] {
            send_text(pair.client, c.bytes);
            if (c.then == Then::HalfClose) ::shutdown(pair.client, SHUT_WR);
        });
        auto got = krelo::service::receive_request(pair.server, short_limits(c.framing));
        client.join();
        EXPECT_EQ(got.end, c.end);
        EXPECT_EQ(got.bytes, c.bytes_kept ? c.bytes : std::string());
    }
}

// A byte every 50 ms never trips the 300 ms read time-out; the 600 ms
// deadline cuts the request anyway, with what had arrived.
TEST(ConnectionRequest, ATricklingClientIsCutAtTheDeadline) {
    for (Framing framing : {Framing::JsonValue, Framing::EndOfStream}) {
        SocketPair pair;
        std::atomic<bool> done{false};
        std::atomic<int> sent{0};
        const std::string request = R"({"request_id":")" + std::string(200, 'r') + R"("})";
        std::thread trickler([&] {
            for (std::size_t i = 0; i < request.size() && !done; ++i) {
                if (::send(pair.client, request.data() + i, 1, MSG_NOSIGNAL) != 1) break;
                ++sent;
                std::this_thread::sleep_for(50ms);
            }
        });
        auto got = krelo::service::receive_request(pair.server, short_limits(framing));
        done = true;
        trickler.join();
        EXPECT_EQ(got.end, RequestEnd::DeadlinePassed);
        EXPECT_FALSE(got.bytes.empty());
        EXPECT_EQ(request.substr(0, got.bytes.size()), got.bytes);
        EXPECT_LT(got.bytes.size(), request.size()) << "the client was still sending";
    }
}

// The answer's write gives up on a peer that takes nothing, and on one that
// reads too slowly to finish within the answer deadline; a peer that has
// gone is a broken pipe.
TEST(ConnectionAnswer, APeerThatDoesNotReadCannotHoldTheWrite) {
    enum class Peer { NeverReads, ReadsSlowly, Gone };
    struct Case {
        const char* name;
        Peer peer;
        int error;
    };
    const Case cases[] = {
        {"never reads", Peer::NeverReads, ETIMEDOUT},
        {"reads a little now and then", Peer::ReadsSlowly, ETIMEDOUT},
        {"closed", Peer::Gone, EPIPE},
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
                std::this_thread::sleep_for(50ms);  // well inside the send time-out
            }
        });
        if (c.peer == Peer::Gone) peer.join();
        auto writing = std::async(std::launch::async,
                                  [&] { return krelo::service::send_answer(pair.server, answer, short_limits(Framing::JsonValue)); });
        // Bounded many times over the limits; a write that ignored them would
        // hang here until the socket is shut below.
        const bool returned = writing.wait_for(30s) == std::future_status::ready;
        done = true;
        if (!returned) ::shutdown(pair.server, SHUT_RDWR);
        if (peer.joinable()) peer.join();
        EXPECT_TRUE(returned);
        EXPECT_EQ(writing.get(), c.error);
    }
}

TEST(ConnectionAnswer, AnAnswerTheClientTakesIsWrittenWhole) {
    SocketPair pair;
    const std::string answer(3 << 20, 'a');
    std::string received;
    std::thread reader([&] {
        char buf[65536];
        for (ssize_t n; (n = ::recv(pair.client, buf, sizeof buf, 0)) > 0;) received.append(buf, static_cast<std::size_t>(n));
    });
    EXPECT_EQ(krelo::service::send_answer(pair.server, answer, ConnectionLimits{}), 0);
    ::shutdown(pair.server, SHUT_WR);
    reader.join();
    EXPECT_EQ(received.size(), answer.size());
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
