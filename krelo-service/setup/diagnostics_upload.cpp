/*
 * Checks a support claim and posts the diagnostics bundle to the backend.
 * upload_diagnostics_bundle chooses URL and credential header by the kind of authorisation, wraps
 * the bundle with an approval summary and client details, and builds its report once the backend
 * has answered. The record specialisations between the two halves give the JSON form of the body
 * and have to be in place before backend_post_json uses it. The upload does not call
 * normalize_support_claim itself, so a claim has to go through it before it is put into a
 * SupportClaimAuth.
 */
#include "krelo-service/setup/diagnostics_upload.h"

#include "krelo-core/clock.h"
#include "krelo-service/backend/backend_http.h"
#include "krelo-service/backend/setup_run_credentials.h"
#include "krelo-service/backend/setup_run_records.h"
#include "protocol/control_request.h"
#include "protocol/record_codec.h"
#include "protocol/text.h"

namespace krelo::service {
namespace {

// Counts bytes after trimming, not characters: 64 characters of two bytes each fill it.
constexpr std::size_t kSupportClaimMaxBytes = 128;
inline constexpr const char* kSupportClaimHeader = "X-Krelo-Support-Claim";

// approved and retention_disclosure_accepted start as true and the upload leaves them so: each
// body states that the user agreed. Consent therefore has to be settled before
// upload_diagnostics_bundle is called.
struct DiagnosticsUploadApprovalSummary {
    bool approved = true;
    bool retention_disclosure_accepted = true;
    std::string retention_disclosure{protocol::kDiagnosticsRetentionText};
    protocol::DiagnosticsUploadAuthorization authorization = protocol::DiagnosticsUploadAuthorization::SupportClaim;
    bool support_claim_provided = false;
};

struct DiagnosticsUploadClient {
    std::uint16_t protocol_version = protocol::LOCAL_CONTROL_PROTOCOL_VERSION;
    std::string local_platform_version;
    std::string machine_id;
};

struct DiagnosticsUploadBody {
    protocol::DiagnosticsBundle bundle;
    DiagnosticsUploadApprovalSummary approval;
    DiagnosticsUploadClient client;
};

}  // namespace
}  // namespace krelo::service

KRELO_RECORD(krelo::service::DiagnosticsUploadApprovalSummary);
KRELO_RECORD(krelo::service::DiagnosticsUploadClient);
KRELO_RECORD(krelo::service::DiagnosticsUploadBody);

// Each field ties a JSON key to a member pointer: renaming a member leaves the key alone, and a
// new member stays out of the body until it is listed here.
template <>
struct krelo::protocol::Record<krelo::service::DiagnosticsUploadApprovalSummary> {
    using R = krelo::service::DiagnosticsUploadApprovalSummary;
    static constexpr std::string_view name = "DiagnosticsUploadApprovalSummary";
    static constexpr auto fields = std::tuple{
        field("approved", &R::approved, Write::Always, Read::Required),
        field("retention_disclosure_accepted", &R::retention_disclosure_accepted, Write::Always, Read::Required),
        field("retention_disclosure", &R::retention_disclosure, Write::Always, Read::Required),
        field("authorization", &R::authorization, Write::Always, Read::Required),
        field("support_claim_provided", &R::support_claim_provided, Write::Always, Read::Required)};
};

template <>
struct krelo::protocol::Record<krelo::service::DiagnosticsUploadClient> {
    using R = krelo::service::DiagnosticsUploadClient;
    static constexpr std::string_view name = "DiagnosticsUploadClient";
    static constexpr auto fields = std::tuple{
        field("protocol_version", &R::protocol_version, Write::Always, Read::Required),
        field("local_platform_version", &R::local_platform_version, Write::Always, Read::Required),
        field("machine_id", &R::machine_id, Write::Always, Read::Required)};
};

template <>
struct krelo::protocol::Record<krelo::service::DiagnosticsUploadBody> {
    using R = krelo::service::DiagnosticsUploadBody;
    static constexpr std::string_view name = "DiagnosticsUploadBody";
    static constexpr auto fields = std::tuple{field("bundle", &R::bundle, Write::Always, Read::Required),
                                              field("approval", &R::approval, Write::Always, Read::Required),
                                              field("client", &R::client, Write::Always, Read::Required)};
};

