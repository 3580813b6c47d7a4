/*
 * Obtains Codex quota windows and credit balances and converts them to the snapshot's types. It
 * starts a local codex app-server child, writes the requests to its input, and lets a reader
 * thread turn output lines into a bounded queue of JSON values, from which the calling thread
 * takes the matching answer before a deadline. If that exchange fails and an environment variable
 * permits it, the usage endpoint is asked over HTTP with the stored OAuth token. Each answer
 * format has its own key names, but both end in the same builders, so limits and states are judged
 * alike. Failures travel as short texts in std::expected.
 */
#include "krelo-service/collect/codex_usage.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "krelo-core/process_runner.h"
#include "krelo-service/collect/agent_command.h"
#include "krelo-service/collect/codex_credentials.h"
#include "krelo-service/collect/command_env.h"
#include "krelo-service/collect/json_fields.h"
#include "protocol/text.h"
#include "krelo-core/http_client.h"

namespace krelo::service {

namespace p = protocol;
using p::json::Value;

namespace {

// ---- windows and balances ----

struct WindowFields {
    // A percentage that may still exceed 100; window_from caps it.
    std::optional<std::uint64_t> used;
    std::optional<std::string> resets_at;
    // The length of the window, not the time left in it.
    std::optional<std::uint64_t> seconds;
};

// Needs at least one of the three fields, and a partial window is kept: a reset time alone gives a
// window of Unknown status. With used at 79 the result is Ok, at 80 (20 left) NearLimit, and at
// 130 Exhausted, shown as 100 used and 0 left.
std::optional<p::AgentQuotaWindow> window_from(std::string_view name, const WindowFields& f) {
    if (!f.used && !f.resets_at && !f.seconds) return std::nullopt;
    p::AgentQuotaWindow w;
    w.name = std::string(name);
    w.scope = p::AgentQuotaWindowScope::Account;
    w.freshness = p::AgentQuotaWindowFreshness::Fresh;
    w.window_seconds = f.seconds;
    w.resets_at = f.resets_at;
    if (f.used) {
        // Capped while still 64 bits wide: narrowing first would turn 256 into 0 and show a spent
        // window as unused.
        const auto used = static_cast<std::uint8_t>(std::min<std::uint64_t>(*f.used, 100));
        w.used_percent = used;
        w.left_percent = static_cast<std::uint8_t>(100 - used);
    }
    // The start is the reset time less the length, so both are needed: a reset at 12:00 with 18000
    // seconds started at 07:00.
    if (f.resets_at && f.seconds) w.started_at = rfc3339_minus_seconds(*f.resets_at, *f.seconds);
    // left_percent is set exactly when used is, so once this test has failed the branches below
    // may dereference it.
    if (!f.used)
        w.status = p::AgentQuotaWindowStatus::Unknown;
    else if (*f.used >= 100)
        w.status = p::AgentQuotaWindowStatus::Exhausted;
    else if (*w.left_percent <= 20)
        w.status = p::AgentQuotaWindowStatus::NearLimit;
    else
        w.status = p::AgentQuotaWindowStatus::Ok;
    return w;
}

// None when there is neither a balance nor an unlimited flag and has_credits is not true. A lone
// has_credits of false therefore produces no entry instead of an exhausted one.
std::optional<p::AgentCreditBalance> credits_from(const Value& credits, JsonKeys has_credits_keys) {
    const auto balance = json_u64(credits, {"balance", "remaining", "credits"});
    const auto unlimited = json_bool(credits, {"unlimited"});
    const auto has_credits = json_bool(credits, has_credits_keys);
    if (!balance && !unlimited && has_credits != true) return std::nullopt;
    p::AgentCreditBalance b;
    b.name = "credits";
    b.unit = p::AgentCreditBalanceUnit::Credits;
    b.freshness = p::AgentQuotaWindowFreshness::Fresh;
    b.remaining = balance;
    b.unlimited = unlimited;
    using S = p::AgentCreditBalanceStatus;
    // Compares with true because the optional may hold false, which a bare test would accept.
    // Unlimited outranks any balance; otherwise 0 is Exhausted, 1 to 5 Low and 6 or more Ok.
    if (unlimited == true)
        b.status = S::Unlimited;
    else if (balance)
        b.status = *balance == 0 ? S::Exhausted : *balance <= 5 ? S::Low : S::Ok;
    else
        b.status = has_credits == true ? S::Ok : S::Unknown;
    return b;
}

// Gives null for a value that is not an object, so lookups need no type check first. The pointer
// leads into v and lasts no longer than it.
const Value* member(const Value& v, std::string_view key) { return v.is_object() ? v.find(key) : nullptr; }

// The presence of one key is enough here; whether its value is usable is left to the builders.
bool qualifies(const Value* v) {
    return v != nullptr && v->is_object() &&
           (v->find("primary") != nullptr || v->find("secondary") != nullptr || v->find("credits") != nullptr);
}

}  // namespace

std::optional<p::AgentQuotaWindow> codex_app_server_quota_window(std::string_view name, const Value& window) {
    WindowFields f;
    f.used = json_u64(window, {"usedPercent", "used_percent"});
    f.resets_at = json_timestamp_rfc3339(window, {"resetsAt", "resets_at"});
    // Minutes become seconds, 300 giving 18000. A count too large to multiply is held at the
    // maximum, since unsigned overflow would wrap to a short window.
    if (auto minutes = json_u64(window, {"windowDurationMins", "window_duration_mins"}))
        f.seconds = *minutes > UINT64_MAX / 60 ? UINT64_MAX : *minutes * 60;
    return window_from(name, f);
}

// Same result as the app-server variant, but this format already gives the length in seconds, so
// nothing is converted.
std::optional<p::AgentQuotaWindow> codex_usage_quota_window(std::string_view name, const Value& window) {
    WindowFields f;
    f.used = json_u64(window, {"used_percent", "usedPercent"});
    f.resets_at = json_timestamp_rfc3339(window, {"reset_at", "resets_at", "resetAt"});
    f.seconds = json_u64(window, {"limit_window_seconds", "window_seconds"});
    return window_from(name, f);
}

// Prefers the "codex" entry of the map by limit id, then the single rateLimits object, then the
// first entry that qualifies. A non-null result is an object inside the argument, so callers may
// call find on it directly but must keep the argument alive.
const Value* codex_app_server_rate_limit_snapshot(const Value& result) {
    const Value* by_id = member(result, "rateLimitsByLimitId");
    if (const Value* codex = by_id != nullptr ? member(*by_id, "codex") : nullptr; qualifies(codex)) return codex;
    if (const Value* limits = member(result, "rateLimits"); qualifies(limits)) return limits;
    if (by_id != nullptr && by_id->is_object())
        for (const auto& [key, entry] : by_id->as_object())  // members are in ascending key order
            if (qualifies(&entry)) return &entry;
    return nullptr;
}

CodexUsage codex_usage_from_app_server_result(const Value& result) {
    CodexUsage usage;
    if (const Value* limits = codex_app_server_rate_limit_snapshot(result)) {
        // The names follow the position in the answer, not the reported length: primary is
        // "session" and secondary "weekly". An unusable window is left out without affecting the
        // other.
        for (auto [key, name] : {std::pair{"primary", "session"}, std::pair{"secondary", "weekly"}})
            if (const Value* w = limits->find(key))
                if (auto window = codex_app_server_quota_window(name, *w)) usage.windows.push_back(std::move(*window));
        if (const Value* credits = limits->find("credits"))
            if (auto b = credits_from(*credits, {"hasCredits", "has_credits"})) usage.balances.push_back(std::move(*b));
    }
    // Read from the result itself, not from the chosen limits, so the reset count is reported even
    // when no limits qualify. A count of 0 still gives an entry, marked Exhausted.
    if (const Value* resets = member(result, "rateLimitResetCredits"))
        if (auto count = json_u64(*resets, {"availableCount", "available_count"})) {
            p::AgentCreditBalance b;
            b.name = "reset_bank";
            b.unit = p::AgentCreditBalanceUnit::Resets;
            b.freshness = p::AgentQuotaWindowFreshness::Fresh;
            b.remaining = *count;
            b.unlimited = false;
            b.status = *count == 0 ? p::AgentCreditBalanceStatus::Exhausted : p::AgentCreditBalanceStatus::Ok;
            usage.balances.push_back(std::move(b));
        }
    return usage;
}

// Missing members are not an error: a body with none of them gives an empty CodexUsage, and the
// caller decides how to show that.
CodexUsage codex_usage_from_legacy_body(const Value& body) {
    CodexUsage usage;
    const Value* rate_limit = member(body, "rate_limit");
    if (rate_limit != nullptr)
        for (auto [key, name] : {std::pair{"primary_window", "session"}, std::pair{"secondary_window", "weekly"}})
            if (const Value* w = member(*rate_limit, key))
                if (auto window = codex_usage_quota_window(name, *w)) usage.windows.push_back(std::move(*window));
    const Value* credits = rate_limit != nullptr ? member(*rate_limit, "credits") : nullptr;
    // The outer credits are used only when the nested member is absent. A nested one that yields
    // no balance is not replaced.
    if (credits == nullptr) credits = member(body, "credits");
    if (credits != nullptr)
        if (auto b = credits_from(*credits, {"has_credits", "hasCredits"})) usage.balances.push_back(std::move(*b));
    return usage;
}

// ---- the app-server exchange ----

namespace {

// Must equal the id of the rate-limit request in kCodexAppServerMessages; with any other value the
// answer would be skipped and the call would fail.
constexpr std::string_view kRateLimitRequestId = "krelo_rate_limits";
// Lines longer than this are dropped whole: one runaway line must not grow
// without bound while the answer is awaited.
constexpr std::size_t kMaxLineBytes = 1024 * 1024;
// Parsed lines waiting for the caller; the reader waits while it is full.
constexpr std::size_t kMaxQueuedValues = 64;

// The reader thread's output: parsed JSON lines, and whether it has ended.
class LineChannel {
public:
    // False once the receiver has gone.
    bool send(Value v) {
        std::unique_lock lock(m_);
        // Waiting here holds the reader back while the caller is behind. The stopped_ part lets a
        // reader blocked on a full queue leave at shutdown; without it the join would hang.
        room_.wait(lock, [&] { return stopped_ || queue_.size() < kMaxQueuedValues; });
        if (stopped_) return false;
        queue_.push_back(std::move(v));
        ready_.notify_one();
        return true;
    }
    // Called by the reader when it will send no more. Values already queued can still be received.
    void close() {
        std::lock_guard lock(m_);
        closed_ = true;
        ready_.notify_one();
    }
    // Called by the receiving side, which wants nothing further; later sends are refused even if
    // there is room.
    void stop() {
        std::lock_guard lock(m_);
        stopped_ = true;
        room_.notify_all();
    }
    bool stopped() {
        std::lock_guard lock(m_);
        return stopped_;
    }
    enum class Got { Value, Timeout, Closed };
    Got receive(std::chrono::milliseconds wait, Value& out) {
        std::unique_lock lock(m_);
        ready_.wait_for(lock, wait, [&] { return !queue_.empty() || closed_; });
        // Looked at before closed_, so an answer sent just before the child ended is still
        // delivered. Closed is reported only once the queue is empty.
        if (!queue_.empty()) {
            out = std::move(queue_.front());
            queue_.pop_front();
            room_.notify_one();
            return Got::Value;
        }
        return closed_ ? Got::Closed : Got::Timeout;
    }

private:
    std::mutex m_;
    std::condition_variable ready_, room_;
    std::deque<Value> queue_;
    bool closed_ = false;
    bool stopped_ = false;
};

// Reads the child's output line by line until its end, a read error, a line
// that is not UTF-8, or the caller's wake-up; sends each JSON line. A last
// line without a line feed still counts: a child may write its answer and
// exit.
void read_json_lines(int fd, int wake_fd, LineChannel& channel) {
    // Kept across reads, since one line may arrive in several pieces.
    std::string line;
    bool dropping = false;  // inside a line that outgrew kMaxLineBytes
    char buf[8192];
    // Ends the current line; false means that reading must stop. The end of an oversized line only
    // clears the dropping state, so the next line is read normally.
    auto finish_line = [&]() -> bool {
        if (dropping) {
            dropping = false;
            line.clear();
            return true;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Checked on the whole line, because a read may end in the middle of a multi-byte
        // character.
        if (!p::text::is_valid_utf8(line)) return false;
        auto trimmed = p::text::trim(line);
        if (!trimmed.empty())
            if (auto v = parse_agent_json(trimmed))
                if (!channel.send(std::move(*v))) return false;
        line.clear();
        return true;
    };
    for (bool going = true; going && !channel.stopped();) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        // Waits without a limit. The deadline is the caller's, which ends this wait through
        // wake_fd.
        int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Takes precedence over output that is ready: once the caller is leaving, nobody would
        // receive it.
        if (fds[1].revents != 0) break;
        // Reached for any event on fd, including a hang-up or an error, which read then reports as
        // the end or a failure.
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        if (n == 0) {
            // Handles the last line without a line feed. The return value does not matter, as the
            // loop ends either way.
            if (!line.empty() || dropping) finish_line();
            break;
        }
        std::string_view chunk(buf, static_cast<std::size_t>(n));
        while (going && !chunk.empty()) {
            auto nl = chunk.find('\n');
            std::string_view piece = chunk.substr(0, nl);
            if (!dropping) {
                // Tested before appending, so line never exceeds the bound: with 1048000 bytes
                // held, a piece of 8192 would pass 1048576, and the line is dropped up to its line
                // feed.
                if (line.size() + piece.size() > kMaxLineBytes) {
                    dropping = true;
                    line.clear();
                } else {
                    line.append(piece);
                }
            }
            // The line is not complete yet; what was gathered waits for the next read.
            if (nl == std::string_view::npos) break;
            chunk.remove_prefix(nl + 1);
            going = finish_line();
        }
    }
    ::close(fd);
    // Every way out of the loop comes here. Without it the caller would wait for the full timeout
    // after the child had ended.
    channel.close();
}

// Expects an object, as the caller has checked. Neither text repeats what the child put in its
// error.
std::string_view app_server_failure(const Value& answer) {
    if (answer.find("error") != nullptr) return "Codex app-server rate-limit read failed.";
    return "Codex app-server rate-limit read returned no result.";
}

}  // namespace

// Starts a fresh child for each call and blocks until the answer, a failure or the timeout. The
// returned value is the answer's "result" member alone.
std::expected<Value, std::string> call_codex_app_server_rate_limits() {
    auto fail = [](std::string_view text) { return std::unexpected(std::string(text)); };
    auto codex = executable_path("codex");
    if (!codex) return fail("Codex CLI was not found for app-server rate-limit collection.");
    auto started = core::PipedChild::start({codex->string(), "app-server", "--stdio"}, {child_path_entry()},
                                           core::ProgramCheck::Trusted);
    if (!started) return fail("Codex app-server could not be started.");
    core::PipedChild& child = *started;
    if (child.stdout_fd() < 0) return fail("Codex app-server stdout was unavailable.");

    int wake[2] = {-1, -1};
    // Close-on-exec keeps programs started meanwhile by other threads from inheriting the pipe.
    if (::pipe2(wake, O_CLOEXEC) != 0) return fail("Codex app-server could not be started.");
    // Declared, like the thread, before the Shutdown guard and so destroyed after it: the reader
    // has been joined by the time the channel goes.
    LineChannel channel;
    std::thread reader;
    // From here the descriptor no longer belongs to the child object. The reader closes it when it
    // ends, or the handler below does if the thread cannot start.
    const int out_fd = child.release_stdout();
    try {
        reader = std::thread(read_json_lines, out_fd, wake[0], std::ref(channel));
    } catch (const std::system_error&) {
        ::close(out_fd);
        ::close(wake[0]);
        ::close(wake[1]);
        return fail("Codex app-server could not be started.");
    }
    // Every way out below ends the child and the reader before returning.
    struct Shutdown {
        core::PipedChild& child;
        LineChannel& channel;
        std::thread& reader;
        int wake_read, wake_write;
        // The order matters. The child is ended first; stop() then frees a reader waiting on a
        // full queue, and the byte frees one waiting in poll. Only then can join return, and the
        // pipe ends are closed last because the reader polls one of them.
        ~Shutdown() {
            child.close_stdin();
            child.kill_and_wait();
            channel.stop();
            char one = 1;
            while (::write(wake_write, &one, 1) < 0 && errno == EINTR) {
            }
            reader.join();
            ::close(wake_read);
            ::close(wake_write);
        }
    } shutdown{child, channel, reader, wake[0], wake[1]};

    if (child.stdin_fd() < 0) return fail("Codex app-server stdin was unavailable.");
    // The line feed after each message marks its end, so a message must not contain one itself.
    for (std::string_view message : kCodexAppServerMessages) {
        if (!child.write_stdin(message)) return fail("Codex app-server request serialization failed.");
        if (!child.write_stdin("\n")) return fail("Codex app-server request write failed.");
    }
    // Standard input stays open until the answer or the bound: the app-server
    // ends at the end of its input, before it has answered.

    using clock = std::chrono::steady_clock;
    // A steady clock, so that a change of the system time neither shortens nor extends the wait.
    const auto start = clock::now();
    for (;;) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start);
        if (elapsed >= kCodexAppServerTimeout) return fail("Codex app-server rate-limit read timed out.");
        Value v;
        // Waits for a slice or for what is left, whichever is shorter. With a slice of 100 ms and
        // 30 ms left, say, it waits 30 and does not overrun the bound.
        switch (channel.receive(std::min(kCodexAppServerSlice, kCodexAppServerTimeout - elapsed), v)) {
        case LineChannel::Got::Timeout: continue;
        case LineChannel::Got::Closed: return fail("Codex app-server ended before answering the rate-limit read.");
        case LineChannel::Got::Value: break;
        }
        const Value* id = v.is_object() ? v.find("id") : nullptr;
        // Passes over notifications and answers to the other messages. The id must be a string, so
        // a numeric id never matches.
        if (id == nullptr || !id->is_string() || id->as_string() != kRateLimitRequestId) continue;
        // An answer with an "error" member fails even if it also has a result.
        if (v.find("error") == nullptr)
            if (Value* result = v.find("result")) return std::move(*result);
        return fail(app_server_failure(v));
    }
}

