// The models an agent is set to use and can reach, with one route record per
// reachable model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/codec.h"
#include "protocol/shared_enums.h"

namespace krelo::protocol {

// Apart from id and the confidence, a member may hold no value, so each supports flag has three
// states: true, false and absent. Test for presence before reading false as an answer.
struct AgentAvailableModelStatus {
    std::string id;
    std::optional<std::string> provider;
    std::optional<std::string> model_provider;
    std::optional<std::string> billing_provider;
    std::optional<std::string> billing_channel;
    std::optional<std::string> auth_mode;
    std::optional<std::string> gateway_provider;
    std::optional<std::string> subscription_product;
    std::optional<std::string> source_category;
    std::optional<std::string> account_identifier_hash;
    std::optional<std::string> organization_identifier_hash;
    std::optional<std::string> credential_fingerprint_hash;
    std::optional<std::string> billing_identity_evidence;
    AgentStatusConfidence billing_identity_confidence = AgentStatusConfidence::Unknown;
    std::optional<std::uint64_t> context_window_tokens;
    std::optional<std::uint64_t> max_output_tokens;
    std::optional<bool> supports_thinking;
    std::optional<bool> supports_images;
    friend bool operator==(const AgentAvailableModelStatus&, const AgentAvailableModelStatus&) = default;
};

// Neither the type nor its codec checks that the two lists agree in length or order, so match a
// name to its details by id, not by index.
struct AgentModelStatus {
    std::optional<std::string> active_model;
    std::optional<std::string> default_model;
    std::optional<std::string> provider;
    std::vector<std::string> available_models;
    std::vector<AgentAvailableModelStatus> available_model_details;
    std::optional<std::uint64_t> context_window_tokens;
    // Compares the lists element by element, so the same models in another order make two statuses
    // unequal.
    friend bool operator==(const AgentModelStatus&, const AgentModelStatus&) = default;
};

}  // namespace krelo::protocol

// Code that reads or writes the record must see this declaration first; without it Codec<T> is
// just the undefined primary template.
KRELO_RECORD(krelo::protocol::AgentAvailableModelStatus);
KRELO_RECORD(krelo::protocol::AgentModelStatus);
