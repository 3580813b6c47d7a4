#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "krelo-service/control/request_handler.h"
#include "krelo-service/server/xpc_mach.h"
#include "support/daemon_process.h"
#include "support/eventually.h"
#include "support/memory_bound.h"
#include "support/sanitizers.h"
#include "support/scoped_env.h"

using namespace krelo::service;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

char* null_callback(const char*, std::int32_t, std::uint32_t, void*) { return nullptr; }

// A handler whose answers are plain strings.
XpcRequestHandler text_handler(std::function<std::string(std::string_view, const XpcPeer&)> answer) {
    return [answer = std::move(answer)](std::string_view request, const XpcPeer& peer) {
        return krelo::protocol::ResponseText(answer(request, peer));
    };
}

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
    void start(XpcRequestCallback callback, void* context, const ConnectionLimits& limits = xpc_message_limits(),
               RequestBudget::Size budget = xpc_message_budget()) {
        ASSERT_EQ(XpcListener::start(dir, "local.krelo.service.xpc", callback, context, listener, limits, budget), 0);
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
        XpcRequestHandler handler = text_handler([&](std::string_view req, const XpcPeer& peer) {
            if (!c.handler_answer.empty()) return c.handler_answer;
            return std::string(req) + "|uid=" + std::to_string(peer.uid) +
                   "|pid=" + (peer.pid ? std::to_string(*peer.pid) : "absent");
        });
        char* out = handle_xpc_request(c.request, 0, 7, c.with_handler ? &handler : nullptr);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(std::string(out), c.want);
        std::free(out);
    }
}

// A request id as large as a message allows is echoed without being copied:
// the socket's answer is the one text written, and on XPC the C string the
// listener hands on is the only copy of the answer.
TEST(XpcBridge, ALargeRequestIdCostsTheAnswerOnly) {
    constexpr std::size_t kId = 12u << 20;
    const LocalDaemon daemon("control-token");
    const std::string request = R"({"request_id":")" + std::string(kId, 'r') +
                                R"(","protocol_version":15,"token":"wrong","command":"auth_status"})";
    auto echoed = [&](std::string_view answer) {
        return answer.size() > kId && answer.starts_with(R"({"request_id":"rrr)") &&
               answer.find(R"("code":"local_auth_failed")") != std::string_view::npos;
    };
    EXPECT_TRUE(krelo::testing::runs_within_memory(kId + (4u << 20), [&] {
        return echoed(handle_request_json_with_peer(daemon, request, std::nullopt, "req_socket_invalid"));
    }));
    XpcRequestHandler handler = [&](std::string_view text, const XpcPeer& peer) {
        return answer_request_json(daemon, text, PeerCredentials{peer.pid, peer.uid}, "req_xpc_invalid");
    };
    EXPECT_TRUE(krelo::testing::runs_within_memory(kId + (4u << 20), [&] {
        char* out = handle_xpc_request(request.c_str(), 0, ::geteuid(), &handler);
        const bool ok = out != nullptr && echoed(out);
        std::free(out);
        return ok;
    }));
}

TEST_F(XpcTest, OneMessageEachWayWithSameUserPeers) {
    XpcRequestHandler handler = text_handler([](std::string_view req, const XpcPeer& peer) {
        EXPECT_EQ(peer.uid, ::geteuid());
        EXPECT_EQ(peer.pid, ::getpid());
        return "answer to " + std::string(req);
    });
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
    XpcRequestHandler handler = text_handler([&](std::string_view, const XpcPeer&) {
        std::unique_lock lock(m);
        ++in_flight;
        cv.notify_all();
        // Each request waits for the other: only concurrent handling answers both.
        bool both = cv.wait_for(lock, std::chrono::seconds(10), [&] { return in_flight >= 2; });
        return std::string(both ? "together" : "alone");
    });
    start(handle_xpc_request, &handler);
    auto a = std::async(std::launch::async, [&] { return send(R"({"request":"1"})"); });
    auto b = std::async(std::launch::async, [&] { return send(R"({"request":"2"})"); });
    EXPECT_EQ(a.get(), R"({"response":"together"})");
    EXPECT_EQ(b.get(), R"({"response":"together"})");
}

