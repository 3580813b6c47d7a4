#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "krelo-service/server/xpc_mach.h"
#include "support/daemon_process.h"
#include "support/memory_bound.h"

using namespace krelo::service;
namespace fs = std::filesystem;

namespace {

char* null_callback(const char*, std::int32_t, std::uint32_t, void*) { return nullptr; }

class XpcTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string t = (fs::temp_directory_path() / "krelo-xpc-XXXXXX").string();
        root = ::mkdtemp(t.data());
        dir = root / "xpc";
    }
    void TearDown() override {
        if (listener) listener->stop();
        if (thread.joinable()) thread.join();
        listener.reset();
        fs::remove_all(root);
    }
    void start(XpcRequestCallback callback, void* context, const ConnectionLimits& limits = xpc_message_limits()) {
        ASSERT_EQ(XpcListener::start(dir, "local.krelo.service.xpc", callback, context, listener, limits), 0);
        thread = std::thread([this] { listener->run(); });
    }
    int connect_peer() {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = (dir / "local.krelo.service.xpc").string();
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    std::string send(std::string_view message) {
        auto r = xpc_send_message(dir / "local.krelo.service.xpc", message);
        EXPECT_TRUE(r) << r.error().message();
        return r ? *r : "";
    }
    fs::path root, dir;
    std::unique_ptr<XpcListener> listener;
    std::thread thread;
};

}  // namespace

TEST(XpcBridge, FallbackAndCopies) {
    EXPECT_EQ(kXpcFallbackResponse.size(), 148u);
    struct Case { const char* request; bool with_handler; std::string handler_answer; std::string want; };
    std::string nul("a\0b", 3);
    std::vector<Case> cases{
        {nullptr, true, "x", std::string(kXpcFallbackResponse)},
        {"{}", false, "x", std::string(kXpcFallbackResponse)},
        {"{}", true, nul, std::string(kXpcFallbackResponse)},
        {"\xff{}", true, "", "\xEF\xBF\xBD{}|uid=7|pid=absent"},
        {"r", true, "", "r|uid=7|pid=absent"},
    };
    for (const auto& c : cases) {
        XpcRequestHandler handler = [&](std::string_view req, const XpcPeer& peer) {
            if (!c.handler_answer.empty()) return c.handler_answer;
            return std::string(req) + "|uid=" + std::to_string(peer.uid) +
                   "|pid=" + (peer.pid ? std::to_string(*peer.pid) : "absent");
        };
        char* out = handle_xpc_request(c.request, 0, 7, c.with_handler ? &handler : nullptr);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(std::string(out), c.want);
        std::free(out);
    }
}

