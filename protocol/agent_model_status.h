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

struct AgentModelStatus {
    std::optional<std::string> active_model;
    std::optional<std::string> default_model;
    std::optional<std::string> provider;
    std::vector<std::string> available_models;
    std::vector<AgentAvailableModelStatus> available_model_details;
    std::optional<std::uint64_t> context_window_tokens;
    friend bool operator==(const AgentModelStatus&, const AgentModelStatus&) = default;
};

template <>
struct Record<AgentAvailableModelStatus> {
    using R = AgentAvailableModelStatus;
    static constexpr std::string_view name = "AgentAvailableModelStatus";
    static constexpr auto fields = std::tuple{
        field("id", &R::id, Write::Always, Read::Required),
        field("provider", &R::provider, Write::NullWhenAbsent, Read::Optional),
        field("model_provider", &R::model_provider, Write::NullWhenAbsent, Read::Optional),
        field("billing_provider", &R::billing_provider, Write::NullWhenAbsent, Read::Optional),
        field("billing_channel", &R::billing_channel, Write::NullWhenAbsent, Read::Optional),
        field("auth_mode", &R::auth_mode, Write::NullWhenAbsent, Read::Optional),
        field("gateway_provider", &R::gateway_provider, Write::NullWhenAbsent, Read::Optional),
        field("subscription_product", &R::subscription_product, Write::NullWhenAbsent, Read::Optional),
        field("source_category", &R::source_category, Write::NullWhenAbsent, Read::Optional),
        field("account_identifier_hash", &R::account_identifier_hash, Write::OmitWhenAbsent, Read::Optional),
        field("organization_identifier_hash", &R::organization_identifier_hash, Write::OmitWhenAbsent,
              Read::Optional),
        field("credential_fingerprint_hash", &R::credential_fingerprint_hash, Write::OmitWhenAbsent, Read::Optional),
        field("billing_identity_evidence", &R::billing_identity_evidence, Write::OmitWhenAbsent, Read::Optional),
        field("billing_identity_confidence", &R::billing_identity_confidence, Write::Always, Read::Defaulted),
        field("context_window_tokens", &R::context_window_tokens, Write::NullWhenAbsent, Read::Optional),
        field("max_output_tokens", &R::max_output_tokens, Write::NullWhenAbsent, Read::Optional),
        field("supports_thinking", &R::supports_thinking, Write::NullWhenAbsent, Read::Optional),
        field("supports_images", &R::supports_images, Write::NullWhenAbsent, Read::Optional)};
};

template <>
struct Record<AgentModelStatus> {
    using R = AgentModelStatus;
    static constexpr std::string_view name = "AgentModelStatus";
    static constexpr auto fields = std::tuple{
        field("active_model", &R::active_model, Write::NullWhenAbsent, Read::Optional),
        field("default_model", &R::default_model, Write::NullWhenAbsent, Read::Optional),
        field("provider", &R::provider, Write::NullWhenAbsent, Read::Optional),
        field("available_models", &R::available_models, Write::Always, Read::Required),
        field("available_model_details", &R::available_model_details, Write::Always, Read::Defaulted),
        field("context_window_tokens", &R::context_window_tokens, Write::NullWhenAbsent, Read::Optional)};
};

}  // namespace krelo::protocol