ConnectionLimits short_limits() {
    ConnectionLimits limits = xpc_message_limits();
    limits.request_deadline = std::chrono::milliseconds(1000);
    limits.connection_deadline = std::chrono::milliseconds(1500);
    limits.answer_floor = std::chrono::milliseconds(500);
    limits.send_timeout = std::chrono::milliseconds(500);
    return limits;
}

// As many peers as the listener serves at once trickle a byte now and then:
// each is cut at the request deadline without a reply, and one more peer,
// which waits in the queue meanwhile, is answered rather than turned away.
TEST_F(XpcTest, TricklingPeersAreCutAndTheNextIsAnswered) {
    XpcRequestHandler handler =
        text_handler([](std::string_view req, const XpcPeer&) { return "answer to " + std::string(req); });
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
    XpcRequestHandler handler = text_handler([](std::string_view, const XpcPeer&) { return std::string(4 << 20, 'a'); });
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

// A message of `bytes` whose request is a run of 'x'.
std::string message_of(std::size_t bytes) {
    const std::string frame = R"({"request":""})";
    return R"({"request":")" + std::string(bytes - frame.size(), 'x') + R"("})";
}

// Messages larger than a peer's own bytes share the budget: with room for
// one at a time, two of three peers sending at once wait with their
// messages unread (their senders get no further than the socket buffers),
// and each is served once the one before it is answered.
TEST_F(XpcTest, LargeMessagesWaitForRoomUnread) {
    constexpr std::size_t kCap = 1 << 20, kMessage = 1 << 20;
    std::mutex m;
    std::condition_variable cv;
    int in_handler = 0, most_at_once = 0;
    bool go = false;
    XpcRequestHandler handler = text_handler([&](std::string_view req, const XpcPeer&) {
        std::unique_lock lock(m);
        most_at_once = std::max(most_at_once, ++in_handler);
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return go; });
        --in_handler;
        return "answer of " + std::to_string(req.size());
    });
    ConnectionLimits limits = xpc_message_limits();
    limits.max_request_bytes = kCap;
    limits.request_deadline = limits.connection_deadline = std::chrono::seconds(60);
    start(handle_xpc_request, &handler, limits, RequestBudget::Size{2 * kCap, 64 * 1024, 2});

    const std::string message = message_of(kMessage);
    struct Peer {
        std::atomic<std::size_t> sent{0};
        std::string reply;
        std::thread thread;
    };
    std::vector<Peer> peers(3);
    for (auto& peer : peers) {
        int fd = connect_peer();
        ASSERT_GE(fd, 0);
        const int buffer = 64 * 1024;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
        peer.thread = std::thread([&peer, &message, fd] {
            for (std::size_t at = 0; at < message.size();) {
                ssize_t n = ::send(fd, message.data() + at, std::min<std::size_t>(16 * 1024, message.size() - at),
                                   MSG_NOSIGNAL);
                if (n <= 0) break;
                at += static_cast<std::size_t>(n);
                peer.sent = at;
            }
            ::shutdown(fd, SHUT_WR);
            peer.reply = krelo::testing::read_all(fd);
            ::close(fd);
        });
    }
    const RequestBudget& budget = listener->budget();
    // Without the budget a second message would reach the handler beside the first.
    const bool settled = krelo::testing::eventually([&] {
        std::lock_guard lock(m);
        return most_at_once > 1 || (in_handler == 1 && budget.waiting() == 2);
    });
    std::size_t whole = 0, held_back = 0;
    for (const auto& peer : peers) {
        whole += peer.sent == message.size();
        held_back += peer.sent < message.size() / 2;
    }
    {
        std::lock_guard lock(m);
        EXPECT_TRUE(settled);
        EXPECT_EQ(most_at_once, 1);
        EXPECT_EQ(budget.waiting(), 2u);
        go = true;
    }
    cv.notify_all();
    EXPECT_EQ(whole, 1u) << "only the message being served was read";
    EXPECT_EQ(held_back, 2u) << "the waiting peers' messages stayed unread";
    for (auto& peer : peers) {
        peer.thread.join();
        EXPECT_EQ(peer.reply, R"({"response":"answer of )" + std::to_string(kMessage - 14) + R"("})");
    }
    EXPECT_EQ(most_at_once, 1);
    EXPECT_EQ(budget.in_use(), 0u);
    EXPECT_EQ(budget.peak(), 2 * kCap);
}

