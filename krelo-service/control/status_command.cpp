/*
 * Answers the status commands from the daemon's stored status. The full status may refresh the
 * agents first, then gains the service owner and a recomputed local health, and is converted to
 * JSON before the machine icon goes in. The auth status skips these steps and returns the stored
 * status as it is.
 */
#include "krelo-service/control/status_command.h"
#include "krelo-service/control/agent_status_command.h"
#include "krelo-service/lifecycle/service_owner.h"

#include "krelo-core/account_store.h"
#include "krelo-core/file_read.h"
#include "krelo-service/health/local_health.h"
#include "protocol/json/reader.h"

namespace krelo::service {

// The icon is optional: an absent or unreadable file, bad JSON, or a missing or empty field leaves
// the answer as it was and reports nothing.
void inject_machine_icon(protocol::json::Value& answer, const std::filesystem::path& support_dir) {
    auto text = core::read_regular_file(support_dir / "machine_icon.json");
    if (!text) return;
    auto file = protocol::json::parse(*text);
    if (!file || !file->is_object()) return;
    const auto* id = file->find("machine_id");
    const auto* url = file->find("icon_url");
    if (id == nullptr || url == nullptr || !id->is_string() || !url->is_string() || url->as_string().empty()) return;
    if (!answer.is_object()) return;
    auto& members = answer.as_object();
    // Searches from the back, so the last machine member is the one considered; the search ends
    // there even if its id doesn't match.
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
        if (it->first != "machine") continue;
        auto& machine = it->second;
        const auto* mid = machine.is_object() ? machine.find("machine_id") : nullptr;
        // The ids must be equal, so that an icon saved for another machine isn't shown for this
        // one.
        if (mid == nullptr || !mid->is_string() || mid->as_string() != id->as_string()) return;
        machine.set("icon_url", *url);
        return;
    }
}

// The order matters: the update's install owner is copied from the service owner set just before,
// and health is refreshed last, on the completed status. An owner name that can't be read counts
// as Unknown.
void complete_status(protocol::DaemonStatus& status, std::string_view client_install_owner) {
    auto client_owner = protocol::from_wire<protocol::InstallOwner>(client_install_owner);
    status.service_owner = service_owner_state(client_owner.value_or(protocol::InstallOwner::Unknown));
    status.update.install_owner = status.service_owner.daemon_owner;
    refresh_canonical_local_health(status);
}

CommandResult answer_status(const CommandContext& context) {
    // A requested refresh runs first; its error is the answer.
    if (const auto* c = std::get_if<protocol::command::Status>(&context.request.command); c && c->refresh_agent_status)
        if (auto refreshed = refresh_agent_status_for(context.daemon, context.auth, std::nullopt); !refreshed)
            return std::unexpected(std::move(refreshed).error());
    // Read after the refresh, so that the answer doesn't rest on a status taken before it.
    auto status = context.daemon.status_for_authorized_client();
    if (!status) return std::unexpected(std::move(status).error());
    complete_status(*status, context.client_install_owner);
    protocol::json::Value answer = protocol::to_value(*status);
    inject_machine_icon(answer, core::default_support_dir());
    return answer;
}

CommandResult answer_auth_status(const CommandContext& context) {
    auto status = context.daemon.status_for_authorized_client();
    if (!status) return std::unexpected(std::move(status).error());
    return protocol::to_value(*status);
}

}  // namespace krelo::service
