// The personal meter: the per-machine summary of what the daemon knows
// locally about each agent, answered to "personal_meter_local_snapshot".
// Only ever written, as a value tree. The builder is one pure function over
// plain inputs so the health projection can feed it from whatever it holds.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/agent_plan_observation.h"
#include "protocol/agent_quota_window.h"
#include "protocol/agent_status_snapshot.h"
#include "protocol/codec.h"
#include "protocol/detected_use.h"
#include "protocol/shared_enums.h"

namespace krelo::protocol {

enum class PersonalMeterLocalValueStatus { Available, Unavailable, Unknown };
template <>
struct Enum<PersonalMeterLocalValueStatus> {
    static constexpr std::array<std::string_view, 3> wire{"available", "unavailable", "unknown"};
};

enum class PersonalMeterLocalCollectorStatus { Ok, Disabled, Failing, Unavailable, Unknown };
template <>
struct Enum<PersonalMeterLocalCollectorStatus> {
    static constexpr std::array<std::string_view, 5> wire{"ok", "disabled", "failing", "unavailable", "unknown"};
};

enum class PersonalMeterLocalFreshnessStatus { Fresh, Stale, Error, Unsupported, Unavailable, Unknown };
template <>
struct Enum<PersonalMeterLocalFreshnessStatus> {
    static constexpr std::array<std::string_view, 6> wire{"fresh",       "stale",       "error",
                                                          "unsupported", "unavailable", "unknown"};
};

inline constexpr std::string_view kPersonalMeterSchemaVersion = "personal_meter.local_snapshot.v1";

struct PersonalMeterLocalAccount {
    AgentLoginState login_state = AgentLoginState::Unknown;
    std::optional<std::string> label;
    std::optional<std::string> account_identifier_hash;
    AgentStatusConfidence confidence = AgentStatusConfidence::Unknown;
    friend bool operator==(const PersonalMeterLocalAccount&, const PersonalMeterLocalAccount&) = default;
};

struct PersonalMeterLocalCollector {
    PersonalMeterLocalCollectorStatus status = PersonalMeterLocalCollectorStatus::Unknown;
    std::optional<LocalCollectorState> state;
    std::optional<bool> local_usage_reconciliation_enabled;
    std::optional<std::string> last_scan_started_at;
    std::optional<std::string> last_scan_finished_at;
    std::optional<std::string> last_success_at;
    std::uint64_t last_uploaded_count = 0;
    std::uint64_t last_scanned_session_count = 0;
    std::uint64_t last_scanned_file_count = 0;
    bool last_scan_cap_hit = false;
    std::optional<std::string> collector_version;
    std::optional<std::string> parser_version;
    friend bool operator==(const PersonalMeterLocalCollector&, const PersonalMeterLocalCollector&) = default;
};

struct PersonalMeterLocalDelta {
    PersonalMeterLocalValueStatus status = PersonalMeterLocalValueStatus::Unknown;
    bool included_in_totals = false;
    std::string basis;
    std::optional<std::string> since;
    std::optional<std::string> until;
    std::optional<std::uint64_t> total_tokens;
    std::optional<std::uint64_t> request_count;
    std::optional<std::uint64_t> estimated_cost_usd_micros;
    std::uint64_t detected_use_count = 0;
    std::vector<DetectedUseTokenSample> recent_token_volume;
    friend bool operator==(const PersonalMeterLocalDelta&, const PersonalMeterLocalDelta&) = default;
};

struct PersonalMeterLocalFreshness {
    PersonalMeterLocalFreshnessStatus status = PersonalMeterLocalFreshnessStatus::Unknown;
    std::optional<std::string> captured_at;
    std::optional<std::string> expires_at;
    std::optional<std::string> last_seen_at;
    std::optional<std::string> last_verified_at;
    std::optional<std::string> collector_last_success_at;
    friend bool operator==(const PersonalMeterLocalFreshness&, const PersonalMeterLocalFreshness&) = default;
};

struct PersonalMeterLocalSourceSnapshot {
    SourceKind source = SourceKind::Codex;
    std::string app;
    bool included_in_totals = false;
    std::optional<std::string> provider;
    std::optional<PersonalMeterLocalAccount> account;
    std::optional<std::string> model;
    std::optional<std::string> plan;
    std::vector<AgentQuotaWindow> quota_windows;
    PersonalMeterLocalDelta pending_local_delta;
    PersonalMeterLocalFreshness freshness;
    PersonalMeterLocalCollector collector;
    AgentStatusConfidence confidence = AgentStatusConfidence::Unknown;
    std::vector<std::string> warnings;
    std::optional<std::string> recommendation;
    friend bool operator==(const PersonalMeterLocalSourceSnapshot&, const PersonalMeterLocalSourceSnapshot&) = default;
};

struct PersonalMeterLocalSnapshot {
    std::string schema_version = std::string(kPersonalMeterSchemaVersion);
    std::string generated_at;
    std::string machine_id;
    std::vector<PersonalMeterLocalSourceSnapshot> sources;
    friend bool operator==(const PersonalMeterLocalSnapshot&, const PersonalMeterLocalSnapshot&) = default;
};

// What the builder needs of one source's health, as plain values.
struct PersonalMeterCollectorInput {
    LocalCollectorState state = LocalCollectorState::Idle;
    std::optional<std::string> last_scan_started_at;
    std::optional<std::string> last_scan_finished_at;
    std::optional<std::string> last_success_at;
    std::uint64_t last_uploaded_count = 0;
    std::uint64_t last_scanned_session_count = 0;
    std::uint64_t last_scanned_file_count = 0;
    bool last_scan_cap_hit = false;
    std::optional<std::string> collector_version;
    std::optional<std::string> parser_version;
};

struct PersonalMeterSourceInput {
    SourceKind source = SourceKind::Codex;
    std::optional<AgentStatusSnapshot> agent_status;
    std::vector<AgentStatusPlanObservation> plan_observations;
    std::vector<DetectedUse> detected_uses;
    std::optional<PersonalMeterCollectorInput> collector;  // absent: no collector health record
    std::optional<bool> local_usage_reconciliation_enabled;  // absent: the backend has not said
    std::optional<std::string> last_seen_at;
    std::optional<std::string> last_verified_at;
    std::vector<std::string> problem_titles;
    std::vector<std::string> recommended_action_titles;
};

inline constexpr std::size_t kPersonalMeterMaxWarnings = 8;

PersonalMeterLocalSourceSnapshot build_personal_meter_source(const PersonalMeterSourceInput& input);

// One entry per input in order; only `only`'s entry when it is given.
PersonalMeterLocalSnapshot build_personal_meter_snapshot(std::string generated_at, std::string machine_id,
                                                         std::span<const PersonalMeterSourceInput> sources,
                                                         std::optional<SourceKind> only = std::nullopt);

template <>
struct Record<PersonalMeterLocalAccount> {
    using R = PersonalMeterLocalAccount;
    static constexpr std::string_view name = "PersonalMeterLocalAccount";
    static constexpr auto fields = std::tuple{
        field("login_state", &R::login_state, Write::Always, Read::Required),
        field("label", &R::label, Write::OmitWhenAbsent, Read::Optional),
        field("account_identifier_hash", &R::account_identifier_hash, Write::OmitWhenAbsent, Read::Optional),
        field("confidence", &R::confidence, Write::Always, Read::Required)};
};

template <>
struct Record<PersonalMeterLocalCollector> {
    using R = PersonalMeterLocalCollector;
    static constexpr std::string_view name = "PersonalMeterLocalCollector";
    static constexpr auto fields = std::tuple{
        field("status", &R::status, Write::Always, Read::Required),
        field("state", &R::state, Write::OmitWhenAbsent, Read::Optional),
        field("local_usage_reconciliation_enabled", &R::local_usage_reconciliation_enabled, Write::OmitWhenAbsent,
              Read::Optional),
        field("last_scan_started_at", &R::last_scan_started_at, Write::OmitWhenAbsent, Read::Optional),
        field("last_scan_finished_at", &R::last_scan_finished_at, Write::OmitWhenAbsent, Read::Optional),
        field("last_success_at", &R::last_success_at, Write::OmitWhenAbsent, Read::Optional),
        field("last_uploaded_count", &R::last_uploaded_count, Write::Always, Read::Required),
        field("last_scanned_session_count", &R::last_scanned_session_count, Write::Always, Read::Required),
        field("last_scanned_file_count", &R::last_scanned_file_count, Write::Always, Read::Required),
        field("last_scan_cap_hit", &R::last_scan_cap_hit, Write::Always, Read::Required),
        field("collector_version", &R::collector_version, Write::OmitWhenAbsent, Read::Optional),
        field("parser_version", &R::parser_version, Write::OmitWhenAbsent, Read::Optional)};
};

template <>
struct Record<PersonalMeterLocalDelta> {
    using R = PersonalMeterLocalDelta;
    static constexpr std::string_view name = "PersonalMeterLocalDelta";
    static constexpr auto fields = std::tuple{
        field("status", &R::status, Write::Always, Read::Required),
        field("included_in_totals", &R::included_in_totals, Write::Always, Read::Required),
        field("basis", &R::basis, Write::Always, Read::Required),
        field("since", &R::since, Write::OmitWhenAbsent, Read::Optional),
        field("until", &R::until, Write::OmitWhenAbsent, Read::Optional),
        field("total_tokens", &R::total_tokens, Write::OmitWhenAbsent, Read::Optional),
        field("request_count", &R::request_count, Write::OmitWhenAbsent, Read::Optional),
        field("estimated_cost_usd_micros", &R::estimated_cost_usd_micros, Write::OmitWhenAbsent, Read::Optional),
        field("detected_use_count", &R::detected_use_count, Write::Always, Read::Required),
        field("recent_token_volume", &R::recent_token_volume, Write::OmitWhenEmpty, Read::Defaulted)};
};

template <>
struct Record<PersonalMeterLocalFreshness> {
    using R = PersonalMeterLocalFreshness;
    static constexpr std::string_view name = "PersonalMeterLocalFreshness";
    static constexpr auto fields = std::tuple{
        field("status", &R::status, Write::Always, Read::Required),
        field("captured_at", &R::captured_at, Write::OmitWhenAbsent, Read::Optional),
        field("expires_at", &R::expires_at, Write::OmitWhenAbsent, Read::Optional),
        field("last_seen_at", &R::last_seen_at, Write::OmitWhenAbsent, Read::Optional),
        field("last_verified_at", &R::last_verified_at, Write::OmitWhenAbsent, Read::Optional),
        field("collector_last_success_at", &R::collector_last_success_at, Write::OmitWhenAbsent, Read::Optional)};
};

template <>
struct Record<PersonalMeterLocalSourceSnapshot> {
    using R = PersonalMeterLocalSourceSnapshot;
    static constexpr std::string_view name = "PersonalMeterLocalSourceSnapshot";
    static constexpr auto fields = std::tuple{
        field("source", &R::source, Write::Always, Read::Required),
        field("app", &R::app, Write::Always, Read::Required),
        field("included_in_totals", &R::included_in_totals, Write::Always, Read::Required),
        field("provider", &R::provider, Write::OmitWhenAbsent, Read::Optional),
        field("account", &R::account, Write::OmitWhenAbsent, Read::Optional),
        field("model", &R::model, Write::OmitWhenAbsent, Read::Optional),
        field("plan", &R::plan, Write::OmitWhenAbsent, Read::Optional),
        field("quota_windows", &R::quota_windows, Write::Always, Read::Defaulted),
        field("pending_local_delta", &R::pending_local_delta, Write::Always, Read::Required),
        field("freshness", &R::freshness, Write::Always, Read::Required),
        field("collector", &R::collector, Write::Always, Read::Required),
        field("confidence", &R::confidence, Write::Always, Read::Required),
        field("warnings", &R::warnings, Write::OmitWhenEmpty, Read::Defaulted),
        field("recommendation", &R::recommendation, Write::OmitWhenAbsent, Read::Optional)};
};

template <>
struct Record<PersonalMeterLocalSnapshot> {
    using R = PersonalMeterLocalSnapshot;
    static constexpr std::string_view name = "PersonalMeterLocalSnapshot";
    static constexpr auto fields = std::tuple{
        field("schema_version", &R::schema_version, Write::Always, Read::Required),
        field("generated_at", &R::generated_at, Write::Always, Read::Required),
        field("machine_id", &R::machine_id, Write::Always, Read::Required),
        field("sources", &R::sources, Write::Always, Read::Defaulted)};
};

}  // namespace krelo::protocol
