// The setup payload that "setup", "setup_answer" and "setup_action" answer:
// where the setup run stands (its status, the sources the backend detected,
// what it wants next) and the results of the setup actions run during the
// request.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "krelo-service/backend/setup_run_api_records.h"
#include "protocol/codec.h"
#include "protocol/json/value.h"

namespace krelo::service {

// One executed setup action, in the order executed.
struct SetupActionResult {
    std::string action_id;
    std::string action_type;            // as received
    std::optional<std::string> source;  // as received
    std::string status;                 // the outcome's
    std::optional<SetupRunDetailApiResponse> detail;  // the completion's answer
    friend bool operator==(const SetupActionResult&, const SetupActionResult&) = default;
};

// actions, claim_code_provided (false here), detected_sources, next_action,
// next_question, setup_claim_url, setup_run_id, source_count, status.
protocol::json::Value setup_result_from_detail(std::string setup_run_id, SetupRunDetailApiResponse detail,
                                               std::vector<SetupActionResult> actions);

}  // namespace krelo::service

KRELO_RECORD(krelo::service::SetupActionResult);
