/*
 * Strips a snapshot before it goes to the backend. One text test decides whether a string may
 * stay, and the helpers apply it in three ways: an optional text is reset, a list or map entry is
 * dropped, and a diagnostic's text is replaced. Certain identifiers and labels are reset without
 * being tested. The snapshot function takes its own copy, walks it part by part through these
 * helpers and returns it.
 */
#include "protocol/backend_safety.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "protocol/agent_status_snapshot.h"
#include "protocol/text.h"

namespace krelo::protocol {

namespace {

// Sought anywhere in the ASCII-lower-cased text, also inside longer words.
constexpr std::array<std::string_view, 19> kNeedles{
    "/users/", "\\users\\", "/home/",  "\\home\\", "/.codex",        "\\.codex", "/.claude",
    "\\.claude", "/.pi/",   "\\.pi\\", "authorization:", "bearer ", "krdev_",   "krsi_",
    "krsr_",   "krsct_",    "otel_",   "krrelay_",       "sk-"};

constexpr std::array<std::string_view, 5> kUnsafePrefixes{"/", "~/", "file:/", "http://", "https://"};

constexpr std::string_view kWrapping = "\"'(),;[]{}";

// Leaves an absent value absent. After a reset, the record's field table decides whether the key
// is written as null or left out.
void test(std::optional<std::string>& value) {
    if (value && !is_safe_backend_text(*value)) value.reset();
}

// The gate says what to keep, hence the negation for erase_if. Survivors stay in their order.
template <class T, class Gate>
void keep_if(std::vector<T>& list, Gate gate) {
    std::erase_if(list, [&](const T& entry) { return !gate(entry); });
}

// The key is tested too, because it is sent as an object key. Each map is filtered alone, so a
// selector can remain in one and be gone from the other.
void redact_selectors(std::map<std::string, std::string>& map) {
    std::erase_if(map, [](const auto& entry) {
        return !is_safe_backend_text(entry.first) || !is_safe_backend_text(entry.second);
    });
}

// The raw ids and the organization label go whatever they hold; the hash members stay if they pass
// the test.
void redact(AgentAccountStatus& a) {
    test(a.provider);
    test(a.auth_method);
    test(a.email);
    a.account_id.reset();
    a.organization_id.reset();
    a.organization_label.reset();
    test(a.plan_type);
    test(a.subscription_product);
    test(a.billing_channel);
    test(a.account_identifier_hash);
    test(a.organization_identifier_hash);
    test(a.credential_fingerprint_hash);
    test(a.billing_identity_evidence);
}

void redact(AgentAvailableModelStatus& d) {
    test(d.provider);
    test(d.model_provider);
    test(d.billing_provider);
    test(d.billing_channel);
    test(d.auth_mode);
    test(d.gateway_provider);
    test(d.subscription_product);
    test(d.source_category);
    test(d.account_identifier_hash);
    test(d.organization_identifier_hash);
    test(d.credential_fingerprint_hash);
    test(d.billing_identity_evidence);
}

void redact(AgentModelStatus& m) {
    test(m.active_model);
    test(m.default_model);
    test(m.provider);
    keep_if(m.available_models, [](const std::string& name) { return is_safe_backend_text(name); });
    // The id is a required plain string that cannot be reset, so an unsafe one costs the whole
    // entry. The same test filters available_models, so a given model name is kept or dropped in
    // both lists alike.
    keep_if(m.available_model_details, [](const AgentAvailableModelStatus& d) { return is_safe_backend_text(d.id); });
    for (auto& d : m.available_model_details) redact(d);
}

void redact(AgentRuntimeDefaults& r) {
    test(r.provenance);
    test(r.machine_id);
    test(r.model);
    test(r.service_tier);
    test(r.speed_mode);
    test(r.reasoning_effort);
    test(r.approval_policy);
    test(r.sandbox_mode);
    redact_selectors(r.selector_context);
    redact_selectors(r.selector_sources);
}

}  // namespace

bool is_safe_backend_text(std::string_view text) {
    const std::string lowered = text::ascii_lower(text);
    if (text::trim(lowered).empty()) return false;
    for (std::string_view needle : kNeedles)
        if (lowered.find(needle) != std::string::npos) return false;
    std::string_view rest = lowered;
    const auto first = rest.find_first_not_of(kWrapping);
    // A text made only of wrapping characters, such as "[]", passes. Without this return, substr
    // would throw on npos.
    if (first == std::string_view::npos) return true;
    // For "/tmp" in double quotes, first is 1 and the last kept index is 4, giving the four
    // characters /tmp, which the "/" prefix then refuses.
    rest = rest.substr(first, rest.find_last_not_of(kWrapping) - first + 1);
    for (std::string_view prefix : kUnsafePrefixes)
        if (rest.starts_with(prefix)) return false;
    return true;
}

// Both replacement texts pass the test themselves, so a second run changes nothing.
AgentStatusDiagnostic redact_diagnostic_for_backend(AgentStatusDiagnostic diagnostic) {
    if (!is_safe_backend_text(diagnostic.code)) diagnostic.code = "redacted";
    if (!is_safe_backend_text(diagnostic.message)) diagnostic.message = "diagnostic redacted";
    diagnostic.account_label.reset();
    diagnostic.scope.reset();
    return diagnostic;
}

AgentStatusPlanObservation redact_plan_observation_for_backend(AgentStatusPlanObservation o) {
    test(o.evidence_method);
    test(o.source_session_id);
    test(o.provider);
    test(o.billing_provider);
    test(o.model_provider);
    test(o.billing_channel);
    test(o.auth_mode);
    test(o.gateway_provider);
    test(o.subscription_product);
    test(o.plan_type);
    o.account_label.reset();
    o.account_id.reset();
    o.organization_label.reset();
    o.organization_id.reset();
    test(o.account_identifier_hash);
    test(o.organization_identifier_hash);
    test(o.credential_fingerprint_hash);
    test(o.billing_identity_evidence);
    return o;
}

AgentStatusSnapshot AgentStatusSnapshot::redacted_for_backend(AgentStatusSnapshot s) {
    if (s.account) redact(*s.account);
    if (s.model) redact(*s.model);
    // Quota windows and the context pass unchanged, their labels included.
    keep_if(s.credit_balances, [](const AgentCreditBalance& b) { return is_safe_backend_text(b.name); });
    for (auto& b : s.credit_balances) b.account_label.reset();
    keep_if(s.capabilities, [](const AgentCapabilityGap& g) { return is_safe_backend_text(g.capability); });
    for (auto& g : s.capabilities) test(g.detail);
    // Each element is moved into the by-value parameter and the result assigned back, which avoids
    // copying its strings. The list keeps its length.
    for (auto& o : s.plan_observations) o = redact_plan_observation_for_backend(std::move(o));
    for (auto& d : s.diagnostics) d = redact_diagnostic_for_backend(std::move(d));
    if (s.runtime_defaults) redact(*s.runtime_defaults);
    return s;
}

}  // namespace krelo::protocol
