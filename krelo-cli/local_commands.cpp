// The two commands that run without the daemon.
#include <chrono>
#include <filesystem>
#include <iostream>
#include <iterator>

#include "krelo-cli/app.h"
#include "krelo-cli/local_commands.h"
#include "krelo-cli/output.h"
#include "krelo-core/lifecycle.h"
#include "krelo-core/support_paths.h"
#include "krelo-core/uninstall.h"
#include "protocol/codec.h"
#include "protocol/text.h"

namespace krelo::cli {

// Reports a status-line run that stored nothing. Without json_flag the failure stays silent and
// the status is 0; with it, the message goes to standard output and the status is 70. The stored
// and window_count keys are those of the success object, so a reader can look them up in either
// case.
std::uint32_t print_statusline_error(bool json_flag, const std::string& message) {
    if (!json_flag) return 0;
    json::Value o = json::Value::object();
    o.push("error", json::Value(message));
    o.push("stored", json::Value(false));
    o.push("window_count", json::Value(0));
    *streams().out << compact_json(o) << '\n' << std::flush;
    return 70;
}

std::uint32_t run_claude_code_statusline(bool json_flag) {
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    if (std::cin.bad()) return print_statusline_error(json_flag, "failed to read stdin: read error");
    if (!protocol::text::is_valid_utf8(input))
        return print_statusline_error(json_flag, "failed to read stdin: stream did not contain valid UTF-8");
    // dispatch() branches to this command before its own check of this variable, so the check is
    // repeated here, before client_support_dir() is used for the cache.
    if (auto named = core::named_directory(core::kSupportDirVariable); !named)
        return print_statusline_error(json_flag, named.error().message());
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 gives a negative count, which the cast to unsigned would turn into a
    // huge time; it is passed as 0 instead.
    auto outcome = ingest_claude_statusline_payload(client_support_dir(), input,
                                                    secs < 0 ? 0 : static_cast<std::uint64_t>(secs));
    if (!outcome) return print_statusline_error(json_flag, outcome.error().chain().front());
    if (json_flag) {
        json::Value o = json::Value::object();
        // An ingest that succeeds may still have stored nothing: reason is then printed beside
        // stored, or as null when there is none, and the status remains 0.
        o.push("reason", outcome->reason ? json::Value(*outcome->reason) : json::Value());
        o.push("stored", json::Value(outcome->stored));
        o.push("window_count", json::Value(std::uint64_t{outcome->window_count}));
        *streams().out << compact_json(o) << '\n' << std::flush;
    }
    return 0;
}

UninstallHooks& uninstall_hooks() {
    // The lambda looks up root when it runs, not when the hooks are built, so a root assigned
    // later takes effect. That inner call to uninstall_hooks() is also fine for the static, which
    // is fully built by then.
    static UninstallHooks hooks{[](const std::filesystem::path& home) {
                                    return protocol::to_value(
                                        core::execute_local_uninstall(home, true, true, uninstall_hooks().root));
                                },
                                {}};
    return hooks;
}

// Resolves the home directory first, since nothing may be removed without one, then runs the
// execute hook and judges its result by the payload alone. The same payload is printed in Json
// mode whether or not the removal was complete, so there only the exit status and the list itself
// tell the two apart.
std::uint32_t run_uninstall(OutputMode mode) {
    const std::string request_id = process_request_id();
    auto& out = *streams().out;
    if (mode == OutputMode::Watch) out << compact_json(progress_event(request_id, "uninstall")) << '\n';
    // An empty or relative HOME would aim the removals at the working directory.
    auto home = core::local_lifecycle_home_dir();
    if (!home)
        return print_error(CliError{.code = CliErrorCode::Internal, .message = home.error().message(),
                                    .retryable = true, .details = {}},
                           mode, request_id);
    json::Value payload = uninstall_hooks().execute(*home);
    const json::Value* failed = payload.find("failed_operations");
    // Only a non-empty failed_operations array counts as incomplete: a missing list or [] gives 0,
    // while a list with one entry gives 70. An incomplete result therefore implies that failed is
    // not null, which the Watch branch relies on when it dereferences it.
    const bool complete = failed == nullptr || !failed->is_array() || failed->as_array().empty();
    const std::uint32_t status = complete ? 0 : 70;
    switch (mode) {
        case OutputMode::Human:
            if (complete) out << "Krelo local platform uninstalled\n";
            else *streams().err << "Krelo local platform uninstall incomplete\n";
            break;
        case OutputMode::Json: out << pretty_json(payload) << '\n'; break;
        case OutputMode::Watch:
            if (complete) {
                out << compact_json(final_payload_event(request_id, 0, payload)) << '\n';
            } else {
                CliError e{.code = CliErrorCode::Internal, .message = "Krelo local platform uninstall incomplete",
                           .retryable = true, .details = {}};
                // The result holds texts and lists of texts only, so every one fits a detail value.
                e.details.emplace("failed_operations", protocol::redacted_from_value(*failed).value_or(RedactedValue()));
                // The payload's own status is passed on where there is one; the fixed text stands
                // in only when the key is absent.
                const json::Value* s = payload.find("status");
                e.details.emplace("status", s ? protocol::redacted_from_value(*s).value_or(RedactedValue())
                                              : RedactedValue("uninstall_incomplete"));
                out << compact_json(final_error_event(request_id, 70, e)) << '\n';
            }
            break;
    }
    out.flush();
    streams().err->flush();
    return status;
}

}  // namespace krelo::cli
