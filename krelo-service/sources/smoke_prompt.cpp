/*
 * Runs an agent's command line under a time limit and turns the outcome into a SmokeResult with an
 * error code, a message and a cleaned excerpt of the output. Control goes from finding the program
 * to running it, classifying how it ended and, if asked, comparing the number of Pi session files
 * with a count the caller took beforehand. Output is redacted before it reaches a message or the
 * metadata. An empty optional comes back only when the runner reports Ending; other failures are
 * filled results.
 */
#include "krelo-service/sources/smoke_prompt.h"

#include <cstdlib>

#include "krelo-core/process_runner.h"
#include "krelo-core/redaction.h"
#include "krelo-core/support_paths.h"
#include "krelo-service/backend/backend_http.h"
#include "krelo-service/collect/command_env.h"
#include "krelo-service/sources/pi_import_run.h"
#include "protocol/text.h"

namespace krelo::service {
namespace {

namespace text = protocol::text;
using clock = std::chrono::steady_clock;
using protocol::json::Value;

// Kept only when valid UTF-8 and not blank; untrimmed.
std::optional<std::string_view> kept_output(std::string_view bytes) {
    if (!text::is_valid_utf8(bytes) || text::is_blank(bytes)) return std::nullopt;
    return bytes;
}

// The search text must not be empty: it would match at every position and the loop would not end.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        // Steps over the inserted text, so a replacement that contains the search text is not
        // replaced again.
        pos += to.size();
    }
    return s;
}

// Looks past surrounding quotes and brackets, so "(/tmp/a)," is judged by its core /tmp/a. A word
// made of punctuation alone has no core and is no path.
bool path_like(std::string_view word) {
    constexpr std::string_view kPunctuation = "\"'(),;[]{}";
    std::size_t first = word.find_first_not_of(kPunctuation);
    if (first == std::string_view::npos) return false;
    std::size_t last = word.find_last_not_of(kPunctuation);
    std::string_view core = word.substr(first, last - first + 1);
    return core.starts_with("/") || core.starts_with("~/") || core.starts_with("file:/");
}

// A substring search on lowered text, so "Rate limits apply" counts as well as "quota".
bool mentions_usage_limit(std::string_view combined) {
    const std::string lower = text::ascii_lower(combined);
    for (std::string_view phrase : {"usage limit", "weekly limit", "rate limit", "purchase more credits", "quota"})
        if (lower.find(phrase) != std::string::npos) return true;
    return false;
}

std::uint64_t elapsed_ms(clock::time_point start) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

struct Texts {
    std::string name;
    std::string program;
};

void set_failure(SmokeResult& r, std::string code, std::string message) {
    r.error_code = std::move(code);
    r.message = std::move(message);
}

void not_found(SmokeResult& r, const Texts& t) {
    r.command_found = false;
    set_failure(r, "command_not_found", t.program + " is not installed or not executable.");
}

SmokeResult unobserved(const Texts& t) {
    SmokeResult r;
    r.command_found = true;
    set_failure(r, "smoke_observation_failed", t.name + " smoke session could not be observed.");
    return r;
}

// Exit 0 counts as success even when the output mentions a quota. In a timeout or a failed exit, a
// usage limit outranks the general error code, since waiting helps there and checking the
// configuration does not.
SmokeResult classify(const core::ProcessOutput& run, const Texts& t) {
    SmokeResult r;
    r.command_found = true;
    CommandDiagnostic d = read_command_diagnostic_with_flags(run.stderr_bytes, run.stdout_bytes);
    r.diagnostic = d.text;
    const std::string usage_limited = t.name +
                                      " is signed in, but its usage limit is reached. Wait for quota to reset or "
                                      "update usage, then retry Verify.";
    if (run.timed_out) {
        if (d.usage_limited) set_failure(r, "usage_limited", usage_limited);
        else set_failure(r, "smoke_timeout", t.name + " smoke session timed out before telemetry could be sent.");
        // Returns before the exit status is read, so a timed-out run carries none.
        return r;
    }
    if (run.status.exited) r.exit_status = run.status.code;
    if (run.status.success()) {
        r.command_succeeded = true;
        r.message = t.name + " smoke session completed.";
    } else if (d.usage_limited) {
        set_failure(r, "usage_limited", usage_limited);
    } else if (!d.text) {
        set_failure(r, "smoke_command_failed",
                    t.name + " smoke session failed before telemetry could be sent. Check the local " + t.name +
                        " auth and provider configuration, then retry Verify.");
    } else {
        set_failure(r, "smoke_command_failed", t.name + " smoke session failed before telemetry could be sent: " + *d.text);
    }
    return r;
}

}  // namespace