TEST_F(XpcTest, OneMessageEachWayWithSameUserPeers) {
    XpcRequestHandler handler = [](std::string_view req, const XpcPeer& peer) {
        EXPECT_EQ(peer.uid, ::geteuid());
        EXPECT_EQ(peer.pid, ::getpid());
        return "answer to " + std::string(req);
    };
    start(handle_xpc_request, &handler);
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((dir / "local.krelo.service.xpc").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    struct Case { std::string message, reply; };
    for (const auto& c : std::vector<Case>{
             {R"({"request":"{\"a\":1}"})", R"({"response":"answer to {\"a\":1}"})"},
             {R"({"request":7})", R"({"error":"missing request"})"},
             {R"({"other":"x"})", R"({"error":"missing request"})"},
             {"not json", R"({"error":"missing request"})"},
             {"", R"({"error":"missing request"})"}})
        EXPECT_EQ(send(c.message), c.reply) << c.message;
}

TEST_F(XpcTest, HandlerWithoutTextAnswersAnError) {
    start(null_callback, nullptr);
    EXPECT_EQ(send(R"({"request":"x"})"), R"({"error":"request handler failed"})");
}

TEST_F(XpcTest, PeersAreServedConcurrently) {
    std::mutex m;
    std::condition_variable cv;
    int in_flight = 0;
    XpcRequestHandler handler = [&](std::string_view, const XpcPeer&) {
        std::unique_lock lock(m);
        ++in_flight;
        cv.notify_all();
        // Each request waits for the other: only concurrent handling answers both.
        bool both = cv.wait_for(lock, std::chrono::seconds(10), [&] { return in_flight >= 2; });
        return std::string(both ? "together" : "alone");
    };
    start(handle_xpc_request, &handler);
    auto a = std::async(std::launch::async, [&] { return send(R"({"request":"1"})"); });
    auto b = std::async(std::launch::async, [&] { return send(R"({"request":"2"})"); });
    EXPECT_EQ(a.get(), R"({"response":"together"})");
    EXPECT_EQ(b.get(), R"({"response":"together"})");
}

ConnectionLimits short_limits() {
    ConnectionLimits limits = xpc_message_limits();
    limits.request_deadline = std::chrono::milliseconds(1000);
    limits.send_timeout = std::chrono::milliseconds(500);
    limits.answer_deadline = std::chrono::milliseconds(1000);
    return limits;
}

// As many peers as the listener serves at once trickle a byte now and then:
// each is cut at the request deadline without a reply, and one more peer,
// which waits in the queue meanwhile, is answered rather than turned away.
TEST_F(XpcTest, TricklingPeersAreCutAndTheNextIsAnswered) {
    XpcRequestHandler handler = [](std::string_view req, const XpcPeer&) { return "answer to " + std::string(req); };
    start(handle_xpc_request, &handler, short_limits());
    std::vector<int> tricklers;
    for (std::size_t i = 0; i < kMaxConcurrentXpcPeers; ++i) {
        int fd = connect_peer();
        ASSERT_GE(fd, 0);
        tricklers.push_back(fd);
    }
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        const std::string message = R"({"request":"{}"})";
        for (std::size_t i = 0; i < message.size() && !done; ++i) {
            for (int fd : tricklers) (void)::send(fd, message.data() + i, 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    auto next = std::async(std::launch::async, [&] { return xpc_send_message(dir / "local.krelo.service.xpc", R"({"request":"x"})"); });
    ASSERT_EQ(next.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto reply = next.get();
    done = true;
    trickle.join();
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(*reply, R"({"response":"answer to x"})");
    for (int fd : tricklers) {
        pollfd p{fd, 0, 0};
        EXPECT_EQ(::poll(&p, 1, 30'000), 1) << "a trickling peer was never cut";
        EXPECT_EQ(krelo::testing::read_all(fd), "") << "a cut message gets no reply";
        ::close(fd);
    }
}

// A peer that sends its message and never reads the (large) reply is cut at
// the answer's bounds: its connection is closed while it still reads nothing.
TEST_F(XpcTest, APeerThatNeverReadsIsCut) {
    XpcRequestHandler handler = [](std::string_view, const XpcPeer&) { return std::string(4 << 20, 'a'); };
    start(handle_xpc_request, &handler, short_limits());
    int fd = connect_peer();
    ASSERT_GE(fd, 0);
    const std::string message = R"({"request":"{}"})";
    ASSERT_EQ(::send(fd, message.data(), message.size(), MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));
    ::shutdown(fd, SHUT_WR);
    pollfd p{fd, 0, 0};
    ASSERT_EQ(::poll(&p, 1, 30'000), 1) << "the connection stayed open";
    EXPECT_TRUE(p.revents & POLLHUP);
    ::close(fd);
}

// Only the "request" string is taken from a message: members around it are
// checked, never kept, so a message costs about its own bytes.
TEST(XpcMessage, OnlyTheRequestStringIsKept) {
    struct Case {
        const char* name;
        std::string message;
        std::optional<std::string> request;
    };
    const Case cases[] = {
        {"the request", R"({"request":"{\"a\":1}"})", R"({"a":1})"},
        {"the last request decides", R"({"request":"a","x":[1],"request":"b"})", "b"},
        {"a last request that is no string", R"({"request":"a","request":7})", std::nullopt},
        {"a broken member elsewhere", R"({"request":"a","x":[1,]})", std::nullopt},
        {"text after the object", R"({"request":"a"} x)", std::nullopt},
        {"a NUL inside", R"({"request":"a\u0000b"})", std::nullopt},
        {"an array", R"(["request"])", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(xpc_message_request(c.message), c.request) << c.name;

    std::string numbers = "[0";
    while (numbers.size() < (12u << 20)) numbers += ",0";
    const std::string big = R"({"x":)" + numbers + R"(],"request":"r","y":{"z":)" + numbers + "]}}";
    EXPECT_TRUE(krelo::testing::runs_within_memory(8u << 20, [&] { return xpc_message_request(big) == "r"; }));
}

TEST_F(XpcTest, StartRefusals) {
    std::unique_ptr<XpcListener> l;
    EXPECT_EQ(XpcListener::start(dir, nullptr, handle_xpc_request, nullptr, l), 2);
    EXPECT_EQ(XpcListener::start(dir, "svc", nullptr, nullptr, l), 2);
    EXPECT_EQ(XpcListener::start(dir, "../escape", handle_xpc_request, nullptr, l), 1);
    EXPECT_FALSE(serve_xpc_mach_service(std::string("a\0b", 3), {}));
    EXPECT_EQ(serve_xpc_mach_service(std::string("a\0b", 3), {}).error().message(), "Mach service name contains NUL");
    // A directory that another user could write to is narrowed before use.
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0777);
    ASSERT_EQ(XpcListener::start(dir, "svc", handle_xpc_request, nullptr, l), 0);
    struct stat st {};
    ::stat(dir.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

#include "krelo-service/server/serve_xpc.h"

TEST(ServeXpcDebugSocket, ReportsEachReturn) {
    struct Case { krelo::protocol::Status status; std::string line; };
    std::vector<Case> cases{
        {{}, "debug socket listener /s/k.sock exited; restarting\n"},
        {krelo::protocol::fail("bind socket /s/k.sock"),
         "debug socket listener /s/k.sock stopped: bind socket /s/k.sock; restarting\n"},
    };
    for (const auto& c : cases) {
        std::ostringstream err;
        debug_socket_pass("/s/k.sock", [&](const fs::path&) { return c.status; }, err);
        EXPECT_EQ(err.str(), c.line);
    }
}
