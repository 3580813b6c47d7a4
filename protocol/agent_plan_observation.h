// One sighting of the plan and billing identity an agent works under. Shares
// its identity keys and their meaning with the account; every text is left
// out when absent.
#pragma once

#include <optional>
#include <string>

#include "protocol/codec.h"
#include "protocol/shared_enums.h"

namespace krelo::protocol {

struct AgentStatusPlanObservation {
    std::optional<std::string> observed_at;
    std::optional<std::string> evidence_method;
    std::optional<std::string> source_session_id;
    std::optional<std::string> provider;
    std::optional<std::string> billing_provider;
    std::optional<std::string> model_provider;
    std::optional<std::string> billing_channel;
    std::optional<std::string> auth_mode;
    std::optional<std::string> gateway_provider;
    std::optional<std::string> subscription_product;
    std::optional<std::string> plan_type;
    std::optional<std::string> account_label;
    std::optional<std::string> account_id;
    std::optional<std::string> organization_label;
    std::optional<std::string> organization_id;
    std::optional<std::string> account_identifier_hash;
    std::optional<std::string> organization_identifier_hash;
    std::optional<std::string> credential_fingerprint_hash;
    std::optional<std::string> billing_identity_evidence;
    AgentStatusConfidence billing_identity_confidence = AgentStatusConfidence::Unknown;
    AgentStatusConfidence confidence = AgentStatusConfidence::Unknown;
    std::optional<bool> is_current;
    friend bool operator==(const AgentStatusPlanObservation&, const AgentStatusPlanObservation&) = default;
};

}  // namespace krelo::protocol

KRELO_RECORD(krelo::protocol::AgentStatusPlanObservation);
