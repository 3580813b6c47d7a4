/*
 * Drives the setup conversation with the daemon until it finishes, fails, times out or is left to
 * the user. run_setup() loops over single steps of a Conversation: setup_step() asks the daemon to
 * set up, and if that needs a sign-in, start_claim() shows the user a URL and code and
 * await_approval() polls until they are approved, after which setup_step() takes over again. A
 * claim code given on the command line takes its own path through complete_claimed_code(). A step
 * returns an exit status to end the run, or nothing for another turn. Clock, sleep and browser
 * come from setup_hooks().
 */
#include "krelo-cli/setup.h"

#include <thread>

#include "krelo-cli/output.h"
#include "krelo-cli/transport.h"
#include "krelo-core/platform/url_opener.h"
#include "protocol/text.h"

namespace krelo::cli {

namespace {

using namespace std::chrono_literals;

// Returns nothing when the browser counts as opened, otherwise the text that start_claim() shows
// as the reason.
std::optional<std::string> open_in_browser(const std::string& url, OutputMode mode) {
    // The platform's opener from the tool table; argv only, never a shell.
    // One still running when the wait ends is most likely showing the
    // browser it started: the claim counts as opened (the "Open:" line gives
    // the URL all the same) and the browser is left running.
    core::ProcessOptions options;
    options.stdin_mode = core::Stdin::Inherit;
    // In the JSON modes standard output must hold JSON alone, so whatever the opener prints is
    // sent to standard error.
    options.stdout_mode = mode == OutputMode::Human ? core::Output::Inherit : core::Output::ToStderr;
    options.stderr_mode = core::Output::Inherit;
    auto run = platform::run_url_opener(url, options);
    if (!run) return run.error().message();
    if (platform::url_opener_opened(*run)) return std::nullopt;
    return platform::url_opener_failure(*run);
}

// Only the haystack is lowered, so a needle with a capital letter would not match: phrases must be
// written in lower case.
bool contains_lower(std::string_view haystack, std::string_view needle) {
    return protocol::text::ascii_lower(haystack).find(needle) != std::string::npos;
}

// Searches the text values under all keys, and skips details of other types.
bool any_detail_contains(const CliError& e, std::initializer_list<std::string_view> phrases) {
    for (const auto& [k, v] : e.details) {
        const auto* text = std::get_if<std::string>(&v.value);
        if (text == nullptr) continue;
        for (auto p : phrases)
            if (contains_lower(*text, p)) return true;
    }
    return false;
}

// Null means either that the detail is absent or that it is not text. The pointer leads into e and
// must not outlive it.
const std::string* detail_text(const CliError& e, const std::string& name) {
    auto it = e.details.find(name);
    return it == e.details.end() ? nullptr : std::get_if<std::string>(&it->second.value);
}

// Decides whether a rejection means that the setup run is gone, in which case setup_step() may
// start a new claim instead of failing. It looks for a refusal from a setup-run endpoint first,
// then for known phrases in the body excerpt, then in the message.
bool stale_setup_run(const CliError& e) {
    const std::string* endpoint = detail_text(e, "endpoint");
    auto status = e.details.find("status");
    if (endpoint != nullptr && status != e.details.end()) {
        std::string lower = protocol::text::ascii_lower(*endpoint);
        const auto* s = std::get_if<std::int64_t>(&status->second.value);
        // The status must be a stored integer, and both path parts must be present: 404 from
        // "/api/v1/setup-runs/42/local-client/x" matches, while 500 from the same path goes on to
        // the phrase tests below.
        bool matched_status = s != nullptr && (*s == 401 || *s == 403 || *s == 404 || *s == 410);
        if (lower.find("/api/v1/setup-runs/") != std::string::npos &&
            lower.find("/local-client/") != std::string::npos && matched_status)
            return true;
    }
    if (const std::string* body = detail_text(e, "body_excerpt")) {
        for (std::string_view p :
             {"attach an active setup run", "setup run companion token expired", "setup_run_companion_token_expired",
              "setup run expired", "setup_run_expired", "setup run cancelled", "setup_run_cancelled",
              "setup run missing", "setup run not found"})
            if (contains_lower(*body, p)) return true;
    }
    return contains_lower(e.message, "attach an active setup run");
}

json::Value null_or(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(); }

}  // namespace

// The hooks are shared and can be replaced through the reference, which lets the waiting loop run
// against a fake clock without real sleeps or a browser.
SetupHooks& setup_hooks() {
    static SetupHooks hooks{[] { return std::chrono::steady_clock::now(); },
                            [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }, open_in_browser};
    return hooks;
}

// Decides whether start_claim() may hand a claim URL to the browser: https with any host, or plain
// http to this machine only. The scheme and host are compared exactly as written, so "HTTPS" is
// refused.
bool claim_url_allowed(std::string_view url) {
    auto sep = url.find("://");
    if (sep == std::string_view::npos) return false;
    std::string_view scheme = url.substr(0, sep);
    std::string_view rest = url.substr(sep + 3);
    // The authority ends at the first slash, question mark or hash, or at the end of the text. An
    // "@" in it is refused because the text before it is user information that can look like the
    // host. Cutting at the colon drops the port: "localhost:8080" gives "localhost".
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) return false;
    std::string_view host = authority.substr(0, authority.find(':'));
    if (scheme == "https") return !host.empty();
    if (scheme == "http") return host == "localhost" || host == "127.0.0.1";
    return false;
}

