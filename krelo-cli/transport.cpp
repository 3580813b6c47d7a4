#include "krelo-cli/transport.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <type_traits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "krelo-core/lifecycle.h"
#include "krelo-core/local_service.h"
#include "krelo-core/platform/launchd.h"
#include "protocol/text.h"

extern char** environ;

namespace krelo::cli {

namespace {

constexpr int kRetries = 60;
constexpr auto kRetryWait = std::chrono::milliseconds(500);
constexpr int kLoadedChecks = 20;
constexpr auto kLoadedWait = std::chrono::milliseconds(100);
constexpr auto kSendTimeout = std::chrono::seconds(10);

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

bool set_timeout(int fd, int option, std::chrono::milliseconds d) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(d.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
    return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

std::variant<int, std::string> spawn_launchctl(const std::vector<std::string>& args) {
    const std::string program = platform::launchctl_path();
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::string(std::strerror(rc)) + " (os error " + std::to_string(rc) + ")";
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::string(std::strerror(errno)) + " (os error " + std::to_string(errno) + ")";
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -WTERMSIG(status) - 1000;  // below every exit code: a signal
}

std::string join(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) {
        if (!out.empty()) out += ' ';
        out += a;
    }
    return out;
}

protocol::Status run_launchctl(const std::vector<std::string>& args) {
    auto r = autostart_hooks().run_launchctl(args);
    if (auto* e = std::get_if<std::string>(&r))
        return std::unexpected(protocol::Error(*e).context("run launchctl " + join(args)));
    int code = std::get<int>(r);
    if (code == 0) return {};
    std::string status = code <= -1000 ? "signal: " + std::to_string(-(code + 1000)) : "exit status: " + std::to_string(code);
    return protocol::fail("launchctl " + join(args) + " failed with " + status);
}

bool launch_agent_is_loaded(const std::string& target) {
    auto r = autostart_hooks().run_launchctl({"print", target});
    return std::holds_alternative<int>(r) && std::get<int>(r) == 0;
}

}  // namespace

std::function<std::variant<int, std::string>(const std::vector<std::string>&)> default_launchctl_runner() {
    return spawn_launchctl;
}

AutostartHooks& autostart_hooks() {
    static AutostartHooks hooks{spawn_launchctl,
                                [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
                                std::nullopt};
    return hooks;
}

namespace {
template <class C, class... Ts>
constexpr bool is_any_of = (std::is_same_v<C, Ts> || ...);
}  // namespace

std::chrono::seconds receive_timeout_for(const LocalControlCommand& command) {
    using namespace std::chrono_literals;
    return std::visit(
        []<class C>(const C& c) -> std::chrono::seconds {
            using namespace cmd;
            // Verification, repair and setup steps can run agent tools for minutes.
            if constexpr (is_any_of<C, Setup, SetupAnswer, SetupAction, Repair, Verify>) return 600s;
            // Agent refreshes and everything that reaches the backend.
            else if constexpr (is_any_of<C, AgentStatusRefresh, AgentContext, AgentCosts, AgentSessions,
                                         AgentRecommendations, AgentProviderImpact, AuthStart, AuthComplete,
                                         AuthCompletePending, AuthReset, Account, Detect, TelemetryControl,
                                         RelayStart, DiagnosticsCollect>)
                return 120s;
            else if constexpr (std::is_same_v<C, Status>) return c.refresh_agent_status ? 120s : 10s;
            else return 10s;
        },
        command);
}

std::variant<LocalControlResponse, AttemptError> request_unix_socket(const std::string& socket_path,
                                                                      const LocalControlRequest& request) {
    const std::string shown = protocol::text::lossy_utf8(socket_path);
    auto before = [&](std::string what) { return AttemptError{what + " " + shown, AttemptStage::BeforeSend}; };
    Fd sock;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socket_path.empty() || socket_path.size() >= sizeof addr.sun_path) return before("connect socket");
    std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
    sock.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock.fd < 0) return before("connect socket");
    if (::connect(sock.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return before("connect socket");
    // The token goes only to a daemon of our own user.
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(sock.fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid())
        return before("connect socket");
    if (!set_timeout(sock.fd, SO_SNDTIMEO, kSendTimeout)) return before("set socket write timeout");
    const auto receive = autostart_hooks().receive_timeout.value_or(receive_timeout_for(request.command));
    if (!set_timeout(sock.fd, SO_RCVTIMEO, receive))
        return before("set socket read timeout");
    std::string buffer = protocol::write_local_control_request(request);
    std::size_t sent = 0;
    while (sent < buffer.size()) {
        ssize_t n = ::send(sock.fd, buffer.data() + sent, buffer.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return before("write socket request");
        sent += static_cast<std::size_t>(n);
    }
    if (::shutdown(sock.fd, SHUT_WR) != 0) return before("finish socket request");
    // A time-out from here on means the daemon may be acting on the request.
    auto after = [&](std::string what) { return AttemptError{what + " " + shown, AttemptStage::AfterSend}; };
    std::string reply;
    char chunk[8192];
    while (true) {
        ssize_t n = ::recv(sock.fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Only a silent daemon past the time-out may still be working on it.
            if (errno == EAGAIN || errno == EWOULDBLOCK) return after("read socket response");
            return before("read socket response");
        }
        if (n == 0) break;
        reply.append(chunk, static_cast<std::size_t>(n));
    }
    if (!protocol::text::is_valid_utf8(reply)) return before("read socket response");
    auto parsed = protocol::read_local_control_response(reply);
    if (!parsed) return before("parse socket response");
    return std::move(*parsed);
}

CliError daemon_unavailable_error(const std::string& text, const std::string& socket_path, bool attempted,
                                  std::optional<std::string> autostart_error) {
    const std::string shown = protocol::text::lossy_utf8(socket_path);
    CliError e{.code = CliErrorCode::DaemonUnavailable,
               .message = "krelo-service is unavailable at " + shown + ": " + text,
               .retryable = true,
               .details = {}};
    e.details.emplace("autostart_attempted", RedactedValue(attempted));
    if (autostart_error) e.details.emplace("autostart_error", RedactedValue(std::move(*autostart_error)));
    e.details.emplace("socket", RedactedValue(shown));
    return e;
}

protocol::Status kickstart_launch_agent() {
    const std::string domain = core::user_launchctl_domain();
    const std::string target = core::macos_launch_agent_target();
    KRELO_TRY_VOID(run_launchctl({"enable", target}));
    if (!launch_agent_is_loaded(target)) {
        if (const char* home = std::getenv("HOME"); home != nullptr) {
            const std::string plist = core::launch_agent_path(home).string();
            struct stat st{};
            if (::stat(plist.c_str(), &st) == 0) {
                auto boot = run_launchctl({"bootstrap", domain, plist});
                if (!boot) {
                    bool loaded = false;
                    for (int i = 0; i < kLoadedChecks && !loaded; ++i) {
                        loaded = launch_agent_is_loaded(target);
                        if (!loaded) autostart_hooks().sleep(kLoadedWait);
                    }
                    if (!loaded)
                        return std::unexpected(
                            std::move(boot.error()).context("bootstrap LaunchAgent " + plist + " into " + domain));
                }
            }
        }
    }
    return run_launchctl({"kickstart", "-k", target});
}

std::variant<LocalControlResponse, CliError> request_with_autostart(const Invocation& invocation,
                                                                    const LocalControlRequest& request) {
    auto first = request_unix_socket(invocation.socket_path, request);
    if (auto* reply = std::get_if<LocalControlResponse>(&first)) return std::move(*reply);
    const AttemptError failure = std::get<AttemptError>(first);
    // A request the daemon has already received is never restarted or sent again.
    if (!invocation.autostart_allowed || failure.stage == AttemptStage::AfterSend)
        return daemon_unavailable_error(failure.text, invocation.socket_path, false, std::nullopt);
    if (auto kick = kickstart_launch_agent(); !kick)
        return daemon_unavailable_error(failure.text, invocation.socket_path, true, kick.error().chain().front());
    LocalControlRequest retried = request;
    std::string last;
    for (int i = 0; i < kRetries; ++i) {
        autostart_hooks().sleep(kRetryWait);
        if (invocation.reread_token_after_autostart)
            if (auto token = client_control_token()) retried.token = std::move(*token);
        auto attempt = request_unix_socket(invocation.socket_path, retried);
        if (auto* reply = std::get_if<LocalControlResponse>(&attempt)) return std::move(*reply);
        last = std::get<AttemptError>(attempt).text;
    }
    return daemon_unavailable_error(failure.text, invocation.socket_path, true, last);
}

}  // namespace krelo::cli