CommandDiagnostic read_command_diagnostic_with_flags(std::string_view stderr_bytes, std::string_view stdout_bytes) {
    auto err = kept_output(stderr_bytes);
    auto out = kept_output(stdout_bytes);
    std::string combined;
    if (err && out) combined = std::string(*err) + "\n; stdout: " + std::string(*out);
    else if (err) combined = std::string(*err);
    else if (out) combined = std::string(*out);
    else return {};

    CommandDiagnostic d;
    // Judged on the raw text, before redaction or truncation could remove the phrase.
    d.usage_limited = mentions_usage_limit(combined);
    std::string line = text::collapse_white_space(combined);
    if (line.empty()) return d;
    line = core::redact_inline(line);
    // Home goes before the word pass: with home /home/u, the word /home/u/x becomes ~/x and then
    // [path], while dir=/home/u/x, which does not start like a path, still ends up as dir=~/x.
    if (auto home = core::absolute_home()) line = replace_all(std::move(line), *home, "~");
    std::string cleaned;
    for (std::string_view word : text::split_white_space(line)) {
        if (!cleaned.empty()) cleaned.push_back(' ');
        // The whole word is replaced, so "(/tmp/a)" loses its brackets too.
        cleaned += path_like(word) ? std::string_view("[path]") : word;
    }
    // Cut last, so that redaction and the path check see whole words and not the front half of
    // one.
    d.text = truncate_diagnostic(cleaned);
    return d;
}

// The caller must count pi_sessions_before ahead of the call; it is read only when
// observe_pi_sessions is set. The duration also covers the program lookup.
std::optional<SmokeResult> run_bounded_command(std::string_view program, const std::vector<std::string>& args,
                                               std::string_view display_name, bool observe_pi_sessions,
                                               std::size_t pi_sessions_before, const SmokeBounds& bounds) {
    const auto start = clock::now();
    const Texts texts{std::string(display_name), std::string(program)};
    SmokeResult result;
    auto path = executable_path(program);
    if (!path) {
        not_found(result, texts);
        result.duration_ms = elapsed_ms(start);
        return result;
    }
    std::vector<std::string> argv{path->string()};
    argv.insert(argv.end(), args.begin(), args.end());
    core::ProcessOptions options;
    options.timeout = bounds.limit;
    options.drain_after_exit = bounds.drain;
    options.end_group_at_exit = true;
    options.environment = {child_path_entry()};
    options.program_check = core::ProgramCheck::Trusted;
    auto run = core::run_process(argv, options);
    if (!run && run.error().is(core::ProcessError::Ending)) return std::nullopt;
    // WaitFailed keeps command_found true. The remaining runner errors give the same result as a
    // failed lookup.
    if (!run && run.error().is(core::ProcessError::WaitFailed)) {
        result = unobserved(texts);
    } else if (!run) {
        not_found(result, texts);
    } else {
        result = classify(*run, texts);
    }
    result.duration_ms = elapsed_ms(start);
    // A higher file count after the run is the evidence of a session: 3 before and 4 after gives
    // true. The field stays unset, not false, when observation was not asked for or the command
    // was not found. Timed-out runs are counted too.
    if (observe_pi_sessions && result.command_found) result.local_session_observed = pi_session_files().size() > pi_sessions_before;
    return result;
}

std::optional<SmokeResult> run_smoke_prompt(protocol::SourceKind source, const SmokeBounds& bounds) {
    const std::string prompt(kSmokePrompt);
    if (source == protocol::SourceKind::Pi) {
        // Pi is verified route by route, each with its own command line.
        SmokeResult r;
        // Nothing was looked up here; the flag keeps this result from reading as a missing
        // program.
        r.command_found = true;
        set_failure(r, "smoke_command_failed", "Pi has no single smoke prompt; its model routes are verified one by one.");
        return r;
    }
    if (source == protocol::SourceKind::ClaudeCode)
        return run_bounded_command("claude", {"-p", prompt, "--name", "krelo test", "--disallowedTools", "*"},
                                   "Claude Code", false, 0, bounds);
    // Any source other than Pi and Claude Code lands here, so a new SourceKind needs its own
    // branch above or it would run Codex.
    return run_bounded_command("codex", {"exec", "--json", "--sandbox", "read-only", "--skip-git-repo-check", prompt},
                               "Codex", false, 0, bounds);
}

// Unset optionals are written as null, so all five keys are present in every result. A new key has
// to be pushed at its sorted place.
Value smoke_result_metadata(const SmokeResult& r) {
    Value m = Value::object();  // keys pushed in sorted order
    m.push("command_found", r.command_found);
    m.push("diagnostic", r.diagnostic ? Value(*r.diagnostic) : Value());
    m.push("duration_ms", r.duration_ms);
    m.push("exit_status", r.exit_status ? Value(static_cast<std::int64_t>(*r.exit_status)) : Value());
    m.push("local_session_observed", r.local_session_observed ? Value(*r.local_session_observed) : Value());
    return m;
}

}  // namespace krelo::service
