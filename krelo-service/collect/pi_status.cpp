/*
 * Builds the status snapshot for Pi from its settings, its credentials file and, when there are no
 * readable settings, the output of its model listing command. collect_pi_status drives it: it
 * reads the credentials once, fills the account, then gets models from one of the two sources and
 * finally derives plan observations from them. Both sources make routes through PiModelRoute and
 * share the same duplicate rule, a set of provider and model pairs. Settings are stripped of
 * secrets on reading, while the credentials stay whole because the identity hints are hashed from
 * them.
 */
#include "krelo-service/collect/pi_status.h"

#include <cmath>
#include <cstdlib>

#include "krelo-service/collect/agent_command.h"
#include "krelo-service/collect/codex_status.h"
#include "krelo-service/collect/json_fields.h"
#include "krelo-service/collect/plan_identity.h"
#include "protocol/text.h"

namespace krelo::service {

namespace p = protocol;
using p::json::Value;

namespace {

// Caps the detailed model records from either source; the list of model ids is built from those
// records and so has the same limit.
constexpr std::size_t kMaxModelDetails = 250;
// Limits how many details are looked at, not how many observations result: details that are
// skipped use up the limit too.
constexpr std::size_t kMaxRouteObservations = 20;

struct SettingsDefaults {
    std::optional<std::string> provider, model, thinking;
};

// Each default is searched under its own names, in the order given, and stays unset when none of
// them holds a text.
SettingsDefaults settings_defaults(const Value& settings) {
    return {first_json_string(settings, {"defaultProvider", "default_provider", "provider"}),
            first_json_string(settings, {"defaultModel", "default_model", "model"}),
            first_json_string(settings, {"defaultThinkingLevel", "default_thinking_level", "thinkingLevel"})};
}

// The match is exact, so the caller lowercases the level first.
bool accepted_thinking_level(std::string_view level) {
    for (std::string_view l : {"off", "none", "low", "medium", "high", "xhigh"})
        if (level == l) return true;
    return false;
}

// "provider/model" or "provider:model" when the model part is a safe id and
// the provider part is not blank.
std::optional<std::pair<std::string, std::string>> split_model_ref(std::string_view ref, char separator) {
    // The cut is at the first separator, so in "openrouter/vendor/model" the provider is
    // "openrouter" and "vendor/model" is the id to be checked.
    auto at = ref.find(separator);
    if (at == std::string_view::npos) return std::nullopt;
    auto provider = ref.substr(0, at), model = ref.substr(at + 1);
    if (!looks_like_safe_model_id(model) || p::text::is_blank(provider)) return std::nullopt;
    return std::pair{std::string(p::text::trim(provider)), std::string(p::text::trim(model))};
}

// `auth` is the agent directory's auth.json, already read by the caller.
std::optional<std::string> email_from_metadata(const std::optional<Value>& auth) {
    // When auth was read it decides alone: if it holds no email, the result is none and the other
    // files are not tried.
    if (auth) return first_json_string(strip_secret_json(*auth), {"email"});
    const std::filesystem::path candidates[] = {home_path(".pi/auth.json"), home_path(".pi/profile.json"),
                                                home_path(".pi/config.json")};
    // Likewise the first file that reads as JSON ends the search, with or without an email in it.
    for (const auto& path : candidates)
        if (auto json = read_agent_json_file(path)) return first_json_string(strip_secret_json(*json), {"email"});
    return std::nullopt;
}

// Gives the one provider that all details share, or "multi_provider" as soon as a second differs.
// Details without a provider are passed over, and an empty list gives none.
std::optional<std::string> model_summary(const std::vector<p::AgentAvailableModelStatus>& details) {
    std::optional<std::string> only;
    for (const auto& d : details) {
        if (!d.provider) continue;
        if (!only) only = *d.provider;
        else if (*only != *d.provider) return "multi_provider";
    }
    return only;
}

// A missing column or any word other than "yes" or "no" leaves the flag unset, so an unclear cell
// is not reported as false.
std::optional<bool> yes_no(const std::vector<std::string_view>& columns, std::size_t i) {
    if (i >= columns.size()) return std::nullopt;
    if (columns[i] == "yes") return true;
    if (columns[i] == "no") return false;
    return std::nullopt;
}

std::optional<std::uint64_t> count_column(const std::vector<std::string_view>& columns, std::size_t i) {
    return i < columns.size() ? parse_pi_token_count(columns[i]) : std::nullopt;
}

// Runs the listing command and parses its table row by row into details. A run that is not usable
// leaves the text empty, and the snapshot then gets a model status with no models rather than
// none.
void models_from_tool(p::AgentStatusSnapshot& s, const std::optional<Value>& auth) {
    std::string text;
    auto run = run_command_capture("pi", {"--list-models"});
    if (run.usable()) {
        // The table may be on either stream, so both are used when both have text. The newline
        // between them keeps the last line of one from merging with the first line of the other.
        const bool out = !p::text::is_blank(run.stdout_text), err = !p::text::is_blank(run.stderr_text);
        if (out && err) text = run.stdout_text + "\n" + run.stderr_text;
        else if (out) text = std::move(run.stdout_text);
        else if (err) text = std::move(run.stderr_text);
    }
    std::vector<p::AgentAvailableModelStatus> details;
    PiSeenRoutes seen;
    std::string_view rest = text;
    // The limit counts rows kept, so headings and duplicates do not use it up. The line and its
    // columns are views into text, which must stay unchanged while this loop runs.
    while (!rest.empty() && details.size() < kMaxModelDetails) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto columns = p::text::split_white_space(line);
        // Words beyond the sixth column are ignored, so a longer row still counts as a model row.
        if (columns.size() > 6) columns.resize(6);
        // A model row has all six columns with numbers for the context window
        // and the maximum output; anything else (a heading, the notice Pi
        // prints when no provider is set up) names no model.
        if (columns.size() < 6 || columns[0] == "provider" || columns[1] == "model" ||
            !looks_like_safe_model_id(columns[1]))
            continue;
        const auto context_window = count_column(columns, 2), max_output = count_column(columns, 3);
        // A count of zero is a number and passes; only text that does not parse drops the row.
        if (!context_window || !max_output) continue;
        auto route = PiModelRoute::make(columns[0], columns[1], std::nullopt);
        if (!route) continue;
        auto detail = pi_model_detail_from_route(*route, context_window, max_output, yes_no(columns, 4),
                                                 yes_no(columns, 5), pi_identity_hints_for_route(auth, *route));
        // The first row for a provider and id wins. Reading the provider without a check is sound
        // because pi_model_detail_from_route sets it from the route.
        if (!seen.emplace(*detail.provider, detail.id).second) continue;
        details.push_back(std::move(detail));
    }
    p::AgentModelStatus model;
    // The summary and the ids must be taken before details is moved into the model two steps
    // below.
    model.provider = model_summary(details);
    for (const auto& d : details) model.available_models.push_back(d.id);
    model.available_model_details = std::move(details);
    s.model = std::move(model);
}

// Collects routes from the enabled list first and the default pair second, then turns them into
// details. The collection method and the diagnostic are set even when the settings name no model.
void models_from_settings(p::AgentStatusSnapshot& s, const Value& settings, const std::optional<Value>& auth) {
    const auto defaults = settings_defaults(settings);
    PiSeenRoutes seen;
    std::vector<PiModelRoute> routes;
    if (settings.is_object()) {
        const Value* enabled = settings.find("enabledModels");
        // The second spelling is read only when the first is absent; the two lists are not merged.
        if (enabled == nullptr) enabled = settings.find("enabled_models");
        if (enabled != nullptr) collect_pi_enabled_model_routes(*enabled, defaults.provider, defaults.thinking, seen, routes);
    }
    // The default goes last, so if it is already in the enabled list, that entry keeps its place
    // and its own thinking level.
    if (defaults.provider && defaults.model)
        push_pi_model_route(*defaults.provider, *defaults.model, defaults.thinking, seen, routes);

    // Only the kept details need their identity hints; the provider summary
    // covers every route.
    std::vector<p::AgentAvailableModelStatus> details;
    std::optional<std::string> summary;
    for (const auto& route : routes) {
        // Once set to "multi_provider" the summary stays so, since no further step sets it back:
        // providers a, b, a give "a", then "multi_provider" twice. Routes beyond the detail limit
        // still count.
        if (!summary) summary = route.provider;
        else if (*summary != route.provider) summary = "multi_provider";
        if (details.size() < kMaxModelDetails)
            details.push_back(pi_model_detail_from_route(route, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                         pi_identity_hints_for_route(auth, route)));
    }
    // With no route at all, the configured default provider still names the summary.
    if (!summary) summary = defaults.provider;
    // A default model alone is enough for a model status, even if it made no route, for example
    // because no provider was set. The settings give no separate active model, so the default
    // serves as both.
    if (defaults.model || !details.empty()) {
        p::AgentModelStatus model;
        model.provider = std::move(summary);
        for (const auto& d : details) model.available_models.push_back(d.id);
        model.available_model_details = std::move(details);
        model.active_model = model.default_model = defaults.model;
        s.model = std::move(model);
    }
    s.collection_method = p::AgentStatusCollectionMethod::ConfigFile;
    s.diagnostics.push_back(p::AgentStatusDiagnostic::source("pi_agent_settings_detected",
                                                             p::AgentDiagnosticSeverity::Info,
                                                             "Pi model route read from ~/.pi/agent/settings.json."));
}

// Turns the leading model details into plan observations, stamped with the snapshot's own capture
// time. It reads s.model, so it has no effect before the models are collected.
void append_route_observations(p::AgentStatusSnapshot& s) {
    if (!s.model) return;
    const auto& details = s.model->available_model_details;
    for (std::size_t i = 0; i < details.size() && i < kMaxRouteObservations; ++i) {
        const auto& d = details[i];
        // A route with neither a subscription product nor an identity hash tells nothing about a
        // plan and is left out.
        if (!d.subscription_product && !d.account_identifier_hash && !d.organization_identifier_hash &&
            !d.credential_fingerprint_hash)
            continue;
        p::AgentStatusPlanObservation o;
        o.observed_at = s.captured_at;
        o.evidence_method = "pi_route_metadata";
        o.provider = d.provider;
        o.billing_provider = d.billing_provider;
        o.model_provider = d.model_provider;
        o.billing_channel = d.billing_channel;
        o.auth_mode = d.auth_mode;
        o.gateway_provider = d.gateway_provider;
        o.subscription_product = d.subscription_product;
        o.account_identifier_hash = d.account_identifier_hash;
        o.organization_identifier_hash = d.organization_identifier_hash;
        o.credential_fingerprint_hash = d.credential_fingerprint_hash;
        o.billing_identity_evidence = d.billing_identity_evidence;
        o.billing_identity_confidence = d.billing_identity_confidence;
        // An observation has at least Low confidence. A "github-copilot" route with no auth entry
        // has a subscription product but Unknown identity confidence, and so gives Low.
        o.confidence = d.billing_identity_confidence == p::AgentStatusConfidence::Unknown
                           ? p::AgentStatusConfidence::Low
                           : d.billing_identity_confidence;
        o.is_current = true;
        s.plan_observations.push_back(std::move(o));
    }
}

}  // namespace

