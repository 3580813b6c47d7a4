/*
 * Maps the uplink's request and answer structs, and one local file's struct, to JSON through
 * tables of fields. An entry joins a key to a struct member and says how the member is written and
 * what reading does when the key is missing; the macros at the end tie the tables to the record
 * codec. SnapshotApiClient relies on them when it writes a request as compact JSON and reads an
 * answer back. The key texts are the contract with the backend, so renaming a member leaves the
 * JSON alone while changing a key does not.
 */
#include "krelo-service/uplink/snapshot_api_records.h"

#include "protocol/record_codec.h"

// Without a token there is nothing to send as bearer, so an answer lacking it fails in
// issue_relay_token and the source's turn ends before the hint is asked for.
template <>
struct krelo::protocol::Record<krelo::service::RelayTokenResponse> {
    using R = krelo::service::RelayTokenResponse;
    static constexpr std::string_view name = "RelayTokenResponse";
    static constexpr auto fields = std::tuple{field("token", &R::token, Write::Always, Read::Required)};
};

// The sync steers by this answer: accepted is added to the uploaded total, and disabled ends the
// turn.
template <>
struct krelo::protocol::Record<krelo::service::SnapshotBatchResponse> {
    using R = krelo::service::SnapshotBatchResponse;
    static constexpr std::string_view name = "SnapshotBatchResponse";
    // disabled_reason may be missing even when disabled is true; the sync then reports
    // "disabled_by_admin". The other four keys must be there, so an answer without one makes the
    // batch a failed upload although its HTTP status was a success.
    static constexpr auto fields = std::tuple{
        field("accepted", &R::accepted, Write::Always, Read::Required),
        field("sessions_reconciled", &R::sessions_reconciled, Write::Always, Read::Required),
        field("session_ids", &R::session_ids, Write::Always, Read::Required),
        field("disabled", &R::disabled, Write::Always, Read::Required),
        field("disabled_reason", &R::disabled_reason, Write::NullWhenAbsent, Read::Optional)};
};

// Always and NullWhenAbsent together keep the set of keys fixed: a status without an error code
// sends last_error_code as null instead of leaving the key out.
template <>
struct krelo::protocol::Record<krelo::service::SnapshotStatusRequest> {
    using R = krelo::service::SnapshotStatusRequest;
    static constexpr std::string_view name = "SnapshotStatusRequest";
    // The order of the entries gives the order of the keys, so keep this list in step with the
    // struct when a field is added. Counts are written even when 0, so a turn that did not scan
    // sends zeros, not gaps.
    static constexpr auto fields = std::tuple{
        field("schema_version", &R::schema_version, Write::Always, Read::Required),
        field("source", &R::source, Write::Always, Read::Required),
        field("machine_id", &R::machine_id, Write::Always, Read::Required),
        field("enabled", &R::enabled, Write::Always, Read::Required),
        field("disabled_reason", &R::disabled_reason, Write::NullWhenAbsent, Read::Optional),
        field("last_scan_started_at", &R::last_scan_started_at, Write::NullWhenAbsent, Read::Optional),
        field("last_scan_finished_at", &R::last_scan_finished_at, Write::NullWhenAbsent, Read::Optional),
        field("last_success_at", &R::last_success_at, Write::NullWhenAbsent, Read::Optional),
        field("last_error_code", &R::last_error_code, Write::NullWhenAbsent, Read::Optional),
        field("last_error_message", &R::last_error_message, Write::NullWhenAbsent, Read::Optional),
        field("last_uploaded_count", &R::last_uploaded_count, Write::Always, Read::Required),
        field("last_scanned_session_count", &R::last_scanned_session_count, Write::Always, Read::Required),
        field("last_scanned_file_count", &R::last_scanned_file_count, Write::Always, Read::Required),
        field("last_backfill_window_days", &R::last_backfill_window_days, Write::Always, Read::Required),
        field("last_backfill_file_limit", &R::last_backfill_file_limit, Write::Always, Read::Required),
        field("last_discovered_file_count", &R::last_discovered_file_count, Write::Always, Read::Required),
        field("last_skipped_file_count_due_to_limit", &R::last_skipped_file_count_due_to_limit, Write::Always,
              Read::Required),
        field("last_scan_cap_hit", &R::last_scan_cap_hit, Write::Always, Read::Required),
        field("consecutive_failures", &R::consecutive_failures, Write::Always, Read::Required),
        field("next_retry_at", &R::next_retry_at, Write::NullWhenAbsent, Read::Optional),
        field("collector_version", &R::collector_version, Write::NullWhenAbsent, Read::Optional),
        field("parser_version", &R::parser_version, Write::NullWhenAbsent, Read::Optional)};
};

