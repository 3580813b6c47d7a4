/*
 * Decides who may approve a repair on this Mac and describes the approval and backup that go with
 * a config repair. The authority is worked out from the account and setup connection in the daemon
 * state, and the approval is then derived from that authority alone.
 */
#include "krelo-service/state/repair_authority.h"

#include "krelo-service/state/daemon_state.h"
#include "krelo-service/health/source_descriptors.h"

namespace krelo::service {

// Starts from the most restricted answer, and both early returns leave it in place with a message
// naming the missing step. It reads the state without locking, so the caller must hold the lock.
protocol::RepairAuthority repair_authority_for_state(const DaemonState& state) {
    protocol::RepairAuthority a;
    a.mode = protocol::RepairAuthorityMode::BrowserApprovalRequired;
    a.server_backed = false;
    a.terminal_approval_allowed = false;
    a.browser_approval_required = true;
    // Tested before the connection, so a Mac that lacks both is told to sign in first.
    if (state.account.state != protocol::LocalAccountState::Connected) {
        a.message = {"account_not_connected", "Sign in to Krelo in your browser before approving repair actions."};
        return a;
    }
    if (!state.connection) {
        a.message = {"setup_run_reconnect_required",
                     "This Mac has no active Krelo setup binding. Start setup from the Krelo app before approving "
                     "repair actions."};
        return a;
    }
    a.mode = protocol::RepairAuthorityMode::ServerBackedSetupAction;
    a.server_backed = true;
    a.terminal_approval_allowed = true;
    // Credential rotation still goes through the browser.
    a.browser_approval_required = true;
    // Set just on this path; a browser-only authority carries no setup run id.
    a.setup_run_id = state.connection->setup_run_id;
    a.message = {"server_backed_setup_repair",
                 "Setup-safe repairs can be approved in this terminal through the active Krelo setup run; "
                 "credential rotation still requires browser approval."};
    return a;
}

// Terminal approval needs both flags. The function above sets them together, but an authority from
// elsewhere with only one of them falls back to the browser.
protocol::RepairActionApproval write_config_approval(const protocol::RepairAuthority& authority) {
    protocol::RepairActionApproval approval;
    approval.setup_safe = true;
    if (authority.server_backed && authority.terminal_approval_allowed) {
        approval.surface = protocol::RepairApprovalSurface::Terminal;
        approval.server_backed = true;
        approval.reason = "This setup-safe config repair is tied to an active Krelo setup run.";
    } else {
        approval.surface = protocol::RepairApprovalSurface::Browser;
        approval.server_backed = false;
        approval.reason =
            "Setup repair needs browser approval until this Mac is connected to an active Krelo setup run.";
    }
    return approval;
}

protocol::RepairBackupMetadata config_backup_metadata(protocol::SourceKind source,
                                                      std::optional<std::string> backup_id,
                                                      std::optional<std::string> target_fingerprint) {
    protocol::RepairBackupMetadata m;
    m.scope = protocol::RepairBackupScope::SourceConfig;
    m.required = true;
    // Stays false even when a backup id is passed in, so the id alone does not mean that a restore
    // is on offer.
    m.restore_available = false;
    m.backup_id = std::move(backup_id);
    m.target_fingerprint = std::move(target_fingerprint);
    m.restore_operation = protocol::SourceOperation::UninstallRestore;
    m.detail = source_display_name(source) + " config changes must be reversible through krelo-service.";
    return m;
}

}  // namespace krelo::service
