// The account an agent works under, and the value rules every record that
// carries plan or billing identity shares: the normalised plan, the
// subscription product, the one-way identity hashes and the evidence label.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "protocol/codec.h"
#include "protocol/shared_enums.h"

namespace krelo::protocol {

struct AgentAccountStatus {
    AgentLoginState login_state = AgentLoginState::Unknown;
    std::optional<std::string> provider;
    std::optional<std::string> auth_method;
    std::optional<std::string> email;
    std::optional<std::string> account_id;
    std::optional<std::string> organization_id;
    std::optional<std::string> organization_label;
    std::optional<std::string> plan_type;
    std::optional<std::string> subscription_product;
    std::optional<std::string> billing_channel;
    std::optional<std::string> account_identifier_hash;
    std::optional<std::string> organization_identifier_hash;
    std::optional<std::string> credential_fingerprint_hash;
    std::optional<std::string> billing_identity_evidence;
    AgentStatusConfidence billing_identity_confidence = AgentStatusConfidence::Unknown;
    AgentStatusConfidence confidence = AgentStatusConfidence::Unknown;
    friend bool operator==(const AgentAccountStatus&, const AgentAccountStatus&) = default;
};

// The vendor's plan name trimmed, ASCII lower-cased, with every white-space
// character, "-" and "/" turned into "_"; absent when nothing is left.
std::optional<std::string> normalized_plan_type(std::string_view vendor_plan);

// The plan with its product family's prefix ("chatgpt_" for Codex, "claude_"
// for Claude Code) unless it already has it; Pi has no product family, so
// absent there.
std::optional<std::string> subscription_product_for(SourceKind source, std::string_view plan_type);

// SHA-256 (64 lower-case hex digits) of "provider:kind:identifier", each part
// trimmed and ASCII lower-cased, so one identity hashes alike everywhere.
// Absent when the identifier is empty after trimming. Kinds in use:
// "account", "organization", "credential", "project", "service_account".
std::optional<std::string> identity_hash(std::string_view provider, std::string_view kind,
                                         std::string_view identifier);

// The strongest hash present: "credential_fingerprint", then
// "provider_account_id", then "organization_identifier"; absent when none.
std::optional<std::string> billing_identity_evidence_for(const std::optional<std::string>& credential_fingerprint_hash,
                                                         const std::optional<std::string>& account_identifier_hash,
                                                         const std::optional<std::string>& organization_identifier_hash);

}  // namespace krelo::protocol

KRELO_RECORD(krelo::protocol::AgentAccountStatus);
