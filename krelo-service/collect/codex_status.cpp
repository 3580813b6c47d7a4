/*
 * Fills one Codex status snapshot by layering sources, each refining what the one before left. The
 * login command's text gives a first account, the claims of the stored ID token then overwrite the
 * fields they can supply, and models, quota windows, credits, capabilities and configured defaults
 * follow. The steps share the snapshot, so their order matters: several of them test or replace
 * the status and collection method that earlier ones set. A source that gives nothing does not
 * stop the collection. The parsers of text and claims do no input or output and can be called on
 * their own.
 */
#include "krelo-service/collect/codex_status.h"

#include <vector>

#include "krelo-service/collect/agent_command.h"
#include "krelo-service/collect/codex_credentials.h"
#include "krelo-service/collect/codex_usage.h"
#include "krelo-service/collect/plan_identity.h"
#include "krelo-service/scan/codex_side_data.h"
#include "protocol/text.h"

namespace krelo::service {

namespace p = protocol;
using p::json::Value;

namespace {

// Bounds only the list copied into the snapshot; the set of names gathered before it may be
// larger.
constexpr std::size_t kMaxModelNames = 250;
constexpr std::string_view kConfigPath = ".codex/config.toml";

// Billing identity starts as Unknown whatever confidence is passed, because a status text carries
// no identifier to hash. merge_id_token_account raises it later.
p::AgentAccountStatus openai_account(p::AgentLoginState login, p::AgentStatusConfidence confidence) {
    p::AgentAccountStatus a;
    a.provider = "openai";
    a.login_state = login;
    a.billing_identity_confidence = p::AgentStatusConfidence::Unknown;
    a.confidence = confidence;
    return a;
}

// Plain, case-sensitive substring search, so callers pass lowered text and lower-case needles. A
// short needle also matches inside a longer word: "o3" is found in "foo3".
bool contains_any(std::string_view haystack, std::initializer_list<std::string_view> needles) {
    for (auto n : needles)
        if (haystack.find(n) != std::string_view::npos) return true;
    return false;
}

// Trims, at both ends, white space and the given ASCII characters.
std::string_view trim_with(std::string_view s, std::string_view chars) {
    for (;;) {
        // One pass is not enough, since removing a character can expose white space and the
        // reverse. For - "gpt-5" with dash and quote in chars, the first pass removes the dash and
        // the last quote, the second the space and the first quote, and the third changes nothing
        // and returns gpt-5.
        const std::size_t before = s.size();
        s = p::text::trim(s);
        while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
        while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
        if (s.size() == before) return s;
    }
}

// Lines end at a line feed; a trailing carriage return is not part of one.
template <class F>
void for_each_line(std::string_view text, F&& f) {
    while (!text.empty()) {
        // Without a line feed nl is npos and substr takes the rest, so an unfinished last line is
        // still passed on. Text that ends in a line feed gives no extra empty line, but blank
        // lines in between reach f as empty views.
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        f(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}

std::optional<std::string> email_piece(std::string_view text) {
    for (auto piece : p::text::split_white_space(text)) {
        piece = trim_with(p::text::trim(piece), "\"',:;<>");
        auto at = piece.find('@');
        if (at == std::string_view::npos || piece.find('@', at + 1) != std::string_view::npos) continue;
        if (at == 0 || piece.substr(at + 1).find('.') == std::string_view::npos) continue;
        if (piece.find('/') != std::string_view::npos) continue;
        return std::string(piece);
    }
    return std::nullopt;
}

// The first model or default_model line whose value passes the name test wins; a value that fails
// lets the scan go on. From model = "gpt-5" the key is model and the value, once its quotes are
// gone, gpt-5.
std::optional<std::string> config_model_line() {
    auto text = read_agent_text_file(home_path(kConfigPath));
    if (!text) return std::nullopt;
    std::optional<std::string> found;
    for_each_line(*text, [&](std::string_view raw) {
        // for_each_line cannot be stopped from inside, so after a hit the remaining lines are
        // passed over here.
        if (found) return;
        auto line = p::text::trim(raw);
        if (line.empty() || line.front() == '#') return;
        auto eq = line.find('=');
        if (eq == std::string_view::npos) return;
        auto key = p::text::trim(line.substr(0, eq));
        if (key != "model" && key != "default_model") return;
        auto value = p::text::trim(line.substr(eq + 1));
        while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
        if (looks_like_model_name(value)) found = std::string(value);
    });
    return found;
}

// The command's names come first and the configuration is read only when they are none. In that
// second case the active and default model are set but available_models stays empty.
void collect_models(p::AgentStatusSnapshot& s) {
    std::set<std::string> names;
    auto run = run_command_capture("codex", {"debug", "models", "--bundled"});
    if (run.usable()) {
        if (auto json = parse_agent_json(run.stdout_text)) {
            collect_model_names_from_json(*json, names);
        } else {
            // Output that is not JSON is read as a plain list, one name to a line, with bullets
            // and quotes removed: "* gpt-5" gives gpt-5.
            for_each_line(run.stdout_text, [&](std::string_view line) {
                auto name = trim_with(p::text::trim(line), "\"'*-`");
                if (looks_like_model_name(name)) names.emplace(name);
            });
        }
    }
    p::AgentModelStatus model;
    model.provider = "openai";
    if (!names.empty()) {
        // The set is ordered and holds no duplicates, so this is the lowest name in byte order,
        // and the list below is sorted the same way.
        model.active_model = model.default_model = *names.begin();
        for (const auto& n : names) {
            if (model.available_models.size() == kMaxModelNames) break;
            model.available_models.push_back(n);
        }
    } else if (auto configured = config_model_line()) {
        model.active_model = model.default_model = *configured;
        // Changes the method only from CommandProbe, so the CliText recorded after a login run
        // stays.
        if (s.collection_method == p::AgentStatusCollectionMethod::CommandProbe)
            s.collection_method = p::AgentStatusCollectionMethod::ConfigFile;
    }
    s.model = std::move(model);
}

// Accepts a null claim and gives an empty list for it. Entries that cannot be read are dropped and
// the rest keep the token's order, on which parse_codex_id_token_account relies when no entry is
// the default.
std::vector<CodexOrganization> token_organizations(const Value* auth_claim) {
    std::vector<CodexOrganization> out;
    const Value* orgs = auth_claim != nullptr ? auth_claim->find("organizations") : nullptr;
    if (orgs == nullptr || !orgs->is_array()) return out;
    for (const auto& entry : orgs->as_array())
        if (auto org = read_codex_organization(entry)) out.push_back(std::move(*org));
    return out;
}

// Claims win field by field: a present value replaces the old one, an absent one leaves it. If the
// login text gave the plan "plus" and the token only an email, the plan stays and the email
// changes. The fixed fields are set regardless, so the caller must first check parts.any().
void merge_id_token_account(p::AgentAccountStatus& a, CodexIdTokenAccount parts) {
    auto keep = [](std::optional<std::string>& target, std::optional<std::string>& value) {
        if (value) target = std::move(value);
    };
    a.provider = "openai";
    a.auth_method = "oauth";
    keep(a.email, parts.email);
    keep(a.account_id, parts.account);
    keep(a.organization_id, parts.organization_id);
    keep(a.organization_label, parts.organization_label);
    keep(a.plan_type, parts.plan);
    keep(a.subscription_product, parts.subscription_product);
    a.billing_channel = "subscription";
    keep(a.account_identifier_hash, parts.account_identifier_hash);
    keep(a.organization_identifier_hash, parts.organization_identifier_hash);
    keep(a.billing_identity_evidence, parts.billing_identity_evidence);
    a.login_state = p::AgentLoginState::SignedIn;
    a.billing_identity_confidence = p::AgentStatusConfidence::High;
    a.confidence = p::AgentStatusConfidence::High;
}

// Reads the credentials file anew on each call, and one collection calls it twice. A missing file,
// a missing ID token and an undecodable one all give none.
std::optional<Value> id_token_claims() {
    auto credentials = read_codex_auth_credentials();
    if (!credentials || !credentials->id_token) return std::nullopt;
    return decode_id_token_claims(*credentials->id_token);
}

// Adds one non-current observation for each workspace in the token that is not marked default. It
// must run after collect_models, because it copies the model's provider from the snapshot.
void append_workspace_observations(p::AgentStatusSnapshot& s) {
    auto claims = id_token_claims();
    if (!claims) return;
    const Value* auth_claim = codex_auth_claim(*claims);
    if (auth_claim == nullptr) return;
    auto email = first_json_string(*claims, {"email"});
    auto account = codex_token_account(*claims);
    // Computed once, since every workspace in the token belongs to the same account. Without an
    // account, or without a hash for it, the identity confidence below is Unknown.
    auto account_hash = account ? billing_identity_hash("openai", "account", *account) : std::nullopt;
    bool added = false;
    for (auto& org : token_organizations(auth_claim)) {
        if (org.is_default) continue;
        p::AgentStatusPlanObservation o;
        o.observed_at = s.captured_at;
        o.evidence_method = "id_token_organization";
        o.provider = o.billing_provider = "openai";
        if (s.model) o.model_provider = s.model->provider;
        // A workspace that names no plan proves membership only: it gets no product and Medium
        // confidence. With the plan "team" it becomes a subscription to chatgpt_team at High
        // confidence.
        o.billing_channel = org.plan ? "subscription" : "workspace_membership";
        o.auth_mode = "oauth";
        if (org.plan) o.subscription_product = chatgpt_subscription_product(*org.plan);
        o.plan_type = org.plan;
        o.account_label = email;
        o.account_id = account;
        // The loop owns the temporary vector it walks, so the strings can be moved out of its
        // entries.
        o.organization_id = std::move(org.id);
        o.organization_label = std::move(org.title);
        o.account_identifier_hash = account_hash;
        if (account_hash) o.billing_identity_evidence = "provider_account_id";
        o.billing_identity_confidence = account_hash ? p::AgentStatusConfidence::High : p::AgentStatusConfidence::Unknown;
        o.confidence = org.plan ? p::AgentStatusConfidence::High : p::AgentStatusConfidence::Medium;
        o.is_current = false;
        s.plan_observations.push_back(std::move(o));
        added = true;
    }
    // One diagnostic covers all the workspaces added, however many there are.
    if (added)
        s.diagnostics.push_back(p::AgentStatusDiagnostic::source(
            "codex_workspace_memberships_detected", p::AgentDiagnosticSeverity::Info,
            "Codex ID token includes additional OpenAI workspaces; plan is shown only when the token explicitly "
            "claims it."));
}

// When no defaults can be loaded the snapshot's runtime_defaults stays unset, which differs from a
// set value with empty fields. Fast mode is the one field taken from a computed result instead of
// a stored one.
void apply_runtime_defaults(p::AgentStatusSnapshot& s) {
    auto defaults = load_codex_config_defaults(home_path(kConfigPath).string());
    if (!defaults) return;
    p::AgentRuntimeDefaults d;
    d.captured_at = s.captured_at;
    d.provenance = "config_file";
    d.model = defaults->model;
    d.service_tier = defaults->service_tier;
    d.reasoning_effort = defaults->reasoning_effort;
    d.approval_policy = defaults->approval_policy;
    d.fast_mode_enabled = defaults->display_fast_mode();
    d.selector_context.insert(defaults->selector.values.begin(), defaults->selector.values.end());
    d.selector_sources.insert(defaults->selector.sources.begin(), defaults->selector.sources.end());
    s.runtime_defaults = std::move(d);
}

}  // namespace

// Applying it twice changes nothing: "plus" becomes "chatgpt_plus", and "chatgpt_plus" is returned
// as it is.
std::string chatgpt_subscription_product(std::string_view plan) {
    if (plan.starts_with("chatgpt_")) return std::string(plan);
    return "chatgpt_" + std::string(plan);
}

// A heuristic, not a list of known models: 2 to 128 bytes after trimming, no slash of either kind,
// and one of the fragments in any letter case. "GPT-5" passes, while "openai/gpt-5" and file paths
// fail.
bool looks_like_model_name(std::string_view text) {
    auto t = p::text::trim(text);
    if (t.size() < 2 || t.size() > 128) return false;
    if (t.find('/') != std::string_view::npos || t.find('\\') != std::string_view::npos) return false;
    // The lowered string is a temporary, but it lives until the end of this expression, longer
    // than the view contains_any takes of it.
    return contains_any(p::text::ascii_lower(t), {"gpt", "claude", "gemini", "o3", "o4", "o5", "model"});
}

// Refuses what looks like a local path instead of recognising models. "openai/gpt-5" passes,
// "/home/x/gpt-5" does not, and lowering first makes "/Users/" match as well.
bool looks_like_safe_model_id(std::string_view text) {
    auto t = p::text::trim(text);
    if (t.size() < 2 || t.size() > 128 || t.find('\\') != std::string_view::npos) return false;
    return !contains_any(p::text::ascii_lower(t), {"/users/", "/home/", "/.codex", "/.claude", "/.pi/"});
}

// The reader limits nesting, so this recursion is bounded.
void collect_model_names_from_json(const Value& value, std::set<std::string>& names) {
    if (value.is_string()) {
        if (looks_like_model_name(value.as_string())) names.insert(value.as_string());
    } else if (value.is_array()) {
        for (const auto& e : value.as_array()) collect_model_names_from_json(e, names);
    } else if (value.is_object()) {
        // A model entry names itself by its slug; its display name and
        // description are not model names.
        if (const Value* slug = value.find("slug")) {
            // The return that follows applies even when the slug is not a string or fails the
            // test, so such an entry adds nothing from its other members.
            if (slug->is_string() && looks_like_model_name(slug->as_string())) names.insert(slug->as_string());
            return;
        }
        // Only member values are searched. A name that appears as a key, as in {"gpt-5": {}}, is
        // not collected.
        for (const auto& [key, member] : value.as_object()) collect_model_names_from_json(member, names);
    }
}

// The signed-out phrases must be tested first: "not logged in" contains "logged in", which further
// down counts as proof of a login.
std::optional<p::AgentAccountStatus> parse_codex_account_text(std::string_view text) {
    const std::string lower = p::text::ascii_lower(text);
    if (contains_any(lower, {"not logged in", "not signed in", "logged out", "sign in"})) {
        auto a = openai_account(p::AgentLoginState::SignedOut, p::AgentStatusConfidence::Medium);
        a.auth_method = "oauth";
        return a;
    }
    auto email = email_piece(text);
    std::optional<std::string> plan;
    // The order of this list decides, not the order in the text: a text with both "free" and
    // "team" gives team.
    for (std::string_view word : {"plus", "pro", "team", "enterprise", "free"})
        if (lower.find(word) != std::string::npos) {
            plan = std::string(word);
            break;
        }
    // The phrase alone is enough: "Logged in using ChatGPT" gives a signed-in account with neither
    // email nor plan.
    if (!email && !plan && !contains_any(lower, {"logged in", "signed in"})) return std::nullopt;
    auto a = openai_account(p::AgentLoginState::SignedIn, p::AgentStatusConfidence::Medium);
    a.auth_method = "oauth";
    a.email = std::move(email);
    // Must read plan before the next line moves it away.
    if (plan) a.subscription_product = "chatgpt_" + *plan;
    a.plan_type = std::move(plan);
    a.billing_channel = "subscription";
    return a;
}

// Account and email come from the claims as a whole, so they can be found without the auth claim;
// plan and organization need it. Nothing is merged here: absent parts stay empty so that the merge
// can keep older values.
CodexIdTokenAccount parse_codex_id_token_account(const Value& claims) {
    CodexIdTokenAccount parts;
    const Value* auth_claim = codex_auth_claim(claims);
    if (auth_claim != nullptr) {
        if (auto plan = first_json_string(*auth_claim, {"chatgpt_plan_type"}))
            if (auto normal = normalize_plan_type(*plan); !normal.empty()) parts.plan = std::move(normal);
        auto orgs = token_organizations(auth_claim);
        // Starts with the first entry, which the first default entry then replaces. For A and B
        // with B marked default the choice is B; with neither marked it is A; an empty list leaves
        // none.
        const CodexOrganization* chosen = orgs.empty() ? nullptr : &orgs.front();
        for (const auto& org : orgs)
            if (org.is_default) {
                chosen = &org;
                break;
            }
        if (chosen != nullptr) {
            // Copied, because chosen points into orgs, which ends with this block.
            parts.organization_id = chosen->id;
            parts.organization_label = chosen->title;
        }
    }
    parts.account = codex_token_account(claims);
    parts.email = first_json_string(claims, {"email"});
    if (parts.account) parts.account_identifier_hash = billing_identity_hash("openai", "account", *parts.account);
    if (parts.organization_id)
        parts.organization_identifier_hash = billing_identity_hash("openai", "organization", *parts.organization_id);
    // Asks for the hashes, not the identifiers, since hashing may itself give none.
    parts.billing_identity_evidence = billing_identity_evidence_for(
        parts.account_identifier_hash.has_value(), parts.organization_identifier_hash.has_value(), false);
    if (parts.plan) parts.subscription_product = chatgpt_subscription_product(*parts.plan);
    return parts;
}

// Starts as Degraded and is changed only by evidence: a recognised login text or usable claims
// make it Available, certain exit codes AuthRequired. The commands run one after another on the
// calling thread.
p::AgentStatusSnapshot collect_codex_status(std::string captured_at, std::string expires_at) {
    using p::AgentStatusState;
    // Both times are moved here and again below, which works only because this branch returns.
    if (!agent_installed("codex", kConfigPath))
        return not_installed_snapshot(p::SourceKind::Codex, "codex", std::move(captured_at), std::move(expires_at));
    auto s = snapshot_frame(p::SourceKind::Codex, AgentStatusState::Degraded, std::move(captured_at),
                            std::move(expires_at));
    // Gives the snapshot an account at once, so that the steps below can dereference it without a
    // check.
    s.account = openai_account(p::AgentLoginState::Unknown, p::AgentStatusConfidence::Unknown);

    auto login = run_command_capture("codex", {"login", "status"});
    if (login.ran) {
        s.collection_method = p::AgentStatusCollectionMethod::CliText;
        if (login.success) {
            if (auto account = parse_codex_account_text(login.stdout_text)) {
                s.account = std::move(*account);
                s.status = AgentStatusState::Available;
            }
        } else {
            s.diagnostics.push_back(command_diagnostic(
                "codex_login_status_failed", "codex login status did not return a usable status.", login));
            // A run without an exit code counts as -1 and matches nothing. Codes 1, 2 and 64 to 67
            // are taken as signed out; any other failure, such as 70, leaves the login state
            // Unknown and the status Degraded.
            const int code = login.exit_code.value_or(-1);
            if (code == 1 || code == 2 || (code >= 64 && code <= 67)) {
                s.status = AgentStatusState::AuthRequired;
                s.account->login_state = p::AgentLoginState::SignedOut;
                s.account->confidence = p::AgentStatusConfidence::Medium;
            }
        }
    }

    // Comes after the login command so that usable claims outweigh its result: an AuthRequired set
    // above becomes Available again, though the diagnostic stays. Claims without any of the
    // expected parts change nothing.
    if (auto claims = id_token_claims()) {
        auto parts = parse_codex_id_token_account(*claims);
        if (parts.any()) {
            merge_id_token_account(*s.account, std::move(parts));
            s.status = AgentStatusState::Available;
        }
    }

    // Placed between login and usage because all three touch collection_method: this step looks at
    // what the login left, and quota windows found below replace it with AppServer.
    collect_models(s);

    bool windows = false, balances = false;
    auto usage = collect_codex_usage();
    if (usage) {
        // Noted before the vectors are moved out, because the capabilities below still need the
        // answer.
        windows = !usage->windows.empty();
        balances = !usage->balances.empty();
        if (windows) {
            s.quota_windows = std::move(usage->windows);
            s.collection_method = p::AgentStatusCollectionMethod::AppServer;
        } else {
            // The placeholder keeps quota_windows from being empty when the probe answered without
            // any window.
            s.quota_windows.push_back(usage_placeholder_window());
        }
        if (balances) s.credit_balances = std::move(usage->balances);
    } else {
        s.quota_windows.push_back(usage_placeholder_window());
        // The error text enters the snapshot unchanged. It is built from fixed phrases and an HTTP
        // status number, and must never come to hold a token or reply text.
        s.diagnostics.push_back(p::AgentStatusDiagnostic::source("codex_usage_probe_failed",
                                                                 p::AgentDiagnosticSeverity::Warning, usage.error()));
    }

    p::AgentContextStatus context;
    context.status = p::AgentContextState::Unsupported;
    context.source = "codex_cli_v1";
    s.context = std::move(context);
    constexpr std::string_view kFromAppServer = "Collected from the local Codex app-server rate-limit endpoint.";
    s.capabilities.push_back(supported_capability("account_status", "Detected with Codex CLI/config probes."));
    s.capabilities.push_back(
        windows ? supported_capability("quota_windows", kFromAppServer)
                : unsupported_capability("quota_windows",
                                         "Codex usage windows were not available from the local account probe."));
    s.capabilities.push_back(
        balances ? supported_capability("credits", kFromAppServer)
                 : unsupported_capability("credits",
                                          "Codex credit balance was not available from the local account probe."));
    s.capabilities.push_back(unsupported_capability(
        "active_context", "Codex active session context requires the app-server status channel."));

    if (s.status == AgentStatusState::Degraded && s.account->login_state == p::AgentLoginState::SignedIn)
        s.status = AgentStatusState::Available;
    append_current_plan_observation(s);
    append_workspace_observations(s);
    apply_runtime_defaults(s);
    return s;
}

}  // namespace krelo::service
