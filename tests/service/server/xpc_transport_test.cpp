#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "krelo-service/server/xpc_mach.h"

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
    void start(XpcRequestCallback callback, void* context) {
        ASSERT_EQ(XpcListener::start(dir, "local.krelo.service.xpc", callback, context, listener), 0);
        thread = std::thread([this] { listener->run(); });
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
