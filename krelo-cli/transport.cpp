/*
 * Sends one control request to the daemon over a Unix socket and, if that fails early enough,
 * starts the daemon and polls until it answers. request_with_autostart makes the first attempt
 * through request_unix_socket, and the AttemptStage of a failure decides what follows: AfterSend
 * ends the exchange at once, while BeforeSend permits a kickstart and further attempts when the
 * invocation allows autostart. The pause between attempts and an optional receive time-out come
 * from the shared autostart_hooks(). Failures reach the caller as a CliError built by
 * daemon_unavailable_error.
 */
#include "krelo-cli/transport.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <type_traits>

#include "krelo-core/local_service.h"
#include "protocol/text.h"

namespace krelo::cli {

namespace {

// The polling loop sleeps 60 times 500 ms, so a restarted daemon gets about 30 s to come up, plus
// the time the attempts themselves take.
constexpr int kRetries = 60;
constexpr auto kRetryWait = std::chrono::milliseconds(500);
constexpr auto kSendTimeout = std::chrono::seconds(10);

// Closes the socket on whichever return leaves request_unix_socket; -1 means nothing was opened
// yet, so an early refusal closes nothing.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// timeval wants seconds and microseconds apart: 1500 ms becomes tv_sec 1 and tv_usec 500000. Zero
// would switch the time-out off and let the call block without end.
bool set_timeout(int fd, int option, std::chrono::milliseconds d) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(d.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
    return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

}  // namespace

// One instance for the whole process, built on the first call and returned by reference, so a
// replaced hook applies to later requests too.
AutostartHooks& autostart_hooks() {
    static AutostartHooks hooks{[](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }, std::nullopt};
    return hooks;
}

namespace {
template <class C, class... Ts>
constexpr bool is_any_of = (std::is_same_v<C, Ts> || ...);
}  // namespace

// The command's type picks the branch at compile time; just Status also looks at a run-time flag.
// A command type that is in no list falls through to 10 s without a compile error, so a new slow
// command must be added to one.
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
    // The BeforeSend tag is what lets request_with_autostart restart the daemon and send the
    // request again, so choose between this and `after` by whether a repeat is acceptable.
    auto before = [&](std::string what) { return AttemptError{what + " " + shown, AttemptStage::BeforeSend}; };
    Fd sock;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must keep room for a closing NUL, which the zeroed addr supplies; a path exactly as
    // long as the array is therefore refused, not cut short.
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
        // send may take just part of the buffer, hence the offset. MSG_NOSIGNAL makes a closed
        // peer an error return; without it SIGPIPE would by default end the client.
        ssize_t n = ::send(sock.fd, buffer.data() + sent, buffer.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return before("write socket request");
        sent += static_cast<std::size_t>(n);
    }
    // Closes the sending half alone: the daemon sees the end of the request, while the reply can
    // still be read.
    if (::shutdown(sock.fd, SHUT_WR) != 0) return before("finish socket request");
    // A time-out from here on means the daemon may be acting on the request.
    auto after = [&](std::string what) { return AttemptError{what + " " + shown, AttemptStage::AfterSend}; };
    std::string reply;
    char chunk[8192];
    // The reply ends when the daemon closes its side, not at a given length. The time-out applies
    // to each recv, so arriving data starts the wait anew.
    while (true) {
        ssize_t n = ::recv(sock.fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Only a silent daemon past the time-out may still be working on it.
            if (errno == EAGAIN || errno == EWOULDBLOCK) return after("read socket response");
            return before("read socket response");
        }
        if (n == 0) break;
        // The daemon took the request and answered it: a restart would only
        // have it carry the request out again, for the same answer.
        if (reply.size() + static_cast<std::size_t>(n) > kMaxReplyBytes) return after("read socket response");
        // The size was tested first, so reply may reach kMaxReplyBytes but not pass it.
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

// The first failure's text stays the message of the returned error, even after many retries; what
// went wrong later is put in the autostart_error detail.
std::variant<LocalControlResponse, CliError> request_with_autostart(const Invocation& invocation,
                                                                    const LocalControlRequest& request) {
    auto first = request_unix_socket(invocation.socket_path, request);
    if (auto* reply = std::get_if<LocalControlResponse>(&first)) return std::move(*reply);
    const AttemptError failure = std::get<AttemptError>(first);
    // A request the daemon has already received is never restarted or sent again.
    if (!invocation.autostart_allowed || failure.stage == AttemptStage::AfterSend)
        return daemon_unavailable_error(failure.text, invocation.socket_path, false, std::nullopt);
    if (auto kick = core::kickstart_macos_launch_agent(autostart_hooks().sleep); !kick)
        return daemon_unavailable_error(failure.text, invocation.socket_path, true, kick.error().chain().front());
    // A copy, because the token may be replaced between attempts while the caller's request is
    // const.
    LocalControlRequest retried = request;
    std::string last;
    for (int i = 0; i < kRetries; ++i) {
        autostart_hooks().sleep(kRetryWait);
        // Read again in each round, so a token that changes while the daemon starts is picked up
        // by the next attempt; if none can be read, the previous one stays.
        if (invocation.reread_token_after_autostart)
            if (auto token = client_control_token()) retried.token = std::move(*token);
        auto attempt = request_unix_socket(invocation.socket_path, retried);
        if (auto* reply = std::get_if<LocalControlResponse>(&attempt)) return std::move(*reply);
        const AttemptError& retry = std::get<AttemptError>(attempt);
        // The restarted daemon took this request and may be acting on it.
        if (retry.stage == AttemptStage::AfterSend)
            return daemon_unavailable_error(failure.text, invocation.socket_path, true, retry.text);
        last = retry.text;
    }
    return daemon_unavailable_error(failure.text, invocation.socket_path, true, last);
}

}  // namespace krelo::cli