// Tells a claim that is merely not approved yet from a real failure; callers answer it by sleeping
// and trying again.
bool pending_browser_claim_error(const CliError& error) {
    return any_detail_contains(error, {"setup claim session is pending", "setup claim is pending"});
}

// Maps a setup payload to the exit status: 0 done, 60 more to do, 61 timed out, 70 failed.
// setup_step() also uses 60 as its sign to keep polling, so a new waiting status must be
// recognised here or the run ends early with 0.
std::uint32_t setup_payload_exit_code(const json::Value& payload) {
    const json::Value* s = payload.is_object() ? payload.find("status") : nullptr;
    if (s == nullptr || !s->is_string()) return 0;
    const std::string& status = s->as_string();
    for (auto w : {"failed", "canceled", "cancelled"})
        if (status == w) return 70;
    // Finished statuses are tested before the next steps, so "completed" with a next_action still
    // gives 0.
    for (auto w : {"success", "succeeded", "complete", "completed"})
        if (status == w) return 0;
    if (status == "timeout" || status == "timed_out") return 61;
    // A question or action that is not null makes an otherwise unknown status count as 60; without
    // either, an unknown status gives 0.
    if (const json::Value* q = payload.find("next_question"); q && !q->is_null()) return 60;
    if (const json::Value* a = payload.find("next_action"); a && !a->is_null()) return 60;
    for (auto w : {"pending", "running", "waiting", "needs_action", "action_required", "waiting_for_user",
                   "waiting_for_browser", "waiting_for_approval", "waiting_for_companion"})
        if (status == w) return 60;
    return 0;
}

// Builds in the client a payload of the kind a setup reply has, for when the run stops at the
// browser claim. Its status gives exit status 60. The claim's nonce is left out of it.
json::Value setup_waiting_for_browser_payload(const BrowserClaimState& claim, bool wait, std::uint64_t timeout) {
    json::Value next = json::Value::object();
    next.push("claim_code", json::Value(claim.claim_code));
    next.push("claim_url", json::Value(claim.claim_url));
    next.push("type", json::Value("browser_claim"));
    json::Value w = json::Value::object();
    w.push("enabled", json::Value(wait));
    w.push("timeout_seconds", json::Value(timeout));
    json::Value p = json::Value::object();
    p.push("actions", json::Value::array());
    p.push("browser_open_error", null_or(claim.browser_open_error));
    p.push("browser_opened", json::Value(claim.browser_opened));
    p.push("claim_code", json::Value(claim.claim_code));
    p.push("claim_code_provided", json::Value(false));
    p.push("claim_url", json::Value(claim.claim_url));
    p.push("detected_sources", json::Value::array());
    p.push("expires_at", null_or(claim.expires_at));
    p.push("next_action", std::move(next));
    p.push("next_question", json::Value());
    p.push("setup_run_id", json::Value());
    p.push("source_count", json::Value(0));
    p.push("status", json::Value("waiting_for_browser"));
    p.push("wait", std::move(w));
    return p;
}

