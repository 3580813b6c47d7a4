/*
 * Builds the diagnostics bundle and, when asked, uploads it under either a support claim or the
 * stored setup-run token. The steps run from cheap to costly: caller, bundle, approval, claim or
 * connection, base URL, then the upload. A failure at any of them returns an error in place of the
 * bundle, even when the bundle was already built. On success the bundle comes back with its upload
 * report filled in.
 */
#include <optional>
#include <string>
#include <string_view>

#include "krelo-core/token_store.h"
#include "krelo-service/control/state_commands.h"
#include "krelo-service/backend/backend_http.h"
#include "krelo-service/health/diagnostics_report.h"
#include "krelo-service/setup/diagnostics_upload.h"

namespace krelo::service {
namespace {

std::expected<void, LocalApiError> check_upload_approval(
    const std::optional<protocol::DiagnosticsUploadApproval>& approval) {
    // The tests run from the broadest lack to the narrowest: no approval at all names both flags,
    // while an approval with both answers false names --approve-upload alone.
    if (!approval)
        return std::unexpected(LocalApiError::invalid_request(
            "diagnostics upload requires --approve-upload and --accept-retention-disclosure"));
    if (!approval->approved)
        return std::unexpected(LocalApiError::invalid_request("diagnostics upload requires --approve-upload"));
    if (!approval->retention_disclosure_accepted)
        return std::unexpected(
            LocalApiError::invalid_request("diagnostics upload requires --accept-retention-disclosure"));
    return {};
}

}  // namespace

CommandResult diagnostics_collect_command(const CommandContext& context) {
    const auto* command = std::get_if<protocol::command::DiagnosticsCollect>(&context.request.command);
    if (command == nullptr) return std::unexpected(command_not_available(protocol::command_name(context.request.command)));

    const bool token = context.auth.kind == LocalClientAuth::Kind::Token;
    // This must come before the choice below, which treats whatever isn't a token as already
    // authorised.
    if (!token && context.auth.kind != LocalClientAuth::Kind::TrustedCompanion)
        return std::unexpected(LocalApiError(LocalApiErrorKind::LocalClientNotTrusted));
    auto bundle = token ? context.daemon.diagnostics_stub(context.auth.token)
                        : context.daemon.diagnostics_stub_authorized();
    if (!bundle) return std::unexpected(std::move(bundle).error());

    // Without an upload the approval and claim are not looked at, and the bundle carries a report
    // saying that it stayed local.
    if (!command->upload) {
        bundle->upload = diagnostics_local_only_upload_report();
        return protocol::to_value(*bundle);
    }

    // Also guards the next step, which reads upload_approval without testing that it is there.
    if (auto approved = check_upload_approval(command->upload_approval); !approved)
        return std::unexpected(std::move(approved).error());
    auto claim = normalize_support_claim(command->upload_approval->support_claim);
    if (!claim) return std::unexpected(std::move(claim).error());
    // The stored connection's base URL counts only for a setup-run upload.
    std::optional<core::LocalConnectionBinding> stored;
    DiagnosticsUploadAuth authorisation;
    // The outer result holds an optional: a bad claim has already returned as an error, so an
    // empty one here means that no claim was given.
    if (*claim) {
        authorisation = SupportClaimAuth{**claim};
    } else {
        // Without a claim only a signed-in machine may upload.
        auto status = status_for(context.daemon, context.auth);
        if (!status) return std::unexpected(std::move(status).error());
        if (status->account.state != protocol::LocalAccountState::Connected)
            return std::unexpected(
                LocalApiError::invalid_request("diagnostics upload requires an Krelo login or --support-claim"));
        auto connection = context.daemon.connection_for_authorized_client();
        if (!connection) return std::unexpected(std::move(connection).error());
        // Two layers again: the call may fail, or succeed with no connection stored. A missing
        // connection and a missing token give the caller the same error.
        if (!*connection) return std::unexpected(LocalApiError(LocalApiErrorKind::SetupRunConnectionMissing));
        // The stored token only: no refresh with the device secret here.
        auto token = core::KeychainSecretStore(core::kSetupRunTokenAccount).load();
        if (!token) return std::unexpected(LocalApiError(LocalApiErrorKind::SetupRunConnectionMissing));
        authorisation = SetupRunUploadAuth{(*connection)->setup_run_id, std::move(*token)};
        stored = **connection;
    }
    // With a support claim stored is still empty here, so the base URL can't come from a
    // connection.
    auto base = command_api_base_url(command->api_base_url, stored);
    if (!base) return std::unexpected(std::move(base).error());
    auto report = upload_diagnostics_bundle(*base, *bundle, authorisation);
    if (!report) return std::unexpected(std::move(report).error());
    // Set after the upload, so the report describes the bundle as sent and isn't itself part of
    // what was sent.
    bundle->upload = std::move(*report);
    return protocol::to_value(*bundle);
}

}  // namespace krelo::service
