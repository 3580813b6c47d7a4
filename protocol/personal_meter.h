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

// The builder's delta is Unavailable when the setting is false, or absent with no detected uses,
// and Unknown in the other cases.
enum class PersonalMeterLocalValueStatus { Available, Unavailable, Unknown };
template <>
struct Enum<PersonalMeterLocalValueStatus> {
    // The names stand in the order of the enumerators: Unavailable has value 1 and its name is at
    // index 1. A new enumerator needs a name at the same place and a larger array size.
    static constexpr std::array<std::string_view, 3> wire{"available", "unavailable", "unknown"};
};

// Disabled is an explicit false setting and wins over the others. Without a collector record,
// Unknown means the setting is true and Unavailable that it is absent.
enum class PersonalMeterLocalCollectorStatus { Ok, Disabled, Failing, Unavailable, Unknown };
template <>
struct Enum<PersonalMeterLocalCollectorStatus> {
    static constexpr std::array<std::string_view, 5> wire{"ok", "disabled", "failing", "unavailable", "unknown"};
};

// Unavailable means there was neither an agent status nor a collector success; Unknown means there
// was some sign of the source but no verdict.
enum class PersonalMeterLocalFreshnessStatus { Fresh, Stale, Error, Unsupported, Unavailable, Unknown };
template <>
struct Enum<PersonalMeterLocalFreshnessStatus> {
    static constexpr std::array<std::string_view, 6> wire{"fresh",       "stale",       "error",
                                                          "unsupported", "unavailable", "unknown"};
};

// This text is sent in each snapshot, so changing it changes what readers see.
inline constexpr std::string_view kPersonalMeterSchemaVersion = "personal_meter.local_snapshot.v1";

// The account as the agent status reports it, with label and hash filled from other parts where it
// lacks them.
struct PersonalMeterLocalAccount {
    AgentLoginState login_state = AgentLoginState::Unknown;
    // Can hold the account's email address, which is the first choice for it.
    std::optional<std::string> label;
    std::optional<std::string> account_identifier_hash;
    AgentStatusConfidence confidence = AgentStatusConfidence::Unknown;
    friend bool operator==(const PersonalMeterLocalAccount&, const PersonalMeterLocalAccount&) = default;
};

struct PersonalMeterLocalCollector {
    // Derived from the setting and the state, whereas `state` below is the collector's own value,
    // absent when there is no record.
    PersonalMeterLocalCollectorStatus status = PersonalMeterLocalCollectorStatus::Unknown;
    std::optional<LocalCollectorState> state;
    std::optional<bool> local_usage_reconciliation_enabled;
    std::optional<std::string> last_scan_started_at;
    std::optional<std::string> last_scan_finished_at;
    std::optional<std::string> last_success_at;
    // Zero both when the last scan uploaded nothing and when there is no record; the presence of
    // `state` tells the two apart.
    std::uint64_t last_uploaded_count = 0;
    std::uint64_t last_scanned_session_count = 0;
    std::uint64_t last_scanned_file_count = 0;
    bool last_scan_cap_hit = false;
    std::optional<std::string> collector_version;
    std::optional<std::string> parser_version;
    friend bool operator==(const PersonalMeterLocalCollector&, const PersonalMeterLocalCollector&) = default;
};

// Local use that has been seen but is not part of the totals, with the reason for its status.
struct PersonalMeterLocalDelta {
    PersonalMeterLocalValueStatus status = PersonalMeterLocalValueStatus::Unknown;
    bool included_in_totals = false;
    // A fixed text naming the case that chose the status, for example
    // "no_local_usage_evidence_yet" when the setting is true and no use was detected.
    std::string basis;
    // The builder leaves the period and the three amounts below absent, so they are missing from
    // the written object instead of appearing as zero.
    std::optional<std::string> since;
    std::optional<std::string> until;
    std::optional<std::uint64_t> total_tokens;
    std::optional<std::uint64_t> request_count;
    std::optional<std::uint64_t> estimated_cost_usd_micros;
    // Counts detected uses, not samples: one use with five samples counts as one.
    std::uint64_t detected_use_count = 0;
    // One entry for each distinct `at`, in ascending byte order, with the tokens of all uses added
    // up.
    std::vector<DetectedUseTokenSample> recent_token_volume;
    friend bool operator==(const PersonalMeterLocalDelta&, const PersonalMeterLocalDelta&) = default;
};