std::uint32_t print_setup_payload(std::string request_id, json::Value payload, OutputMode mode) {
    // The status is taken before printing because the Watch branch moves the payload away.
    const std::uint32_t status = setup_payload_exit_code(payload);
    auto& out = *streams().out;
    switch (mode) {
        case OutputMode::Human: out << human_summary(payload) << '\n'; break;
        case OutputMode::Json: out << pretty_json(payload) << '\n'; break;
        case OutputMode::Watch:
            out << compact_json(final_payload_event(request_id, status, std::move(payload))) << '\n';
            break;
    }
    out.flush();
    return status;
}

namespace {

// The state of one setup run, carried from turn to turn. It refers to the invocation and arguments
// held by run_setup(), so it must not outlive that call.
struct Conversation {
    Invocation& inv;
    SetupArgs& args;
    // Set once by start_claim() and kept after approval: its presence stops a second claim from
    // being started and lets a timeout still report the URL and code.
    std::optional<BrowserClaimState> claim;
    // The latest ok setup reply that was worth reporting; time_out() prefers it to a payload made
    // up from the claim.
    std::optional<json::Value> last_payload;
    // Once set, later setup requests go without the code, which has already been redeemed.
    bool claim_code_used = false;
    bool approved = false;

    std::ostream& out() { return *streams().out; }
    bool human() const { return inv.output == OutputMode::Human; }

    // Exactly one of payload and error is set, so callers test error and may then use the other.
    // transport is true only when no reply came, and reply_id is then the id of the request
    // itself.
    struct Outcome {
        std::optional<json::Value> payload;  // an ok reply
        std::optional<CliError> error;       // an error reply or a transport failure
        bool transport = false;
        std::string reply_id;
    };

    Outcome send(LocalControlCommand command) {
        LocalControlRequest request = request_like(inv, std::move(command));
        print_progress(request, inv.output);
        auto r = request_with_autostart(inv, request);
        if (auto* e = std::get_if<CliError>(&r)) return {std::nullopt, std::move(*e), true, request.request_id};
        auto& reply = std::get<LocalControlResponse>(r);
        // A missing payload becomes JSON null rather than an empty optional, which keeps it valid
        // to dereference payload whenever there is no error.
        if (reply.ok) return {reply.payload ? std::move(*reply.payload) : json::Value(), std::nullopt, false, reply.request_id};
        return {std::nullopt, reply.error ? std::move(*reply.error) : missing_daemon_error(), false, reply.request_id};
    }

    std::uint32_t fail(CliError e, std::string_view request_id) { return print_error(std::move(e), inv.output, request_id); }

    void approval_received() {
        if (human()) out() << "Browser approval received. Continuing setup.\n" << std::flush;
    }

    // Ends the run with the best picture of where it stopped: the last setup reply, else the open
    // claim, else an empty skeleton with the same main keys. The status is then set to
    // "timed_out", which print_setup_payload() turns into 61.
    std::uint32_t time_out() {
        json::Value p;
        if (last_payload) {
            p = *last_payload;
        } else if (claim) {
            p = setup_waiting_for_browser_payload(*claim, true, args.timeout);
        } else {
            p = json::Value::object();
            p.push("actions", json::Value::array());
            p.push("claim_code_provided", json::Value(false));
            p.push("detected_sources", json::Value::array());
            p.push("next_action", json::Value());
            p.push("next_question", json::Value());
            p.push("setup_run_id", json::Value());
            p.push("source_count", json::Value(0));
        }
        p.set("status", json::Value("timed_out"));
        p.set("timeout_seconds", json::Value(args.timeout));
        // Added whatever the base was, because a setup reply saved after approval need not mention
        // the claim.
        if (claim) {
            p.set("claim_code", json::Value(claim->claim_code));
            p.set("claim_url", json::Value(claim->claim_url));
            p.set("browser_opened", json::Value(claim->browser_opened));
            p.set("browser_open_error", null_or(claim->browser_open_error));
        }
        return print_setup_payload(inv.request.request_id, std::move(p), inv.output);
    }