KRELO_RECORD_CODEC(krelo::service::DiagnosticsUploadApprovalSummary);
KRELO_RECORD_CODEC(krelo::service::DiagnosticsUploadClient);
KRELO_RECORD_CODEC(krelo::service::DiagnosticsUploadBody);

namespace krelo::service {
namespace {

// C0 controls, DEL and the C1 controls (U+0080..U+009F, encoded C2 80..C2 9F).
bool holds_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Without the cast, a byte from 0x80 up would be negative where char is signed and would
        // count as below 0x20.
        auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x20 || b == 0x7F) return true;
        // U+0085 is C2 85 and is caught; U+00A0 is C2 A0 and passes, since A0 lies above 9F. The
        // bound on i keeps a C2 in last place from reading past the end.
        if (b == 0xC2 && i + 1 < text.size()) {
            auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

// The bundle's "versions" section names the daemon's version.
std::string daemon_version_of(const protocol::DiagnosticsBundle& bundle) {
    // Only the first section named "versions" counts. A missing section, a missing item and a
    // value that is not a string all give "unknown", so the body has a version text either way.
    for (const auto& section : bundle.sections) {
        if (section.name != "versions") continue;
        auto item = section.items.find("daemon_version");
        if (item == section.items.end()) return "unknown";
        const auto* text = std::get_if<std::string>(&item->second.value);
        return text != nullptr ? *text : "unknown";
    }
    return "unknown";
}

}  // namespace

std::expected<std::optional<std::string>, LocalApiError> normalize_support_claim(
    const std::optional<std::string>& claim) {
    if (!claim) return std::nullopt;
    std::string_view trimmed = protocol::text::trim(*claim);
    if (trimmed.empty())
        return std::unexpected(LocalApiError::invalid_request("diagnostics support claim cannot be empty"));
    // Length is measured after trimming, so 128 bytes with a space on either side pass. CR and LF
    // are control characters, so the claim stays on one header line.
    if (trimmed.size() > kSupportClaimMaxBytes || holds_control_character(trimmed))
        return std::unexpected(LocalApiError::invalid_request("diagnostics support claim is invalid"));
    return std::string(trimmed);
}

std::expected<protocol::DiagnosticsUploadReport, LocalApiError> upload_diagnostics_bundle(
    const std::string& base_url, const protocol::DiagnosticsBundle& bundle, const DiagnosticsUploadAuth& auth) {
    using Authorization = protocol::DiagnosticsUploadAuthorization;
    const auto* claim = std::get_if<SupportClaimAuth>(&auth);
    // The variant has two alternatives, so exactly one of these pointers is set. A third
    // alternative would reach the else branch below with run null.
    const auto* run = std::get_if<SetupRunUploadAuth>(&auth);

    std::string url;
    core::HttpHeader credential;
    if (claim != nullptr) {
        url = backend_url(base_url, "/api/v1/diagnostics/support-bundles");
        credential = {kSupportClaimHeader, claim->claim};
    } else {
        url = setup_run_url(base_url, run->setup_run_id, "/local-client/diagnostics");
        credential = {kSetupRunTokenHeader, run->token};
    }

    DiagnosticsUploadBody body;
    body.bundle = bundle;
    body.approval.authorization = claim != nullptr ? Authorization::SupportClaim : Authorization::ConnectedAccount;
    body.approval.support_claim_provided = claim != nullptr;
    body.client.local_platform_version = daemon_version_of(bundle);
    body.client.machine_id = bundle.machine_id;
    auto answer = backend_post_json<DiagnosticsUploadResponse>(url, body, std::move(credential));
    if (!answer) return std::unexpected(std::move(answer).error());

    protocol::DiagnosticsUploadReport report;
    // Filled in only after the backend has answered; a failed post has returned its error by now.
    report.requested = true;
    report.status = protocol::DiagnosticsUploadStatus::Uploaded;
    report.approval_required = true;
    report.approved = true;
    report.retention.accepted = true;
    // Taken from the body, so that report and backend state the same authorisation.
    report.authorization = body.approval.authorization;
    report.support_claim_provided = body.approval.support_claim_provided;
    report.upload_id = std::move(answer->upload_id);
    // The fallback is wrapped in an optional so that both arms have one type; uploaded_at is
    // therefore set either way.
    report.uploaded_at = answer->uploaded_at ? std::move(answer->uploaded_at) : std::optional(core::now_rfc3339());
    return report;
}

}  // namespace krelo::service