std::filesystem::path pi_agent_dir() {
    // The variable is used only when it is valid UTF-8 and not blank; otherwise the default
    // directory below applies.
    if (const char* raw = std::getenv("PI_CODING_AGENT_DIR"); raw != nullptr && p::text::is_valid_utf8(raw)) {
        auto value = p::text::trim(raw);
        if (!value.empty()) {
            // A shell does not expand a quoted "~/", so it is resolved here: "~/x" becomes x under
            // the home directory.
            if (value.starts_with("~/")) return home_path(value.substr(2));
            return std::filesystem::path(std::string(value));
        }
    }
    return home_path(".pi/agent");
}

// Secrets are removed before the settings leave this function, so callers work only on the
// stripped copy. A file that cannot be read gives none, which makes collect_pi_status turn to the
// command instead.
std::optional<Value> read_pi_agent_settings() {
    auto json = read_agent_json_file(pi_agent_dir() / "settings.json");
    if (!json) return std::nullopt;
    return strip_secret_json(*json);
}

// Unlike the settings, this is returned with its secrets, because the identity hints hash them.
// Callers must pass on only hashes or values taken from a stripped copy.
std::optional<Value> read_pi_agent_auth() { return read_agent_json_file(pi_agent_dir() / "auth.json"); }

// Gives at most one route, the default provider and model. A missing half, or a pair that make
// refuses, gives an empty list.
std::vector<PiModelRoute> read_pi_smoke_routes() {
    auto settings = read_pi_agent_settings();
    if (!settings) return {};
    auto d = settings_defaults(*settings);
    if (!d.provider || !d.model) return {};
    auto route = PiModelRoute::make(*d.provider, *d.model, d.thinking);
    if (!route) return {};
    return {std::move(*route)};
}