    // Returns a status to end with, or nothing to go on.
    std::optional<std::uint32_t> start_claim(const std::string& setup_reply_id) {
        // The claim is built in the local c and stored only at the end, so a failure or a
        // --no-wait run leaves the conversation without one.
        auto r = send(cmd::AuthStart{});
        if (r.error) return fail(std::move(*r.error), setup_reply_id);
        BrowserClaimState c;
        for (auto [key, target] : {std::pair{"claim_code", &c.claim_code}, std::pair{"claim_url", &c.claim_url},
                                   std::pair{"nonce", &c.nonce}}) {
            // The object test covers a null payload. All three texts are required, so once the
            // loop is done the payload is known to be an object and the optional expires_at can be
            // looked up directly.
            const json::Value* v = r.payload->is_object() ? r.payload->find(key) : nullptr;
            if (v == nullptr || !v->is_string())
                return fail(CliError{.code = CliErrorCode::Internal,
                                     .message = std::string("auth_start response missing ") + key,
                                     .retryable = true, .details = {}},
                            setup_reply_id);
            *target = v->as_string();
        }
        if (const json::Value* e = r.payload->find("expires_at"); e && e->is_string()) c.expires_at = e->as_string();
        // This leaves three states for the messages below: opened, not opened with a reason, and,
        // under no_browser, not opened with no reason. None of them ends the run, since the user
        // can still open the URL by hand.
        if (!args.no_browser) {
            if (!claim_url_allowed(c.claim_url)) {
                // The URL goes into a message for the terminal, so its control characters are
                // removed first.
                c.browser_open_error = "refused to open untrusted claim URL (" + printable_text(c.claim_url) +
                                       "); open it manually if you trust it";
            } else if (auto err = setup_hooks().open_url(c.claim_url, inv.output)) {
                c.browser_open_error = *err;
            } else {
                c.browser_opened = true;
            }
        }
        // Json mode prints nothing at this point, because its output must remain a single
        // document, printed when the run ends. In Watch mode this event is how the reader learns
        // the URL and code before approval.
        if (human()) {
            if (c.browser_opened) out() << "Opened Krelo in your browser.\n";
            else if (!c.browser_open_error) out() << "Browser auto-open skipped.\n";
            else out() << "Could not open the browser automatically: " << printable_text(*c.browser_open_error) << '\n';
            out() << "Open: " << printable_text(c.claim_url) << '\n';
            out() << "Code: " << printable_text(c.claim_code) << '\n';
            if (!args.no_wait) out() << "Waiting for browser approval.\n";
            out().flush();
        } else if (inv.output == OutputMode::Watch) {
            json::Value w = json::Value::object();
            w.push("enabled", json::Value(!args.no_wait));
            w.push("timeout_seconds", json::Value(args.timeout));
            json::Value e = json::Value::object();
            e.push("browser_open_error", null_or(c.browser_open_error));
            e.push("browser_opened", json::Value(c.browser_opened));
            e.push("claim_code", json::Value(c.claim_code));
            e.push("claim_url", json::Value(c.claim_url));
            e.push("command", json::Value("setup"));
            e.push("event", json::Value("progress"));
            e.push("expires_at", null_or(c.expires_at));
            e.push("protocol_version", json::Value(unsigned{kProtocolVersion}));
            e.push("request_id", json::Value(inv.request.request_id));
            e.push("stage", json::Value("browser_claim_started"));
            e.push("wait", std::move(w));
            out() << compact_json(e) << '\n' << std::flush;
        }
        if (args.no_wait)
            return print_setup_payload(inv.request.request_id, setup_waiting_for_browser_payload(c, false, args.timeout),
                                       inv.output);
        // With the claim stored and approved still false, the next turn of run_setup() goes to
        // await_approval().
        claim = std::move(c);
        return std::nullopt;
    }

