// The lifecycle end to end: `service bootstrap` loads the LaunchAgent through
// the launchctl stand-in, which starts the real daemon in `serve-xpc` mode
// from the written plist; both transports answer. The uninstall runs over a
// real socket against a temporary HOME with stand-ins for every tool.
#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "krelo-core/lifecycle.h"
#include "krelo-core/local_service.h"
#include "krelo-core/tool_paths.h"
#include "krelo-service/control/lifecycle_commands.h"
#include "krelo-service/control/request_handler.h"
#include "krelo-service/sources/keychain.h"
#include "krelo-service/lifecycle/service_commands.h"
#include "krelo-service/server/unix_socket.h"
#include "krelo-service/server/xpc_mach.h"
#include "protocol/json/reader.h"
#include "protocol/json/writer.h"
#include "support/daemon_process.h"
#include "support/scoped_env.h"

using ::testing::HasSubstr;
using ::testing::Not;

using namespace krelo::service;
namespace fs = std::filesystem;
namespace json = krelo::protocol::json;

namespace {

// mkdtemp fills in the six X's in place, so it needs the string's own writable buffer. The pointer
// it returns points into `t` and is copied into the path before `t` goes away. The caller removes
// the directory.
fs::path make_temp_root(const char* stem) {
    std::string t = (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
    return ::mkdtemp(t.data());
}

// A file that cannot be opened reads as an empty string, the same as an empty file. process_alive
// leans on this when there is no stat file to read.
std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

using krelo::testing::ScopedEnv;

// `extra` is spliced in as raw JSON after the command, with nothing escaped. It must be empty or
// start with a comma, as in `,"confirm":true`, which makes the end of the object
// `"command":"uninstall_execute","confirm":true}`.
std::string request_text(const std::string& command, const std::string& extra = "") {
    return R"({"request_id":"req_e2e","protocol_version":15,"command":")" + command + "\"" + extra + "}";
}

// Sends one request on a new connection and returns the whole answer. A socket that does not exist
// yet or refuses the connection gives an empty string, which callers take as "not up yet" and try
// again.
std::string socket_exchange(const fs::path& path, const std::string& text) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying at most one byte less than the field holds leaves the last byte at the zero `addr{}`
    // gave it, so the path stays terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return "";
    }
    std::size_t sent = 0;
    // A stream socket may take just part of the text per write, so the loop goes on from `sent`.
    // An error ends the sending, but whatever the peer answered is still read below.
    while (sent < text.size()) {
        ssize_t n = ::write(fd, text.data() + sent, text.size() - sent);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    // The half-close above gives the peer its end of input while this side can still receive, so
    // the answer can be read on the same descriptor.
    std::string answer = krelo::testing::read_all(fd);
    ::close(fd);
    return answer;
}

// A fatal ASSERT cannot be used in a function that returns a value. Bad JSON is therefore recorded
// as a failure with its text, and the test goes on with a default Value.
json::Value parse(const std::string& text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
}

// A missing member and one that is not a string both give "", so a comparison with the expected
// text fails with a message and no null pointer is followed.
std::string field_text(const json::Value& object, std::string_view key) {
    const auto* v = object.find(key);
    return v && v->is_string() ? v->as_string() : std::string();
}

// The answer's payload, after checking the answer succeeded.
json::Value payload_of(const std::string& response) {
    json::Value v = parse(response);
    const auto* ok = v.find("ok");
    EXPECT_TRUE(ok && ok->is_bool() && ok->as_bool()) << response;
    const auto* payload = v.find("payload");
    return payload ? *payload : json::Value();
}

// Items that are not strings are dropped, and an absent key reads the same as an empty list.
std::vector<std::string> texts(const json::Value& object, std::string_view key) {
    std::vector<std::string> out;
    if (const auto* list = object.find(key); list && list->is_array())
        for (const auto& item : list->as_array())
            if (item.is_string()) out.push_back(item.as_string());
    return out;
}

