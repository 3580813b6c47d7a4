/*
 * Verifies one source and answers with the result, widened by health fields from the daemon's
 * status. Verification runs first, so the status read after it can show what it changed. A failed
 * verification or status read ends the request with that error, whereas a failed health upload is
 * only reported and the answer still goes out.
 */
#include <variant>

#include "krelo-core/throttled_failure_line.h"
#include "krelo-service/control/source_commands.h"
#include "krelo-service/control/status_command.h"
#include "krelo-service/sources/verify_command.h"
#include "krelo-service/uplink/local_health_upload.h"
#include "krelo-service/uplink/sync_support.h"

namespace krelo::service {

CommandResult verify_command(const CommandContext& context) {
    const auto* verify = std::get_if<protocol::command::Verify>(&context.request.command);
    if (verify == nullptr) return std::unexpected(LocalApiError::invalid_request("not a verify request"));
    auto result = verify_source(context.daemon, context.auth, verify->source, verify->repair);
    if (!result) return std::unexpected(std::move(result).error());
    protocol::json::Value answer = protocol::to_value(*result);

    // An error here replaces the verification result, although verify_source has already run and,
    // with repair set, may have acted.
    auto status = status_for(context.daemon, context.auth);
    if (!status) return std::unexpected(std::move(status).error());
    complete_status(*status, context.client_install_owner);

    // The answer below uses the status taken above, so it does not show what this upload changes.
    if (auto uploaded = upload_local_health_projection_now(context.daemon); !uploaded) {
        // A client polling through a backend outage would add a line a request.
        static core::ThrottledFailureLine skipped("manual local health projection upload skipped: ");
        skipped.report(safe_error(uploaded.error()));
    }

    if (answer.is_object()) {
        // An absent value is written as a default-constructed Value, so the key is present either
        // way.
        answer.set("canonical_health", status->canonical_health ? protocol::to_value(*status->canonical_health)
                                                                : protocol::json::Value());
        answer.set("runtime_heartbeat", status->runtime_heartbeat ? protocol::to_value(*status->runtime_heartbeat)
                                                                  : protocol::json::Value());
        answer.set("local_health_events", protocol::to_value(status->local_health_events));
        answer.set("command_ledger", protocol::to_value(status->command_ledger));
    }
    return answer;
}

}  // namespace krelo::service
