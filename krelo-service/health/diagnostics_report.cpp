/*
 * Supplies two small parts of a diagnostics report: the upload section for a report that stays on
 * this machine, and an identifier derived from the generation time.
 */
#include "krelo-service/health/diagnostics_report.h"

namespace krelo::service {

protocol::DiagnosticsUploadReport diagnostics_local_only_upload_report() {
    protocol::DiagnosticsUploadReport r;
    r.requested = false;
    r.status = protocol::DiagnosticsUploadStatus::LocalOnly;
    r.approval_required = true;
    r.approved = false;
    r.retention = protocol::DiagnosticsRetentionDisclosure{false, std::string(protocol::kDiagnosticsRetentionText)};
    r.authorization = protocol::DiagnosticsUploadAuthorization::NotRequested;
    r.support_claim_provided = false;
    return r;
}

// Compares explicit ASCII ranges, so the locale has no effect and the bytes of non-ASCII
// characters are dropped.
std::string ascii_alphanumeric_only(std::string_view text) {
    std::string out;
    for (char c : text)
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) out += c;
    return out;
}

// "12:30Z" gives "diag_1230Z"; a time with nothing to keep gives "diag_local". Times that differ
// only in punctuation share an id.
std::string diagnostics_bundle_id(std::string_view generated_at) {
    std::string kept = ascii_alphanumeric_only(generated_at);
    return kept.empty() ? "diag_local" : "diag_" + kept;
}

}  // namespace krelo::service
