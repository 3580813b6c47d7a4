// The smoke prompt: one tiny harmless prompt run through an agent's own tool,
// so that the agent sends telemetry the backend can confirm. The child runs
// from its full path (found on the command search path) with argv only,
// standard input from /dev/null and PATH set to the search path; both pipes
// are drained while it runs, its process group is killed at the bound or
// once it has ended (whatever it left there goes with it, after a drain of
// a second for what still holds the pipes), and it is always reaped. A child
// that ends by itself before the bound is never a time-out. Every failure of
// the tool is an outcome of the result, never an error; only the daemon's
// ending gives no result at all (the run was refused, or may have been cut
// by the termination: no outcome of the tool, never "command_not_found").
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/json/value.h"
#include "protocol/shared_enums.h"

namespace krelo::service {

inline constexpr std::string_view kSmokePrompt = "Reply with exactly: krelo smoke test";

struct SmokeBounds {
    std::chrono::milliseconds limit = std::chrono::seconds(45);  // the child is killed from here on
    std::chrono::milliseconds drain = std::chrono::seconds(1);   // reading on after the child ended, from its end
};

struct SmokeResult {
    std::uint64_t duration_ms = 0;  // from before the lookup to the decision
    std::string message;
    std::optional<std::string> diagnostic;  // the cleaned output line
    std::optional<std::string> error_code;  // absent on success
    std::optional<std::int32_t> exit_status;  // a normal exit of a child that ended by itself
    bool command_found = false;
    bool command_succeeded = false;
    std::optional<bool> local_session_observed;  // only when Pi sessions were observed
    friend bool operator==(const SmokeResult&, const SmokeResult&) = default;
};

// Codex: codex exec --json --sandbox read-only --skip-git-repo-check P.
// Claude Code: claude -p P --name "krelo test" --disallowedTools "*".
// None: the daemon is ending.
std::optional<SmokeResult> run_smoke_prompt(protocol::SourceKind source, const SmokeBounds& bounds = {});

// Runs `program` (a name on the search path) and classifies the outcome.
// With `observe_pi_sessions`, local_session_observed tells whether there are
// more Pi session files afterwards than `pi_sessions_before`. None: the
// daemon is ending.
std::optional<SmokeResult> run_bounded_command(std::string_view program, const std::vector<std::string>& args,
                                std::string_view display_name, bool observe_pi_sessions,
                                std::size_t pi_sessions_before, const SmokeBounds& bounds = {});

struct CommandDiagnostic {
    std::optional<std::string> text;
    bool usage_limited = false;
};

// The child's two outputs as one short line: "{stderr}\n; stdout: {stdout}"
// (each kept when valid UTF-8 and not blank), whitespace collapsed, secrets
// and identifiers redacted, HOME written "~", path-like words "[path]", cut
// to 280 characters. The usage flag looks at the raw text for quota wording.
CommandDiagnostic read_command_diagnostic_with_flags(std::string_view stderr_bytes, std::string_view stdout_bytes);

// command_found, diagnostic, duration_ms, exit_status, local_session_observed
// (absent ones as null), keys in that order.
protocol::json::Value smoke_result_metadata(const SmokeResult& result);

}  // namespace krelo::service