// ---- the legacy fallback ----

namespace {

// Guards the pointer in endpoint_slot, not the requests made through it.
std::mutex& endpoint_mutex() {
    static std::mutex m;
    return m;
}
// None stands for a failed transfer or an incomplete body. An HTTP error status is still a reply,
// which legacy_oauth_usage judges.
class HttpCodexUsageEndpoint final : public CodexUsageEndpoint {
public:
    std::optional<CodexUsageReply> get(const CodexUsageRequest& request) override {
        core::HttpRequest http;
        http.url = request.url;
        for (const auto& [name, value] : request.headers) http.headers.push_back({name, value});
        http.timeouts.connect = request.timeout;
        http.timeouts.read = request.timeout;
        http.timeouts.total = request.timeout;
        http.max_body_bytes = 4 * 1024 * 1024;
        // The bearer token is in the headers: no failure text is kept.
        auto answer = core::http_send(http);
        if (!answer || answer->body_error) return std::nullopt;
        return CodexUsageReply{answer->status, std::move(answer->body)};
    }
};

// The first use installs the HTTP endpoint. Call this only with endpoint_mutex held, and copy the
// pointer before letting go.
std::shared_ptr<CodexUsageEndpoint>& endpoint_slot() {
    static std::shared_ptr<CodexUsageEndpoint> e = http_codex_usage_endpoint();
    return e;
}

std::expected<CodexUsage, std::string> legacy_oauth_usage() {
    auto fail = [](std::string text) { return std::unexpected(std::move(text)); };
    auto credentials = read_codex_auth_credentials();
    if (!credentials) return fail("Codex OAuth credentials were not found.");
    if (!credentials->access_token) return fail("Codex OAuth access token was not available.");
    CodexUsageRequest request;
    request.url = std::string(kCodexWebBackendOrigin) + std::string(kCodexUsagePath);
    request.headers = {{"Accept", "application/json"}, {"Authorization", "Bearer " + *credentials->access_token}};
    // Sent only when the file names an account.
    if (credentials->account_id) request.headers.emplace_back("ChatGPT-Account-Id", *credentials->account_id);
    std::shared_ptr<CodexUsageEndpoint> endpoint;
    {
        // Only the copy is made under the lock. The request itself runs outside it, so a slow
        // server does not block set_codex_usage_endpoint, and the copy keeps a replaced endpoint
        // alive until the request is done.
        std::lock_guard lock(endpoint_mutex());
        endpoint = endpoint_slot();
    }
    std::optional<CodexUsageReply> reply;
    if (endpoint) reply = endpoint->get(request);
    if (!reply) return fail("Codex usage endpoint was unreachable.");
    // Must come before the general test, which would otherwise report a refused login as a mere
    // status number.
    if (reply->status == 401 || reply->status == 403) return fail("Codex usage endpoint rejected the local OAuth session.");
    if (reply->status >= 400) return fail("Codex usage endpoint returned HTTP " + std::to_string(reply->status) + ".");
    auto body = parse_agent_json(reply->body);
    if (!body) return fail("Codex usage endpoint returned an unreadable response.");
    return codex_usage_from_legacy_body(*body);
}

}  // namespace