    // Makes one attempt to complete the claim. If it is still pending, the method sleeps two
    // seconds and returns nothing, so run_setup() checks the timeout before the next attempt.
    std::optional<std::uint32_t> await_approval() {
        auto r = send(cmd::AuthComplete{claim->claim_code, claim->nonce});
        if (r.error && !r.transport && pending_browser_claim_error(*r.error)) {
            setup_hooks().sleep(2000ms);
            return std::nullopt;
        }
        // A reply that no claim is pending is also taken as the end of the waiting, and the next
        // setup_step() shows whether setup can go on. The transport test keeps a connection
        // failure from being read this way, whatever its text.
        if (!r.error || (!r.transport && contains_lower(r.error->message, "no pending krelo sign-in claim"))) {
            approved = true;
            approval_received();
            return std::nullopt;
        }
        return fail(std::move(*r.error), inv.request.request_id);
    }

    // Redeems the code from the command line. While it is pending, claim_code_used stays false, so
    // the next turn sends the setup request with the code again and comes back here only if the
    // daemon still says the code is claimed.
    std::optional<std::uint32_t> complete_claimed_code(const std::string& setup_reply_id) {
        auto r = send(cmd::AuthCompletePending{*args.claim_code});
        if (!r.error) {
            claim_code_used = true;
            approval_received();
            return std::nullopt;
        }
        if (!r.transport && pending_browser_claim_error(*r.error)) {
            setup_hooks().sleep(2000ms);
            return std::nullopt;
        }
        return fail(std::move(*r.error), setup_reply_id);
    }

    std::optional<std::uint32_t> setup_step() {
        cmd::Setup c{{}, claim_code_used ? std::nullopt : args.claim_code, args.setup_run_id, args.api_base_url};
        auto r = send(c);
        if (r.transport) return fail(std::move(*r.error), r.reply_id);
        if (!r.error) {
            std::uint32_t status = setup_payload_exit_code(*r.payload);
            // A copy is kept for time_out(), since the payload may be moved into the printer on
            // the next line.
            last_payload = *r.payload;
            // Only 60 leads to another poll. Any other status is final, and --no-wait makes the
            // first ok reply final even at 60.
            if (args.no_wait || status != 60) return print_setup_payload(r.reply_id, std::move(*r.payload), inv.output);
            setup_hooks().sleep(2000ms);
            return std::nullopt;
        }
        CliError& e = *r.error;
        bool needs_claim = e.code == CliErrorCode::NeedsUserAction ||
                           (e.code == CliErrorCode::BackendRejected && stale_setup_run(e));
        // Signing in through the browser is started at most once, and only when the user gave no
        // code. If the daemon asks again after an approved claim, the next test ends the run with
        // its error instead of looping.
        if (needs_claim && !args.claim_code && !claim) return start_claim(r.reply_id);
        if (!args.claim_code || claim_code_used || e.details.empty()) return fail(std::move(e), r.reply_id);
        // Past the test above, a code was given and has not been redeemed yet; this phrase is the
        // one error that leads to redeeming it.
        if (any_detail_contains(e, {"setup code is claimed"})) return complete_claimed_code(r.reply_id);
        return fail(std::move(e), r.reply_id);
    }
};

}  // namespace

// Each turn checks the time and then runs one step. A step under way is not cut short, so a slow
// request or the two-second sleep can carry the run past the timeout, and a timeout of 0 ends it
// before the first request.
std::uint32_t run_setup(Invocation invocation, SetupArgs args) {
    const auto start = setup_hooks().now();
    Conversation c{invocation, args, std::nullopt, std::nullopt, false, false};
    while (true) {
        auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(setup_hooks().now() - start).count();
        // Whole seconds are compared: with a timeout of 5, a check at 4.9 seconds sees 4 and
        // allows another turn. The test for a negative value comes before the cast, which would
        // turn -1 into a huge number and end the run at once.
        if (elapsed >= 0 && static_cast<std::uint64_t>(elapsed) >= args.timeout) return c.time_out();
        // An open claim must be settled before setup is asked again; without one, or after
        // approval, every turn is a setup step.
        std::optional<std::uint32_t> end = (c.claim && !c.approved) ? c.await_approval() : c.setup_step();
        if (end) return *end;
    }
}

}  // namespace krelo::cli