void push_pi_model_route(std::string_view provider, std::string_view model,
                         const std::optional<std::string>& thinking_level, PiSeenRoutes& seen,
                         std::vector<PiModelRoute>& routes) {
    auto route = PiModelRoute::make(provider, model,
                                    thinking_level ? std::optional<std::string_view>(*thinking_level) : std::nullopt);
    // A pair counts as seen by its trimmed provider and model only. The thinking level is not part
    // of it, so the first route pushed keeps its level and later ones are dropped.
    if (!route || !seen.emplace(route->provider, route->model).second) return;
    routes.push_back(std::move(*route));
}

// The reader limits nesting, so this recursion is bounded.
void collect_pi_enabled_model_routes(const Value& value, const std::optional<std::string>& default_provider,
                                     const std::optional<std::string>& default_thinking, PiSeenRoutes& seen,
                                     std::vector<PiModelRoute>& routes) {
    if (value.is_array()) {
        for (const auto& e : value.as_array())
            collect_pi_enabled_model_routes(e, default_provider, default_thinking, seen, routes);
        return;
    }
    if (value.is_object()) {
        // Only a boolean false disables an object, and it then hides everything nested inside. A
        // missing flag, or one that is not a boolean, leaves it enabled.
        if (const Value* enabled = value.find("enabled"); enabled != nullptr && enabled->is_bool() && !enabled->as_bool())
            return;
        auto provider = first_json_string(value, {"provider", "defaultProvider", "provider_id", "providerId"});
        if (!provider) provider = default_provider;
        auto model = first_json_string(value, {"model", "id", "model_id", "modelId", "name"});
        // An object that yields both parts is one model and its members are not walked. An object
        // without a model is taken as a container, and its members are read under the defaults
        // passed in.
        if (provider && model) {
            auto thinking = first_json_string(value, {"thinkingLevel", "thinking_level", "defaultThinkingLevel"});
            push_pi_model_route(*provider, *model, thinking ? thinking : default_thinking, seen, routes);
            return;
        }
        for (const auto& [key, member] : value.as_object())
            collect_pi_enabled_model_routes(member, default_provider, default_thinking, seen, routes);
        return;
    }
    // Numbers, booleans and null name no model and add nothing.
    if (!value.is_string()) return;
    auto text = p::text::trim(value.as_string());
    if (text.empty()) return;
    std::string_view ref = text;
    std::optional<std::string> level;
    if (auto colon = text.rfind(':'); colon != std::string_view::npos) {
        auto before = text.substr(0, colon);
        std::string suffix = p::text::ascii_lower(p::text::trim(text.substr(colon + 1)));
        // The last colon ends the reference only if a slash comes before it and a known level
        // after it. "a/b:high" gives "a/b" with level "high"; in "a/b:8b" the colon stays in the
        // model id, and in "a:high" it is left to separate provider from model.
        if (before.find('/') != std::string_view::npos && accepted_thinking_level(suffix)) {
            level = std::move(suffix);
            ref = p::text::trim(before);
        }
    }
    // The slash form is tried before the colon form, since an id after a slash may contain colons.
    // A bare id counts only when there is a default provider to pair it with.
    auto parts = split_model_ref(ref, '/');
    if (!parts) parts = split_model_ref(ref, ':');
    if (!parts && default_provider && looks_like_safe_model_id(ref)) parts = std::pair{*default_provider, std::string(ref)};
    if (!parts) return;
    push_pi_model_route(parts->first, parts->second, level ? level : default_thinking, seen, routes);
}

