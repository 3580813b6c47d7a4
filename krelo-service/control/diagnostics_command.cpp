#include <optional>
#include <string>
#include <string_view>

#include "krelo-core/token_store.h"
#include "krelo-service/control/state_commands.h"
#include "krelo-service/health/diagnostics_report.h"
#include "protocol/text.h"

namespace krelo::service {
namespace {

constexpr std::size_t kSupportClaimMaxBytes = 128;

// C0 controls, DEL and the C1 controls (U+0080..U+009F, encoded C2 80..C2 9F).
bool holds_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x20 || b == 0x7F) return true;
        if (b == 0xC2 && i + 1 < text.size()) {
            auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

// The claim goes into a request header later, so nothing that could break
// the header line is accepted.
std::expected<std::optional<std::string>, LocalApiError> normalize_support_claim(
    const std::optional<std::string>& claim) {
    if (!claim) return std::nullopt;
    std::string_view trimmed = protocol::text::trim(*claim);
    if (trimmed.empty())
        return std::unexpected(LocalApiError::invalid_request("diagnostics support claim cannot be empty"));
    if (trimmed.size() > kSupportClaimMaxBytes || holds_control_character(trimmed))
        return std::unexpected(LocalApiError::invalid_request("diagnostics support claim is invalid"));
    return std::string(trimmed);
}

std::expected<void, LocalApiError> check_upload_approval(
    const std::optional<protocol::DiagnosticsUploadApproval>& approval) {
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
    if (!token && context.auth.kind != LocalClientAuth::Kind::TrustedCompanion)
        return std::unexpected(LocalApiError(LocalApiErrorKind::LocalClientNotTrusted));
    auto bundle = token ? context.daemon.diagnostics_stub(context.auth.token)
                        : context.daemon.diagnostics_stub_authorized();
    if (!bundle) return std::unexpected(std::move(bundle).error());

    if (!command->upload) {
        bundle->upload = diagnostics_local_only_upload_report();
        return protocol::to_value(*bundle);
    }

    if (auto approved = check_upload_approval(command->upload_approval); !approved)
        return std::unexpected(std::move(approved).error());
    auto claim = normalize_support_claim(command->upload_approval->support_claim);
    if (!claim) return std::unexpected(std::move(claim).error());
    if (!*claim) {
        // Without a claim only a signed-in machine may upload.
        auto status = status_for(context.daemon, context.auth);
        if (!status) return std::unexpected(std::move(status).error());
        if (status->account.state != protocol::LocalAccountState::Connected)
            return std::unexpected(
                LocalApiError::invalid_request("diagnostics upload requires an Krelo login or --support-claim"));
        auto connection = context.daemon.connection_for_authorized_client();
        if (!connection) return std::unexpected(std::move(connection).error());
        if (!*connection) return std::unexpected(LocalApiError(LocalApiErrorKind::SetupRunConnectionMissing));
        // Only whether the secret can be loaded matters until the upload exists;
        // its text is dropped at once.
        if (!core::KeychainSecretStore(core::kSetupRunTokenAccount).load())
            return std::unexpected(LocalApiError(LocalApiErrorKind::SetupRunConnectionMissing));
    }
    // The backend client that sends the bundle is not part of this build; an
    // approved upload is refused rather than reported as done.
    return std::unexpected(LocalApiError::local_operation_failed("diagnostics upload is not available in this build"));
}

}  // namespace krelo::service
