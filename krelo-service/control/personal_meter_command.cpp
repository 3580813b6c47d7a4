/*
 * Takes the daemon status by the caller's authorisation and derives the personal-meter snapshot
 * from it.
 */
#include "krelo-service/control/state_commands.h"
#include "krelo-service/health/personal_meter_status.h"

namespace krelo::service {

CommandResult personal_meter_command(const CommandContext& context) {
    // Stays empty when the request holds another command, and the snapshot is then built without a
    // source.
    std::optional<protocol::SourceKind> source;
    if (const auto* c = std::get_if<protocol::command::PersonalMeterLocalSnapshot>(&context.request.command))
        source = c->source;
    auto status = status_for(context.daemon, context.auth);
    if (!status) return std::unexpected(std::move(status).error());
    return protocol::to_value(personal_meter_local_snapshot_from_status(*status, source));
}

}  // namespace krelo::service