// Commas are dropped wherever they stand, then a final K or M, in either case, scales by a
// thousand or a million: "1,000" gives 1000, "128K" gives 128000 and "1.5M" gives 1500000.
std::optional<std::uint64_t> parse_pi_token_count(std::string_view text) {
    std::string digits;
    for (char c : p::text::trim(text))
        if (c != ',') digits += c;
    if (digits.empty()) return std::nullopt;
    double factor = 1;
    if (digits.back() == 'k' || digits.back() == 'K') factor = 1e3;
    if (digits.back() == 'm' || digits.back() == 'M') factor = 1e6;
    // A factor other than 1 means a suffix was seen and must go before parsing. A lone "K" leaves
    // empty text, which is no number, so the result is none.
    if (factor != 1) digits.pop_back();
    auto number = parse_decimal_number(digits);
    if (!number) return std::nullopt;
    const double value = std::round(*number * factor);
    // Both bounds are checked before the cast, because converting a double outside the target
    // range is undefined. Negative values give 0, and the upper bound is 2 to the 64th, one more
    // than the largest u64.
    if (value <= 0) return 0;
    if (value >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(value);
}

p::AgentStatusSnapshot collect_pi_status(std::string captured_at, std::string expires_at) {
    if (!agent_installed("pi", ".pi"))
        return not_installed_snapshot(p::SourceKind::Pi, "pi", std::move(captured_at), std::move(expires_at));
    auto s = snapshot_frame(p::SourceKind::Pi, p::AgentStatusState::Available, std::move(captured_at),
                            std::move(expires_at));
    // Read once and shared by the email lookup and the identity hints of either model source.
    auto auth = read_pi_agent_auth();
    p::AgentAccountStatus account;
    account.email = email_from_metadata(auth);
    account.login_state = p::AgentLoginState::Unknown;
    account.billing_identity_confidence = p::AgentStatusConfidence::Unknown;
    account.confidence = p::AgentStatusConfidence::Low;
    s.account = std::move(account);

    auto settings = read_pi_agent_settings();
    // Readable settings decide the source even if they name no model; the command runs only when
    // they are missing or unreadable.
    if (settings) models_from_settings(s, *settings, auth);
    else models_from_tool(s, auth);

    s.quota_windows.push_back(usage_placeholder_window());
    p::AgentContextStatus context;
    context.status = p::AgentContextState::Unsupported;
    context.source = "pi_cli_v1";
    s.context = std::move(context);
    s.capabilities = {
        supported_capability("model_list",
                             "Collected from ~/.pi/agent/settings.json enabledModels, falling back to pi --list-models."),
        unsupported_capability("account_plan", "Pi does not publish display-safe plan metadata in v1."),
        unsupported_capability("quota_windows", "Pi does not publish display-safe quota-window metadata in v1."),
        unsupported_capability("active_context", "Pi does not publish active context metadata in v1."),
    };
    // The route observations are taken from s.model, so this must come after the model step above.
    append_route_observations(s);
    append_current_plan_observation(s);
    return s;
}

}  // namespace krelo::service
