// The backend's setup-run records: the run, its sources, a queued action,
// the run's detail, the next-action answer and the attach answer. Read
// strictly (a required key missing, a known key twice or a value of the
// wrong type fails; unknown keys are skipped; an absent or null optional is
// absent; nothing is trimmed). Each is one JSON object; only the attach
// answer is also read from an array of its fields in order.
// Written back with every field, an absent optional as null. They sit below
// setup and sources because both act on actions and details.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/codec.h"
#include "protocol/json/value.h"

namespace krelo::service {

struct SetupRunApiRun {
    std::string id;
    std::string status;
    std::optional<std::string> machine_id;
    friend bool operator==(const SetupRunApiRun&, const SetupRunApiRun&) = default;
};

struct SetupRunSourceApiResponse {
    std::string source;
    bool detected = false;
    std::uint64_t readiness_percent = 0;  // no upper bound
    std::string state;
    std::vector<std::string> missing_fields;  // absent reads as empty
    friend bool operator==(const SetupRunSourceApiResponse&, const SetupRunSourceApiResponse&) = default;
};

struct SetupRunActionApiResponse {
    std::string id;
    std::string action_type;            // any text; the action loop refuses what it does not know
    std::optional<std::string> source;  // any text, as received
    friend bool operator==(const SetupRunActionApiResponse&, const SetupRunActionApiResponse&) = default;
};

struct SetupRunDetailApiResponse {
    SetupRunApiRun run;
    std::vector<SetupRunSourceApiResponse> sources;  // absent reads as empty; null is refused
    std::optional<SetupRunActionApiResponse> next_action;
    std::optional<protocol::json::Value> next_question;  // any value but null, kept as it came
    std::optional<std::string> setup_claim_url;
    friend bool operator==(const SetupRunDetailApiResponse&, const SetupRunDetailApiResponse&) = default;
};

// Absent or null: nothing is queued.
struct SetupRunNextActionResponse {
    std::optional<SetupRunActionApiResponse> action;
    friend bool operator==(const SetupRunNextActionResponse&, const SetupRunNextActionResponse&) = default;
};

// POST /api/v1/setup-claims/{claim}/attach
struct SetupRunAttachResponse {
    std::string setup_run_id;
    std::string setup_run_token;  // a secret: stored, never logged
    std::string expires_at;
    SetupRunApiRun run;
    friend bool operator==(const SetupRunAttachResponse&, const SetupRunAttachResponse&) = default;
};

// One entry per detected source, in the detail's order: its missing_fields,
// readiness_percent, source and state (the detected flag left out).
protocol::json::Array detected_source_entries(const SetupRunDetailApiResponse& detail);

}  // namespace krelo::service

KRELO_RECORD(krelo::service::SetupRunApiRun);
KRELO_RECORD(krelo::service::SetupRunSourceApiResponse);
KRELO_RECORD(krelo::service::SetupRunActionApiResponse);
KRELO_RECORD(krelo::service::SetupRunDetailApiResponse);
KRELO_RECORD(krelo::service::SetupRunNextActionResponse);
KRELO_RECORD(krelo::service::SetupRunAttachResponse);
