// How a Pi provider/model pair is billed and by whom, the model's vendor
// guessed from its id, and the one-way identity hints Pi's auth.json gives
// for a route. Pure functions: no files, no processes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "protocol/agent_model_status.h"
#include "protocol/json/value.h"

namespace krelo::service {

struct PiModelRoute {
    std::string provider;
    std::string model;
    std::optional<std::string> thinking_level;
    std::optional<std::string> model_provider;
    std::optional<std::string> billing_provider;
    std::optional<std::string> billing_channel;
    std::optional<std::string> auth_mode;
    std::optional<std::string> gateway_provider;
    std::optional<std::string> subscription_product;
    std::optional<std::string> source_category;

    // None for a blank provider or a model id that is not a safe model id.
    static std::optional<PiModelRoute> make(std::string_view provider, std::string_view model,
                                            std::optional<std::string_view> thinking_level);
    friend bool operator==(const PiModelRoute&, const PiModelRoute&) = default;
};

std::optional<std::string> infer_pi_model_provider_from_model(std::string_view model);

struct BillingIdentityHints {
    std::optional<std::string> account_identifier_hash;
    std::optional<std::string> organization_identifier_hash;
    std::optional<std::string> credential_fingerprint_hash;
    std::optional<std::string> billing_identity_evidence;
    protocol::AgentStatusConfidence billing_identity_confidence = protocol::AgentStatusConfidence::Unknown;
    friend bool operator==(const BillingIdentityHints&, const BillingIdentityHints&) = default;
};

// `auth` is Pi's auth.json as parsed (credentials included); only hashes of
// what it holds leave this function.
BillingIdentityHints pi_identity_hints_for_route(const std::optional<protocol::json::Value>& auth,
                                                 const PiModelRoute& route);

protocol::AgentAvailableModelStatus pi_model_detail_from_route(const PiModelRoute& route,
                                                               std::optional<std::uint64_t> context_window_tokens,
                                                               std::optional<std::uint64_t> max_output_tokens,
                                                               std::optional<bool> supports_thinking,
                                                               std::optional<bool> supports_images,
                                                               const std::optional<BillingIdentityHints>& hints);

}  // namespace krelo::service