struct PersonalMeterLocalFreshness {
    PersonalMeterLocalFreshnessStatus status = PersonalMeterLocalFreshnessStatus::Unknown;
    std::optional<std::string> captured_at;
    std::optional<std::string> expires_at;
    std::optional<std::string> last_seen_at;
    std::optional<std::string> last_verified_at;
    // Kept next to captured_at because it comes from the collector and can be present without an
    // agent status.
    std::optional<std::string> collector_last_success_at;
    friend bool operator==(const PersonalMeterLocalFreshness&, const PersonalMeterLocalFreshness&) = default;
};

struct PersonalMeterLocalSourceSnapshot {
    SourceKind source = SourceKind::Codex;
    std::string app;
    bool included_in_totals = false;
    std::optional<std::string> provider;
    // Absent when the agent status has no account, even if a plan observation or a detected use
    // carries an account label.
    std::optional<PersonalMeterLocalAccount> account;
    std::optional<std::string> model;
    std::optional<std::string> plan;
    std::vector<AgentQuotaWindow> quota_windows;
    PersonalMeterLocalDelta pending_local_delta;
    PersonalMeterLocalFreshness freshness;
    PersonalMeterLocalCollector collector;
    // The confidence of the account if there is one, else of the chosen plan observation, else
    // Unknown.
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
    // The default counts as healthy: any state but Failing gives the status Ok unless the setting
    // is false.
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

// The evidence about one source. Every part may be absent or empty; the builder then falls back to
// the next part or to Unknown or Unavailable.
struct PersonalMeterSourceInput {
    SourceKind source = SourceKind::Codex;
    std::optional<AgentStatusSnapshot> agent_status;
    // Order matters when none is marked current, since the first is then used.
    std::vector<AgentStatusPlanObservation> plan_observations;
    // All of them feed the count and the token samples, but just the first supplies a fallback
    // label, hash, plan or gateway provider.
    std::vector<DetectedUse> detected_uses;
    std::optional<PersonalMeterCollectorInput> collector;  // absent: no collector health record
    std::optional<bool> local_usage_reconciliation_enabled;  // absent: the backend has not said
    std::optional<std::string> last_seen_at;
    std::optional<std::string> last_verified_at;
    // These come before the agent's diagnostics and can use up the whole warning limit.
    std::vector<std::string> problem_titles;
    std::vector<std::string> recommended_action_titles;
};

// One limit for problem titles and diagnostics together, not one for each.
inline constexpr std::size_t kPersonalMeterMaxWarnings = 8;

PersonalMeterLocalSourceSnapshot build_personal_meter_source(const PersonalMeterSourceInput& input);

// One entry per input in order; only `only`'s entry when it is given.
PersonalMeterLocalSnapshot build_personal_meter_snapshot(std::string generated_at, std::string machine_id,
                                                         std::span<const PersonalMeterSourceInput> sources,
                                                         std::optional<SourceKind> only = std::nullopt);

}  // namespace krelo::protocol

// A new record needs a line here, a field table in the .cpp and a matching KRELO_RECORD_CODEC line
// there, which defines the Codec's write and read.
KRELO_RECORD(krelo::protocol::PersonalMeterLocalAccount);
KRELO_RECORD(krelo::protocol::PersonalMeterLocalCollector);
KRELO_RECORD(krelo::protocol::PersonalMeterLocalDelta);
KRELO_RECORD(krelo::protocol::PersonalMeterLocalFreshness);
KRELO_RECORD(krelo::protocol::PersonalMeterLocalSourceSnapshot);
KRELO_RECORD(krelo::protocol::PersonalMeterLocalSnapshot);