std::shared_ptr<CodexUsageEndpoint> http_codex_usage_endpoint() { return std::make_shared<HttpCodexUsageEndpoint>(); }

// Affects later requests; one in progress keeps the endpoint it copied. A null pointer makes the
// fallback report the endpoint as unreachable.
void set_codex_usage_endpoint(std::shared_ptr<CodexUsageEndpoint> endpoint) {
    std::lock_guard lock(endpoint_mutex());
    endpoint_slot() = std::move(endpoint);
}

// Off unless the variable holds one of these exact spellings, apart from surrounding white space:
// " 1 " turns it on, while "True" and "on" do not.
bool codex_legacy_oauth_usage_enabled() {
    const char* raw = std::getenv("KRELO_CODEX_LEGACY_OAUTH_USAGE");
    if (raw == nullptr || !p::text::is_valid_utf8(raw)) return false;
    const auto v = p::text::trim(raw);
    return v == "1" || v == "true" || v == "TRUE" || v == "yes" || v == "YES";
}

std::expected<CodexUsage, std::string> collect_codex_usage() {
    auto result = call_codex_app_server_rate_limits();
    // Any result from the app-server is final, even one without windows or balances; the fallback
    // is for a failed exchange only.
    if (result) return codex_usage_from_app_server_result(*result);
    if (!codex_legacy_oauth_usage_enabled()) return std::unexpected(std::move(result).error());
    auto fallback = legacy_oauth_usage();
    if (fallback) return fallback;
    // Names both causes, the app-server's first, so that the fallback's failure does not hide why
    // it was tried.
    return std::unexpected(result.error() + " Legacy OAuth usage fallback failed: " + fallback.error());
}

}  // namespace krelo::service