// Gone, or a zombie waiting for a reaper: either way it no longer runs.
bool process_alive(pid_t pid) {
    // Signal 0 delivers nothing and just asks whether the pid can be signalled. A zombie still
    // passes this check, hence the look at its state below.
    if (::kill(pid, 0) != 0) return false;
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    // The stat line reads `pid (name) state ...`, and the name may itself hold spaces and
    // parentheses. Searching from the end copes with that: in `12 (a) b) Z 1` the last `)` is the
    // one after b, and the state letter Z stands two characters on.
    auto close = stat.rfind(')');
    // With no stat text to go by, the answer from kill stands and the process counts as alive.
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

}  // namespace

TEST(LifecycleEndToEnd, BootstrapStartsADaemonAnsweringOverBothTransports) {
    fs::path root = make_temp_root("krelo-e2e");
    fs::path home = root / "home";
    fs::create_directories(home);

    // The release manifest the update check fetches; schema 2 is refused
    // with a reason that proves the daemon read this server's answer.
    httplib::Server server;
    // Counted on the HTTP server's threads and read on the test's thread, so it has to be atomic.
    std::atomic<int> manifest_requests{0};
    server.Get("/release-manifest.json", [&](const httplib::Request&, httplib::Response& res) {
        ++manifest_requests;
        res.set_content(R"({"schema_version":2,"product":"krelo-local-platform","version":"9.0.0","channel":"stable",
            "commit":"abc1234","min_supported_version":"0.1.0","min_protocol_version":15,
            "supported_install_owners":["homebrew"],"rollback":{"strategy":"channel_latest_pointer",
            "immutable_prefix":"https://releases.krelo.dev/v9","latest_manifest_url":
            "https://releases.krelo.dev/stable/latest/release-manifest.json","preserve_failed_version":true},
            "artifacts":[]})",
                        "application/json");
    });
    // Binding comes apart from listening so that the chosen port is known before the manifest URL
    // is put into the environment. listen_after_bind then blocks its thread until server.stop().
    int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread server_thread([&] { server.listen_after_bind(); });

    ScopedEnv env;
    env.set("HOME", home.string());
    env.set("KRELO_XPC_SERVICE_DIR", (root / "xpc").string());
    env.set("KRELO_FAKE_LAUNCHCTL_LOG", (root / "launchctl.log").string());
    env.set("KRELO_RELEASE_MANIFEST_URL", "http://127.0.0.1:" + std::to_string(port) + "/release-manifest.json");
    krelo::core::ScopedToolPath launchctl(krelo::core::Tool::Launchctl, std::string(KRELO_TEST_DIR) + "/tools/launchctl");
    // The LaunchAgent commands run "launchctl" by name.
    env.prepend_path(std::string(KRELO_TEST_DIR) + "/tools");

    ServiceEnvironment service_env;
    service_env.home = home.string();
    service_env.owner_for_path = krelo::core::install_owner_for_path;
    std::ostringstream out, err;
    ServiceCommandArgs write_args{ServiceSubcommand::WriteLaunchAgent, krelo::testing::krelo_service_program()};
    // The plist has to be on disk before Bootstrap, which loads the daemon from it. Both commands
    // write to the same `err`, so a failure message from the second also shows what the first one
    // printed.
    ASSERT_EQ(run_service_command(write_args, service_env, out, err), 0) << err.str();
    ServiceCommandArgs bootstrap_args{ServiceSubcommand::Bootstrap, krelo::testing::krelo_service_program()};
    ASSERT_EQ(run_service_command(bootstrap_args, service_env, out, err), 0) << err.str();

    std::string target = krelo::core::macos_launch_agent_target();
    fs::path state_file = root / "launchctl-state" / [&] {
        std::string name = target;
        for (char& c : name)
            if (c == '/') c = '_';
        return name;
    }();
    ASSERT_TRUE(fs::exists(state_file));
    pid_t daemon_pid = static_cast<pid_t>(std::stol(slurp(state_file)));
    EXPECT_TRUE(krelo::core::launchd_service_loaded(target));

    fs::path xpc_socket = xpc_service_socket(root / "xpc", kMachServiceName);
    // This socket is found through HOME, the other one through KRELO_XPC_SERVICE_DIR. Both were
    // pointed below `root` before the daemon was started.
    fs::path debug_socket = home / "Library" / "Application Support" / "Krelo" / "krelo-service.sock";

    // The daemon needs a moment to create its token and bind both sockets.
    std::string xpc_reply, socket_reply;
    // An XPC message carries the request as a JSON string inside an outer object, so the writer
    // must escape its quotes. The reply is built the same way, which is why it is parsed once for
    // `response` and that text once more for the payload.
    std::string wrapped;
    {
        json::TextWriter w(wrapped);
        w.begin_object();
        w.key("request");
        w.string(request_text("update_check"));
        w.end_object();
    }
    // Waits up to 100 times 100 ms, about ten seconds besides the time the exchanges take. A
    // transport that has answered is not asked again while the other is still coming up. The
    // request carries no token, and update_check must succeed without one.
    for (int i = 0; i < 100 && (xpc_reply.empty() || socket_reply.empty()); ++i) {
        if (xpc_reply.empty())
            if (auto r = xpc_send_message(xpc_socket, wrapped)) xpc_reply = *r;
        if (socket_reply.empty()) socket_reply = socket_exchange(debug_socket, request_text("update_check"));
        if (xpc_reply.empty() || socket_reply.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    ASSERT_FALSE(xpc_reply.empty());
    std::string xpc_response = field_text(parse(xpc_reply), "response");
    for (const std::string& response : {xpc_response, socket_reply}) {
        json::Value payload = payload_of(response);
        EXPECT_EQ(field_text(payload, "reason"), "unsupported release manifest schema_version 2") << response;
        EXPECT_EQ(field_text(payload, "status"), "unknown");
    }
    // One fetch for each transport's answer, so a result reused from the first request would fail
    // here. More are allowed, since an attempt whose reply did not arrive may have fetched too.
    EXPECT_GE(manifest_requests.load(), 2);

    // Stop the whole process group the stand-in started, and make sure it is gone.
    auto booted = run_child({"launchctl", "bootout", target}, ChildStreams::Discard);
    EXPECT_TRUE(booted && booted->success());
    // Gives the daemon about five seconds to end by itself. The killpg after it passes the
    // daemon's pid as a group id, which works because the daemon leads its own process group.
    for (int i = 0; i < 50 && process_alive(daemon_pid); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (process_alive(daemon_pid)) ::killpg(daemon_pid, SIGKILL);
    EXPECT_FALSE(process_alive(daemon_pid));

    // The listening thread returns once the server is stopped, so joining it first would hang. The
    // tree goes last, when the daemon that writes below it has ended.
    server.stop();
    server_thread.join();
    fs::remove_all(root);
}

namespace {

// A temporary HOME with an installed-looking tree, stand-ins for pkill,
// security and launchctl that only log, and the application root prefixed.
class UninstallOverSocket : public ::testing::Test {
protected:
    void SetUp() override {
        root = make_temp_root("krelo-uninstall");
        home = root / "home";
        sysroot = root / "sysroot";
        fs::create_directories(root / "bin");
        for (const char* tool : {"pkill", "security", "launchctl"}) {
            auto script = root / "bin" / tool;
            // All three tools get the same script, which appends its arguments to `<tool>.log`.
            // The log is created by the first call, so a missing log proves that the tool was not
            // run.
            std::ofstream(script) << "#!/bin/sh\necho \"$*\" >> \"" << (root / (std::string(tool) + ".log")).string()
                                  << "\"\n[ \"$1\" = print ] && exit 113\n"
                                     // An empty Keychain: every deletion finds nothing.
                                  << "[ \"$1\" = delete-generic-password ] && "
                                     "{ echo 'The specified item could not be found in the keychain.' >&2; exit 44; }\n"
                                     "exit 0\n";
            ::chmod(script.c_str(), 0755);
        }
        // The overrides are kept in a member because each must outlast SetUp. TearDown drops them
        // by clearing the vector.
        tools.push_back(std::make_unique<krelo::core::ScopedToolPath>(krelo::core::Tool::Pkill, (root / "bin" / "pkill").string()));
        tools.push_back(std::make_unique<krelo::core::ScopedToolPath>(krelo::core::Tool::Security, (root / "bin" / "security").string()));
        tools.push_back(std::make_unique<krelo::core::ScopedToolPath>(krelo::core::Tool::Launchctl, (root / "bin" / "launchctl").string()));
        env.set("HOME", home.string());
        env.set("KRELO_TELEMETRY_KEY_STORE_DIR", (root / "telemetry-keys").string());
        // This setting outlives the fixture, so TearDown has to reset it or the next test would
        // inherit a root that has been deleted.
        set_uninstall_root(sysroot);

        fs::create_directories(home / "Library" / "LaunchAgents");
        std::ofstream(home / "Library" / "LaunchAgents" / "local.krelo.service.plist") << "<plist/>";
        fs::create_directories(home / ".krelo" / "bin");
        fs::create_directories(sysroot / "Applications" / "Krelo.app" / "Contents");
        fs::create_directories(home / "Library" / "Application Support" / "Krelo");
    }
    void TearDown() override {
        set_uninstall_root({});
        tools.clear();
        fs::remove_all(root);
    }

    // One request through a real socket server with the daemon's handler.
    std::string over_socket(const std::string& request) {
        // Each call starts a server that handles one request and then ends, so a test may call
        // this repeatedly on the same path. The daemon object is shared between calls, and a state
        // change made by one request is seen by the next.
        fs::path socket = root / "control.sock";
        std::thread server([&] {
            auto served = serve_unix_socket_once(
                socket, SocketRequestHandler{
                            [this](std::string_view text, const std::optional<PeerCredentials>& peer) {
                                return handle_request_json_with_peer(daemon, text, peer, "req_socket_invalid");
                            },
                            [](std::string_view reason) {
                                return invalid_request_response("req_socket_invalid", reason);
                            }});
            EXPECT_TRUE(served);
        });
        std::string answer;
        // The server thread may not have bound its socket yet, so an empty answer is retried, up
        // to 100 times 20 ms apart. The first real answer ends the loop, as the server takes no
        // second request.
        for (int i = 0; i < 100 && answer.empty(); ++i) {
            answer = socket_exchange(socket, request);
            if (answer.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The thread holds references to this function's locals, so it must have ended before they
        // go out of scope.
        server.join();
        return answer;
    }

    // State that cannot be locked reads as not running.
    bool running() {
        auto guard = daemon.state().lock();
        return guard && (*guard)->running;
    }

    fs::path root, home, sysroot;
    std::vector<std::unique_ptr<krelo::core::ScopedToolPath>> tools;
    ScopedEnv env;
    // Constructed with the fixture, before SetUp changes HOME, so the home directory has to be
    // looked up when a request is handled. Declared last, it is destroyed first, while `env` is
    // still in force.
    LocalDaemon daemon{"tok-uninstall-test"};
};

// Starts with a comma because it is passed as request_text's `extra`. The token must equal the one
// the fixture's daemon is built with.
const std::string kToken = R"(,"token":"tok-uninstall-test","client_kind":"cli")";

}  // namespace

TEST_F(UninstallOverSocket, ExecuteRemovesTheTreeAndKeysWithinTheTemporaryRootAndMarksTheDaemonStopped) {
    auto store = TelemetryKeyStore::production();
    // save returns an error value that is false on success. The key lands below `root`, because
    // SetUp has already set the key store directory.
    ASSERT_FALSE(store.save(krelo::protocol::SourceKind::Codex, "key-1", "secret-value-one"));

    std::string response = over_socket(request_text("uninstall_execute", kToken + R"(,"confirm":true)"));
    json::Value payload = payload_of(response);
    EXPECT_THAT(response, Not(HasSubstr("secret-value-one")));
    EXPECT_EQ(field_text(payload, "credential_status"), "removed_or_absent") << response;
    EXPECT_TRUE(texts(payload, "failed_operations").empty()) << response;

    auto removed = texts(payload, "removed_paths");
    EXPECT_NE(std::find(removed.begin(), removed.end(), "keychain://krelo-telemetry-key-codex/key-1"), removed.end())
        << response;
    EXPECT_NE(std::find(removed.begin(), removed.end(), (sysroot / "Applications" / "Krelo.app").string()),
              removed.end())
        << response;
    // Home and sysroot both lie below `root`, so a listed path without that prefix would mean that
    // the uninstall reached outside the test's tree. Keychain entries are names and not paths, so
    // they are left out.
    for (const auto& listed : {texts(payload, "removed_paths"), texts(payload, "missing_paths")})
        for (const auto& path : listed)
            if (!path.starts_with("keychain://")) {
                EXPECT_TRUE(path.starts_with(root.string())) << path;
            }
    EXPECT_FALSE(fs::exists(home / ".krelo"));
    EXPECT_FALSE(fs::exists(sysroot / "Applications" / "Krelo.app"));
    EXPECT_FALSE(fs::exists(home / "Library" / "LaunchAgents" / "local.krelo.service.plist"));

    // The daemon leaves the process stops to its caller.
    EXPECT_FALSE(fs::exists(root / "pkill.log"));
    EXPECT_FALSE(running());
}

// The cases run in turn against one tree and one daemon, so damage done by any of them fails its
// own checks. The wrong-token case does confirm, which leaves the token as the reason for its
// refusal.
TEST_F(UninstallOverSocket, PlanAndRefusalsChangeNothing) {
    struct Case {
        std::string name;
        std::string request;
        bool ok;
        // Empty where the text of the refusal is not checked.
        std::string message;
    };
    const std::vector<Case> cases{
        {"plan", request_text("uninstall_plan", kToken), true, ""},
        {"uninstall", request_text("uninstall", kToken), true, ""},
        {"unconfirmed", request_text("uninstall_execute", kToken + R"(,"confirm":false)"), false,
         "invalid local control request: uninstall_execute requires confirm=true"},
        {"wrong token",
         request_text("uninstall_execute", R"(,"token":"not-the-token","client_kind":"cli","confirm":true)"), false,
         ""},
    };
    std::string plan_payload;
    for (const auto& c : cases) {
        std::string response = over_socket(c.request);
        json::Value v = parse(response);
        const auto* ok = v.find("ok");
        ASSERT_TRUE(ok && ok->is_bool()) << c.name << ": " << response;
        EXPECT_EQ(ok->as_bool(), c.ok) << c.name << ": " << response;
        if (c.ok) {
            // Sorted keys make the text independent of member order. The first successful case
            // sets the reference and the later one must match it, so `uninstall` has to answer
            // exactly as `uninstall_plan` does.
            std::string text = json::to_sorted(*v.find("payload"));
            if (plan_payload.empty()) plan_payload = text;
            EXPECT_EQ(text, plan_payload) << c.name;
        } else if (!c.message.empty()) {
            const auto* error = v.find("error");
            ASSERT_TRUE(error) << response;
            EXPECT_EQ(field_text(*error, "message"), c.message) << c.name;
        }
        EXPECT_THAT(response, Not(HasSubstr("tok-uninstall-test"))) << c.name;
        EXPECT_TRUE(fs::exists(home / ".krelo")) << c.name;
        EXPECT_TRUE(fs::exists(sysroot / "Applications" / "Krelo.app")) << c.name;
        EXPECT_TRUE(running()) << c.name;
    }
    EXPECT_FALSE(fs::exists(root / "launchctl.log"));
    EXPECT_FALSE(fs::exists(root / "security.log"));
}

TEST_F(UninstallOverSocket, AFailedKeySweepMarksTheUninstallIncomplete) {
    // A key store whose directory is a plain file cannot be listed.
    std::ofstream(root / "not-a-directory") << "x";
    // Replaces the directory SetUp chose. The daemon already exists by now, so the failure appears
    // because the store's location is read during the request.
    env.set("KRELO_TELEMETRY_KEY_STORE_DIR", (root / "not-a-directory" / "keys").string());

    json::Value payload = payload_of(over_socket(request_text("uninstall_execute", kToken + R"(,"confirm":true)")));
    EXPECT_EQ(field_text(payload, "status"), "uninstall_incomplete");
    auto failed = texts(payload, "failed_operations");
    // Fatal, because the next line indexes the list. Exactly one entry also shows that the failed
    // sweep did not make other steps fail.
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_TRUE(failed[0].starts_with("remove telemetry keychain items: ")) << failed[0];
    // The failed key sweep does not hold up the rest: the files are still removed and the daemon
    // is still marked stopped, with the status alone telling the caller that something remains.
    EXPECT_FALSE(fs::exists(home / ".krelo"));
    EXPECT_FALSE(running());
}
