/*
 * Reads and writes the detected-uses cache and holds the rules that derive a use's plan
 * fingerprint and account label. The fingerprint joins product and window bucket, and
 * same_detected_use compares it as part of a use's identity; the label plays no part in that
 * comparison. The functions keep no state between calls. The field tables at the end describe the
 * JSON that the reader and the writer share.
 */
#include "protocol/detected_use.h"

#include <array>

#include "protocol/text.h"
#include "protocol/record_codec.h"

namespace krelo::protocol {

// A failure to parse goes back to the caller in the Result; it is not turned into an empty list
// here, so a damaged cache can be told from one without entries.
Result<std::vector<DetectedUse>> read_detected_uses(std::string_view text) {
    return from_json<std::vector<DetectedUse>>(text);
}

std::string write_detected_uses(const std::vector<DetectedUse>& uses) { return to_pretty_json(uses); }

// Looser than operator==: an absent fingerprint equals an empty one, and time, tokens, label and
// quota are ignored. Two sightings of one plan an hour apart are therefore the same use, though
// operator== calls them different.
bool same_detected_use(const DetectedUse& a, const DetectedUse& b) {
    // Takes the optional by reference and returns a view into the caller's string, so nothing is
    // copied. Taking it by value would leave the view dangling.
    auto text = [](const std::optional<std::string>& v) -> std::string_view { return v ? std::string_view(*v) : ""; };
    return a.gateway_provider == b.gateway_provider && text(a.plan_fingerprint) == text(b.plan_fingerprint) &&
           text(a.account_identifier_hash) == text(b.account_identifier_hash);
}

std::optional<std::string> detected_use_account_label(const std::optional<std::string>& subscription_product) {
    if (!subscription_product) return std::nullopt;
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kKnown{{{"pro", "Pro"},
                                                                                           {"max", "Max"},
                                                                                           {"team", "Team"},
                                                                                           {"plus", "Plus"},
                                                                                           {"free", "Free"},
                                                                                           {"business", "Business"},
                                                                                           {"enterprise", "Enterprise"}}};
    // Trimming serves the table lookup, which needs the whole text to match but ignores ASCII
    // case: " PRO " gives "Pro", while "max 5x" matches no entry and goes on to the word loop.
    std::string_view trimmed = text::trim(*subscription_product);
    for (const auto& [product, label] : kKnown)
        if (text::ascii_iequals(trimmed, product)) return std::string(label);
    // Rebuilds the label with single spaces between words, whatever white space stood there: "max
    // 5x" becomes "Max 5x". A product without any words gives a present but empty label, not
    // nullopt.
    std::string out;
    for (std::string_view word : text::split_white_space(*subscription_product)) {
        if (!out.empty()) out += ' ';
        out += text::upper_first(word);
    }
    return out;
}

std::optional<std::string> detected_use_plan_fingerprint(const std::optional<std::string>& subscription_product,
                                                         const std::optional<std::string>& plan_window_bucket) {
    // Checks presence before emptiness, since only a present optional may be dereferenced.
    // Requiring both parts avoids half fingerprints such as "pro::".
    if (!subscription_product || subscription_product->empty() || !plan_window_bucket || plan_window_bucket->empty())
        return std::nullopt;
    // The parts are joined as they stand, with no trimming or change of case: "pro" and "5h" give
    // "pro::5h", while "Pro" and "5h" give "Pro::5h". Those two count as different plans, even
    // though both products get the label "Pro".
    return *subscription_product + "::" + *plan_window_bucket;
}

}  // namespace krelo::protocol

template <>
struct krelo::protocol::Record<krelo::protocol::DetectedUseTokenSample> {
    using R = DetectedUseTokenSample;
    static constexpr std::string_view name = "DetectedUseTokenSample";
    static constexpr auto fields = std::tuple{field("at", &R::at, Write::Always, Read::Required),
                                              field("tokens", &R::tokens, Write::Always, Read::Required)};
};
template <>
struct krelo::protocol::Record<krelo::protocol::DetectedUse> {
    using R = DetectedUse;
    static constexpr std::string_view name = "DetectedUse";
    // The token list is written even when empty, yet reading falls back to a default if its key is
    // missing. The optional members are left out when absent, so an absent fingerprint and an
    // empty one look different in the file, although same_detected_use treats them alike.
    static constexpr auto fields = std::tuple{
        field("gateway_provider", &R::gateway_provider, Write::Always, Read::Required),
        field("plan_fingerprint", &R::plan_fingerprint, Write::OmitWhenAbsent, Read::Optional),
        field("account_identifier_hash", &R::account_identifier_hash, Write::OmitWhenAbsent, Read::Optional),
        field("subscription_product", &R::subscription_product, Write::OmitWhenAbsent, Read::Optional),
        field("account_label", &R::account_label, Write::OmitWhenAbsent, Read::Optional),
        field("last_seen_at", &R::last_seen_at, Write::Always, Read::Required),
        field("token_volume_recent", &R::token_volume_recent, Write::Always, Read::Defaulted),
        field("quota_window_state", &R::quota_window_state, Write::Always, Read::Required),
        field("quota_used_percent", &R::quota_used_percent, Write::OmitWhenAbsent, Read::Optional),
        field("quota_resets_at", &R::quota_resets_at, Write::OmitWhenAbsent, Read::Optional)};
};

// The sample has its own codec because each DetectedUse holds a list of samples, and writing or
// reading a use needs both.
KRELO_RECORD_CODEC(krelo::protocol::DetectedUseTokenSample);
KRELO_RECORD_CODEC(krelo::protocol::DetectedUse);