// A message past a peer's own bytes that finds no room is answered "request
// handler failed", as when there is no memory for it; here the room a
// message at the cap needs is more than the whole budget, so it never fits.
// A small message is served as ever.
TEST_F(XpcTest, AMessageWithoutRoomIsRefused) {
    XpcRequestHandler handler =
        text_handler([](std::string_view req, const XpcPeer&) { return "answer of " + std::to_string(req.size()); });
    ConnectionLimits limits = xpc_message_limits();
    limits.max_request_bytes = 1 << 20;
    start(handle_xpc_request, &handler, limits, RequestBudget::Size{1 << 20, 1024, 2});
    struct Case {
        std::size_t bytes;
        std::string reply;
    };
    for (const auto& c : std::vector<Case>{{512, R"({"response":"answer of 498"})"},
                                           {8 * 1024, R"({"error":"request handler failed"})"}}) {
        int fd = connect_peer();
        ASSERT_GE(fd, 0);
        const std::string message = message_of(c.bytes);
        ASSERT_EQ(::send(fd, message.data(), message.size(), MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));
        ::shutdown(fd, SHUT_WR);
        // The refused message's rest is left unread, so the reply may be
        // followed by a reset rather than the end: what came before it counts.
        EXPECT_EQ(krelo::testing::read_all(fd), c.reply) << c.bytes;
        ::close(fd);
    }
    EXPECT_EQ(listener->budget().in_use(), 0u);
}

