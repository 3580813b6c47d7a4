/*
 * Turns raw account details into the shared plan, product, hash and evidence values, and defines
 * the wire form of AgentAccountStatus. A vendor's plan goes through normalized_plan_type first,
 * and its result is what subscription_product_for expects. Identifiers go through identity_hash,
 * and the presence of the resulting hashes decides the label from billing_identity_evidence_for.
 * The functions keep no state, and the record does not call them: whoever fills an
 * AgentAccountStatus stores the results in it.
 */
#include "protocol/agent_account.h"

#include <openssl/evp.h>

#include "protocol/text.h"
#include "protocol/record_codec.h"

namespace krelo::protocol {

// " Pro Max/20x " becomes "pro_max_20x". Runs are not collapsed, so "a - b" gives "a___b", and a
// lone "-" gives "_" because trimming takes off white space only.
std::optional<std::string> normalized_plan_type(std::string_view vendor_plan) {
    std::string lowered = text::ascii_lower(text::trim(vendor_plan));
    if (lowered.empty()) return std::nullopt;
    std::string out;
    out.reserve(lowered.size());
    for (std::size_t pos = 0; pos < lowered.size();) {
        // Decoding whole characters lets a white-space character of several bytes become one "_".
        // Bytes that do not decode are copied unchanged.
        auto d = text::decode_at(lowered, pos);
        char c = lowered[pos];
        if ((d.valid && text::is_white_space(d.scalar)) || c == '-' || c == '/')
            out += '_';
        else
            out.append(lowered, pos, d.length);
        // The loop ends only because each decoded length is at least one, for invalid bytes too.
        pos += d.length;
    }
    return out;
}

// Expects a plan already normalised, because the prefix test is case-sensitive. For Codex "plus"
// gives "chatgpt_plus", and passing that in again returns it unchanged.
std::optional<std::string> subscription_product_for(SourceKind source, std::string_view plan_type) {
    std::string_view prefix;
    switch (source) {
        case SourceKind::Codex: prefix = "chatgpt_"; break;
        case SourceKind::ClaudeCode: prefix = "claude_"; break;
        case SourceKind::Pi: return std::nullopt;
    }
    // Without this check an empty plan would come back as the bare prefix.
    if (plan_type.empty()) return std::nullopt;
    if (plan_type.starts_with(prefix)) return std::string(plan_type);
    return std::string(prefix) + std::string(plan_type);
}

std::optional<std::string> identity_hash(std::string_view provider, std::string_view kind,
                                         std::string_view identifier) {
    // Only the identifier is checked for being empty; an empty provider or kind is still hashed.
    // Identifiers that differ only in ASCII case get the same hash.
    std::string id = text::ascii_lower(text::trim(identifier));
    if (id.empty()) return std::nullopt;
    std::string input = text::ascii_lower(text::trim(provider));
    // The colon keeps neighbouring parts apart: without it "ab" with "c" and "a" with "bc" would
    // give the same input. Changing the separator or the order changes every hash and breaks
    // matching with stored ones.
    input += ':';
    input += text::ascii_lower(text::trim(kind));
    input += ':';
    input += id;

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A digest failure looks the same to the caller as an empty identifier: no hash.
    if (EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr) != 1) return std::nullopt;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // The high half of the byte goes first, so 0x3a is written "3a" and the 32 bytes give 64
        // digits.
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0x0f];
    }
    return hex;
}

std::optional<std::string> billing_identity_evidence_for(const std::optional<std::string>& credential_fingerprint_hash,
                                                         const std::optional<std::string>& account_identifier_hash,
                                                         const std::optional<std::string>& organization_identifier_hash) {
    // Only presence is tested, so a hash that is present but empty would still count. With both an
    // account and an organization hash the answer is "provider_account_id".
    if (credential_fingerprint_hash) return "credential_fingerprint";
    if (account_identifier_hash) return "provider_account_id";
    if (organization_identifier_hash) return "organization_identifier";
    return std::nullopt;
}

}  // namespace krelo::protocol

template <>
struct krelo::protocol::Record<krelo::protocol::AgentAccountStatus> {
    using R = AgentAccountStatus;
    static constexpr std::string_view name = "AgentAccountStatus";
    // The three hashes and the evidence label are left out when absent, while the other optional
    // members are written as null. `billing_identity_confidence` is the one defaulted field: a
    // text without it can still be read, whereas one without `confidence` cannot.
    static constexpr auto fields = std::tuple{
        field("login_state", &R::login_state, Write::Always, Read::Required),
        field("provider", &R::provider, Write::NullWhenAbsent, Read::Optional),
        field("auth_method", &R::auth_method, Write::NullWhenAbsent, Read::Optional),
        field("email", &R::email, Write::NullWhenAbsent, Read::Optional),
        field("account_id", &R::account_id, Write::NullWhenAbsent, Read::Optional),
        field("organization_id", &R::organization_id, Write::NullWhenAbsent, Read::Optional),
        field("organization_label", &R::organization_label, Write::NullWhenAbsent, Read::Optional),
        field("plan_type", &R::plan_type, Write::NullWhenAbsent, Read::Optional),
        field("subscription_product", &R::subscription_product, Write::NullWhenAbsent, Read::Optional),
        field("billing_channel", &R::billing_channel, Write::NullWhenAbsent, Read::Optional),
        field("account_identifier_hash", &R::account_identifier_hash, Write::OmitWhenAbsent, Read::Optional),
        field("organization_identifier_hash", &R::organization_identifier_hash, Write::OmitWhenAbsent,
              Read::Optional),
        field("credential_fingerprint_hash", &R::credential_fingerprint_hash, Write::OmitWhenAbsent, Read::Optional),
        field("billing_identity_evidence", &R::billing_identity_evidence, Write::OmitWhenAbsent, Read::Optional),
        field("billing_identity_confidence", &R::billing_identity_confidence, Write::Always, Read::Defaulted),
        field("confidence", &R::confidence, Write::Always, Read::Required)};
};

KRELO_RECORD_CODEC(krelo::protocol::AgentAccountStatus);