// accepted and disabled are independent flags, and reading does not check one against the other.
template <>
struct krelo::protocol::Record<krelo::service::SnapshotStatusResponse> {
    using R = krelo::service::SnapshotStatusResponse;
    static constexpr std::string_view name = "SnapshotStatusResponse";
    static constexpr auto fields = std::tuple{
        field("source", &R::source, Write::Always, Read::Required),
        field("machine_id", &R::machine_id, Write::Always, Read::Required),
        field("accepted", &R::accepted, Write::Always, Read::Required),
        field("disabled", &R::disabled, Write::Always, Read::Required),
        field("disabled_reason", &R::disabled_reason, Write::NullWhenAbsent, Read::Optional)};
};

// Read once per turn, right after the token. The reconciliation flag decides whether the source is
// scanned at all, the window goes to the scan, and the three title, label and artifact switches go
// to the upload policy.
template <>
struct krelo::protocol::Record<krelo::service::ActivityHintResponse> {
    using R = krelo::service::ActivityHintResponse;
    static constexpr std::string_view name = "ActivityHintResponse";
    // Read::Defaulted keeps the member's initializer when the key is missing: an answer without
    // the three switches gives titles on, labels on and artifacts off. The reconciliation flag and
    // the window are required instead, so an answer lacking either fails the turn rather than
    // starting a scan on assumed values.
    static constexpr auto fields = std::tuple{
        field("source", &R::source, Write::Always, Read::Required),
        field("server_time", &R::server_time, Write::Always, Read::Required),
        field("last_data_at", &R::last_data_at, Write::NullWhenAbsent, Read::Optional),
        field("record_count_15m", &R::record_count_15m, Write::Always, Read::Required),
        field("record_count_24h", &R::record_count_24h, Write::Always, Read::Required),
        field("local_usage_reconciliation_enabled", &R::local_usage_reconciliation_enabled, Write::Always,
              Read::Required),
        field("backfill_window_days", &R::backfill_window_days, Write::Always, Read::Required),
        field("session_titles_enabled", &R::session_titles_enabled, Write::Always, Read::Defaulted),
        field("workspace_labels_enabled", &R::workspace_labels_enabled, Write::Always, Read::Defaulted),
        field("session_artifacts_enabled", &R::session_artifacts_enabled, Write::Always, Read::Defaulted),
        field("recommended_scan_after", &R::recommended_scan_after, Write::Always, Read::Required)};
};

// The list has room for several snapshots, but the sync puts in one, that of the source whose turn
// it is.
template <>
struct krelo::protocol::Record<krelo::service::AgentStatusSnapshotUploadRequest> {
    using R = krelo::service::AgentStatusSnapshotUploadRequest;
    static constexpr std::string_view name = "AgentStatusSnapshotUploadRequest";
    static constexpr auto fields = std::tuple{field("machine_id", &R::machine_id, Write::Always, Read::Required),
                                              field("snapshots", &R::snapshots, Write::Always, Read::Required)};
};

// The icon's URL and version are optional separately, so a reader must cope with one arriving
// without the other.
template <>
struct krelo::protocol::Record<krelo::service::AgentStatusSnapshotUploadResponse> {
    using R = krelo::service::AgentStatusSnapshotUploadResponse;
    static constexpr std::string_view name = "AgentStatusSnapshotUploadResponse";
    static constexpr auto fields = std::tuple{
        field("accepted", &R::accepted, Write::Always, Read::Required),
        field("machine_id", &R::machine_id, Write::Always, Read::Required),
        field("sources", &R::sources, Write::Always, Read::Required),
        field("machine_icon_url", &R::machine_icon_url, Write::NullWhenAbsent, Read::Optional),
        field("machine_icon_version", &R::machine_icon_version, Write::NullWhenAbsent, Read::Optional)};
};

template <>
struct krelo::protocol::Record<krelo::service::MachineIconFile> {
    using R = krelo::service::MachineIconFile;
    static constexpr std::string_view name = "MachineIconFile";
    // The entries stand in alphabetical order of their keys, which is what makes the written file
    // sorted; a new key must go in its sorted place, not at the end. A missing icon is written as
    // two nulls, while a file without machine_id does not read.
    static constexpr auto fields = std::tuple{field("icon_url", &R::icon_url, Write::NullWhenAbsent, Read::Optional),
                                              field("icon_version", &R::icon_version, Write::NullWhenAbsent,
                                                    Read::Optional),
                                              field("machine_id", &R::machine_id, Write::Always, Read::Required)};
};

// These lines follow the tables because a template specialization must be declared before a use
// that would instantiate it. A new record needs its table above, a line here and a KRELO_RECORD in
// the header.
KRELO_RECORD_CODEC(krelo::service::RelayTokenResponse);
KRELO_RECORD_CODEC(krelo::service::SnapshotBatchResponse);
KRELO_RECORD_CODEC(krelo::service::SnapshotStatusRequest);
KRELO_RECORD_CODEC(krelo::service::SnapshotStatusResponse);
KRELO_RECORD_CODEC(krelo::service::ActivityHintResponse);
KRELO_RECORD_CODEC(krelo::service::AgentStatusSnapshotUploadRequest);
KRELO_RECORD_CODEC(krelo::service::AgentStatusSnapshotUploadResponse);
KRELO_RECORD_CODEC(krelo::service::MachineIconFile);