// The room a message takes covers what serving it keeps: one message at the
// cap, its request id echoed by the real handler, is served while the
// listener's process may grow by twice the message (the copies the budget
// counts) plus its two threads' stacks and a little more, the listener in a
// child whose data segment is bounded.
TEST(XpcMemory, AMessageAtTheCapKeepsNoMoreThanItsRoom) {
    // The sanitizer's allocator keeps freed blocks mapped in its quarantine,
    // so a bound on the data segment would measure that, not our copies.
    if (krelo::testing::kAddressSanitizer) GTEST_SKIP() << "freed blocks stay mapped under AddressSanitizer";
    constexpr std::size_t kCap = 40u << 20;
    std::string t = (fs::temp_directory_path() / "krelo-xpc-mem-XXXXXX").string();
    const fs::path root = ::mkdtemp(t.data());
    const fs::path dir = root / "xpc";
    const LocalDaemon daemon("control-token");
    XpcRequestHandler handler = [&](std::string_view text, const XpcPeer& peer) {
        return answer_request_json(daemon, text, PeerCredentials{peer.pid, peer.uid}, "req_xpc_invalid");
    };
    const std::string request = R"({"request_id":")" + std::string(kCap - 512, 'r') +
                                R"(","protocol_version":15,"token":"wrong","command":"auth_status"})";
    // The request inside the message, its quotes escaped.
    std::string wrapped = R"({"request":")";
    for (char c : request) {
        if (c == '"') wrapped += '\\';
        wrapped += c;
    }
    wrapped += R"("})";
    ASSERT_LE(wrapped.size(), kCap);

    pthread_attr_t attr;
    ASSERT_EQ(::pthread_getattr_default_np(&attr), 0);
    std::size_t stack = 0;
    ::pthread_attr_getstacksize(&attr, &stack);
    ::pthread_attr_destroy(&attr);

    // The peer runs here, the listener in the child.
    std::string reply;
    std::thread peer([&] {
        const fs::path socket = dir / "local.krelo.service.xpc";
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!fs::exists(socket) && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (auto r = xpc_send_message(socket, wrapped)) reply = *r;
    });
    const bool within = krelo::testing::runs_within_memory(2 * kCap + 2 * stack + (8u << 20), [&] {
        ConnectionLimits limits = xpc_message_limits();
        limits.max_request_bytes = kCap;
        // The bound here is on memory: on a loaded machine moving 40 MB each
        // way can outlast the socket's time limits, which would cut the reply.
        limits.read_timeout = limits.send_timeout = std::chrono::minutes(2);
        limits.request_deadline = limits.connection_deadline = std::chrono::minutes(4);
        std::unique_ptr<XpcListener> l;
        if (XpcListener::start(dir, "local.krelo.service.xpc", handle_xpc_request, &handler, l, limits,
                               RequestBudget::Size{kXpcCopiesKept * kCap, kXpcOwnMessageBytes, kXpcCopiesKept}) != 0)
            return false;
        std::thread run([&] { l->run(); });
        // Served once its room has been held and given back.
        const bool served = krelo::testing::eventually(
            [&] { return l->budget().peak() > 0 && l->budget().in_use() == 0; }, std::chrono::minutes(4));
        l->stop();
        run.join();
        return served;
    }, std::chrono::minutes(3));
    peer.join();
    fs::remove_all(root);
    EXPECT_TRUE(within) << "serving the message kept more than its room";
    EXPECT_TRUE(reply.starts_with(R"({"response":"{\"request_id\":\"rrr)")) << reply.substr(0, 80);
    EXPECT_THAT(reply, HasSubstr("local_auth_failed"));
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

    // The request string is decoded once, into room of its own size, however
    // many escapes it holds.
    std::string escaped;
    while (escaped.size() < (12u << 20)) escaped += R"(\"k\":1,)";
    const std::string message = R"({"request":")" + escaped + R"("})";
    EXPECT_TRUE(krelo::testing::runs_within_memory((12u << 20) + (2u << 20), [&] {
        auto request = xpc_message_request(message);
        return request && request->size() > (8u << 20);
    }));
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

// With no runtime folder (as under the LaunchAgent) the stand-in's socket
// lies in the support folder: a folder another account made first at a
// fixed name in /tmp keeps no start from serving. The test finds the
// socket as a client would, through the same function.
TEST(XpcServiceDir, AForeignFolderInTmpKeepsNoStartFromServing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder of another user";
    const fs::path squatted = fs::path("/tmp") / ("krelo-xpc-" + std::to_string(::geteuid()));
    const bool made = ::mkdir(squatted.c_str(), 0755) == 0;
    struct Remove {
        const fs::path& path;
        bool made;
        ~Remove() {
            if (made) ::rmdir(path.c_str());
        }
    } remove{squatted, made};
    if (made) {
        ASSERT_EQ(::chown(squatted.c_str(), 65534, 65534), 0);
    }

    krelo::testing::DaemonProcess d;  // its temporary home and environment
    auto env = d.env();
    env.erase("KRELO_LOCAL_PLATFORM_SUPPORT_DIR");
    krelo::testing::ScopedEnv own_env;
    own_env.set("HOME", env["HOME"]);
    for (const char* unset : {"XDG_RUNTIME_DIR", "KRELO_XPC_SERVICE_DIR", "KRELO_LOCAL_PLATFORM_SUPPORT_DIR"})
        own_env.set(unset, std::nullopt);
    const fs::path socket = xpc_service_socket(xpc_service_dir(), "local.test.xpc");
    EXPECT_THAT(socket.string(), ::testing::StartsWith(env["HOME"] + "/"));

    const auto started = krelo::testing::start_program(
        krelo::testing::krelo_service_program(),
        {"serve-xpc", "--mach-service", "local.test.xpc", "--socket", (d.root() / "debug.sock").string()}, env,
        d.root(), "serve-xpc");
    ASSERT_GT(started.pid, 0);
    bool ended = false;
    krelo::testing::eventually([&] {
        ended = ::waitpid(started.pid, nullptr, WNOHANG) == started.pid;
        return ended || fs::exists(socket);
    }, std::chrono::seconds(60));
    std::string reply;
    if (!ended) {
        auto answered = xpc_send_message(socket, R"({"request":"{}"})");
        if (answered) reply = *answered;
        ::kill(started.pid, SIGKILL);
        ::waitpid(started.pid, nullptr, 0);
    }
    EXPECT_THAT(reply, ::testing::StartsWith(R"({"response":)")) << krelo::testing::read_text(started.err);

    // Such a folder is still refused wherever it is met.
    const fs::path theirs = d.root() / "theirs";
    ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    std::unique_ptr<XpcListener> refused;
    EXPECT_EQ(XpcListener::start(theirs, "local.test.xpc", handle_xpc_request, nullptr, refused), 1);
}
