#include "krelo-cli/command_tree.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "krelo-cli/output.h"
#include "protocol/text.h"

namespace krelo::cli {

namespace {

constexpr const char* kJsonHelp = "Print one final JSON object and no human summary text";
constexpr const char* kSourceValues = " [possible values: codex, claude_code, pi]";

std::optional<SourceKind> parse_source(std::string_view text) {
    if (text == "codex") return SourceKind::Codex;
    if (text == "claude_code" || text == "claude-code") return SourceKind::ClaudeCode;
    if (text == "pi") return SourceKind::Pi;
    return std::nullopt;
}

std::optional<std::string> nearest_name(const std::string& typed, const std::vector<std::string>& known);

// The refusal of a value that is no source, with the nearest source name
// below it when one is close, as a mistyped command or option is told.
const CLI::Validator& source_values() {
    static const CLI::Validator v(
        [](std::string& value) -> std::string {
            if (parse_source(value)) return {};
            std::string refusal = "invalid value '" + protocol::text::lossy_utf8(value) + "'" + kSourceValues;
            static const std::vector<std::string> kNames{"codex", "claude_code", "claude-code", "pi"};
            if (auto name = nearest_name(value, kNames)) refusal += "\ndid you mean '" + *name + "'?";
            return refusal;
        },
        "");
    return v;
}

// What a number option takes, as its errors say it: "LIMIT, a whole number
// from 0 to 65535".
template <class T>
std::string whole_number(const char* value_name) {
    return std::string(value_name) + ", a whole number from 0 to " + std::to_string(std::numeric_limits<T>::max());
}

template <class T>
CLI::Validator unsigned_decimal(const std::string& accepted) {
    return CLI::Validator(
        [accepted](std::string& value) -> std::string {
            if (protocol::text::parse_decimal_digits<T>(value)) return {};
            std::string reason = "number too large to fit in target type";
            if (value.empty()) reason = "cannot parse integer from empty string";
            else if (value.find_first_not_of("0123456789") != std::string::npos)
                reason = "invalid digit found in string";
            return reason + "; expected " + accepted;
        },
        "");
}

// An optional sign, digits with an optional fraction (or a fraction alone),
// and an optional exponent; nothing else (no space, no hexadecimal, no words).
std::optional<double> parse_decimal_float(const std::string& text) {
    std::size_t i = 0;
    auto digits = [&] {
        std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        return i - start;
    };
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t mantissa = digits();
    if (i < text.size() && text[i] == '.') {
        ++i;
        mantissa += digits();
    }
    if (mantissa == 0) return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (digits() == 0) return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;
    // In the C locale; a value beyond the range becomes an infinity.
    return std::strtod(text.c_str(), nullptr);
}

std::string decimal_number(const char* value_name) {
    return std::string(value_name) + ", a decimal number such as 2.5";
}

CLI::Validator decimal_float(const std::string& accepted) {
    return CLI::Validator(
        [accepted](std::string& value) -> std::string {
            return parse_decimal_float(value) ? std::string{} : "invalid float literal; expected " + accepted;
        },
        "");
}

const CLI::Validator& utf8_only() {
    static const CLI::Validator v(
        [](std::string& value) -> std::string {
            return protocol::text::is_valid_utf8(value) ? std::string{} : "invalid UTF-8 was detected";
        },
        "");
    return v;
}

// --- option helpers: every value is checked by its validator first, then
// converted into the field by the option's own callback. An option's type
// name says what it takes (its value name, and what is accepted when that
// is not any text): the message for a value left out is made from it.

void add_json(CLI::App* app, bool& flag) { app->add_flag("--json", flag, kJsonHelp); }

CLI::Option* text_opt(CLI::App* app, const char* name, std::optional<std::string>& target, const char* value_name,
                      const std::string& help) {
    return app->add_option(name, target, help)->option_text(value_name)->type_name(value_name)->check(utf8_only());
}

template <class T>
CLI::Option* unsigned_opt(CLI::App* app, const char* name, std::optional<T>& target, const char* value_name,
                          const char* help) {
    return app
        ->add_option_function<std::string>(
            name, [&target](const std::string& v) { target = protocol::text::parse_decimal_digits<T>(v); }, help)
        ->option_text(value_name)
        ->type_name(whole_number<T>(value_name))
        ->check(unsigned_decimal<T>(whole_number<T>(value_name)));
}

CLI::Option* float_opt(CLI::App* app, const char* name, std::optional<double>& target, const char* value_name,
                       const char* help) {
    return app
        ->add_option_function<std::string>(
            name, [&target](const std::string& v) { target = parse_decimal_float(v); }, help)
        ->option_text(value_name)
        ->type_name(decimal_number(value_name))
        ->check(decimal_float(decimal_number(value_name)));
}

CLI::Option* source_opt(CLI::App* app, const char* name, std::optional<SourceKind>& target, const char* value_name,
                        const std::string& help) {
    return app
        ->add_option_function<std::string>(
            name, [&target](const std::string& v) { target = parse_source(v); }, help)
        ->option_text(std::string(value_name) + kSourceValues)
        ->type_name(std::string(value_name) + kSourceValues)
        ->check(source_values());
}

// How many of --source and --app the command takes (at least `min`, at most
// one), checked once its options are parsed and reported in the parser's
// own words. The two stay among the command's other options, so help lists
// them where they are declared; an option group would move them to the end.
void limit_source_selector(CLI::App* app, const CLI::Option* source, const CLI::Option* app_option, std::size_t min) {
    app->callback([=] {
        const std::size_t used = (source->count() > 0 ? 1 : 0) + (app_option->count() > 0 ? 1 : 0);
        if (used < min || used > 1)
            throw CLI::RequiredError::Option(min, 1, used, source->get_name() + "," + app_option->get_name());
    });
}

// --source and --app of agent-status, fix and verify: exactly one.
void add_source_selector(CLI::App* app, std::optional<SourceKind>& source, std::optional<SourceKind>& app_value) {
    const auto* source_option = source_opt(app, "--source", source, "SOURCE", "Source to operate on");
    const auto* app_option = source_opt(app, "--app", app_value, "APP", "App to operate on");
    limit_source_selector(app, source_option, app_option, 1);
}

// --source (text) and --app of the query commands: at most one.
void add_query_source(CLI::App* app, std::optional<std::string>& source, std::optional<SourceKind>& app_value,
                      const char* what) {
    const auto* source_option =
        text_opt(app, "--source", source, "SOURCE", std::string("Source slug to filter ") + what + " to");
    const auto* app_option =
        source_opt(app, "--app", app_value, "APP", std::string("App/source alias to filter ") + what + " to");
    limit_source_selector(app, source_option, app_option, 0);
}

void add_window_options(CLI::App* app, std::optional<std::string>& range, std::optional<std::string>& start,
                        std::optional<std::string>& end, std::optional<std::string>& tz) {
    text_opt(app, "--range", range, "RANGE", "Calendar range preset");
    text_opt(app, "--start-date", start, "YYYY-MM-DD", "Inclusive custom window start date");
    text_opt(app, "--end-date", end, "YYYY-MM-DD", "Inclusive custom window end date");
    text_opt(app, "--timezone", tz, "TZ", "IANA timezone for calendar windows");
}

void add_machine_options(CLI::App* app, std::optional<std::string>& machine, std::optional<std::string>& profile) {
    text_opt(app, "--machine-id", machine, "MACHINE_ID", "Override the local machine filter");
    text_opt(app, "--source-plan-profile-id", profile, "PROFILE_ID", "Filter by source plan profile id");
}

CLI::App* level(CLI::App* parent, const char* name, const char* about) {
    CLI::App* s = parent->add_subcommand(name, about);
    s->fallthrough();
    return s;
}

// --- the command tree: one descriptor per top-level command, in the order
// of the help listing. Declaring a command gives its parser level its
// options (and nested commands), bound straight into the command's own
// record in its slot; once the parser is done, the slot of the level it
// entered is the parsed Command.

struct CommandDef {
    const char* name;
    const char* about;  // empty: hidden from help
    void (*declare)(CLI::App* level, Command& slot);
};

template <class C>
auto& args_of(Command& slot) {
    return slot.emplace<C>().args;
}

template <class C>
void declare_json_only(CLI::App* s, Command& slot) {
    add_json(s, args_of<C>(slot).json);
}

template <class C>
void declare_source_only(CLI::App* s, Command& slot) {
    auto& a = args_of<C>(slot);
    add_source_selector(s, a.source, a.app);
    add_json(s, a.json);
}

template <class C>
void declare_setup(CLI::App* s, Command& slot) {
    SetupArgs& a = args_of<C>(slot);
    text_opt(s, "--claim-code", a.claim_code, "CLAIM_CODE", "Browser claim code from the Krelo Apps page");
    s->add_flag("--no-browser", a.no_browser, "Do not open the browser; print the claim URL and code");
    s->add_flag("--no-wait", a.no_wait, "Return after starting or attaching setup without waiting");
    s->add_option_function<std::string>(
         "--timeout", [&a](const std::string& v) { a.timeout = *protocol::text::parse_decimal_digits<std::uint64_t>(v); },
         "Seconds to wait for browser approval and setup progress")
        ->option_text("SECONDS [default: 300]")
        ->type_name(whole_number<std::uint64_t>("SECONDS"))
        ->check(unsigned_decimal<std::uint64_t>(whole_number<std::uint64_t>("SECONDS")));
    s->add_option("--setup-run-id", a.setup_run_id)->group("")->check(utf8_only());
    s->add_option("--api-base-url", a.api_base_url)->group("")->check(utf8_only());
    add_json(s, a.json);
}

void declare_status(CLI::App* s, Command& slot) {
    auto& a = args_of<command::Status>(slot);
    add_json(s, a.json);
    s->add_flag("--refresh-agent-status", a.refresh_agent_status,
                "Refresh Codex, Claude Code, and Pi status before returning");
}

void declare_apps(CLI::App* s, Command& slot) {
    AppsArgs& a = args_of<command::Apps>(slot);
    add_json(s, a.json);
    s->require_subcommand(0, 1);
    // The nested command's options fill its record in place, made when
    // the parser enters its level.
    CLI::App* detect = level(s, "detect", "Refresh all supported app statuses");
    detect->preparse_callback([&a](std::size_t) { a.command = AppsDetect{}; });
    detect->add_flag_callback("--json", [&a] { std::get<AppsDetect>(*a.command).args.json = true; }, kJsonHelp);
    CLI::App* status = level(s, "status", "Refresh and return one app status");
    status->preparse_callback([&a](std::size_t) { a.command = AppsStatus{}; });
    status
        ->add_option_function<std::string>(
            "--app", [&a](const std::string& v) { std::get<AppsStatus>(*a.command).args.app = *parse_source(v); },
            "App to refresh")
        ->option_text(std::string("APP") + kSourceValues)
        ->type_name(std::string("APP") + kSourceValues)
        ->required()
        ->check(source_values());
    status->add_flag_callback("--json", [&a] { std::get<AppsStatus>(*a.command).args.json = true; }, kJsonHelp);
}

// The leading options that context and costs share, in their order.
template <class Args>
void add_days_window(CLI::App* s, Args& a, const char* what) {
    add_json(s, a.json);
    unsigned_opt(s, "--days", a.days, "DAYS", "Number of days to include");
    add_window_options(s, a.range, a.start_date, a.end_date, a.timezone);
    add_query_source(s, a.source, a.app, what);
    add_machine_options(s, a.machine_id, a.source_plan_profile_id);
}

void declare_context(CLI::App* s, Command& slot) {
    auto& a = args_of<command::Context>(slot);
    add_days_window(s, a, "context");
    unsigned_opt(s, "--max-tokens", a.max_tokens, "TOKENS", "Approximate output token budget");
    s->add_flag("--all-machines", a.all_machines, "Request account-wide context instead of this Mac");
}

void declare_costs(CLI::App* s, Command& slot) {
    auto& a = args_of<command::Costs>(slot);
    add_days_window(s, a, "costs");
    text_opt(s, "--bucket", a.bucket, "BUCKET", "Cost bucket such as day or hour");
    text_opt(s, "--mode", a.mode, "MODE", "Breakdown mode such as full or overview");
    s->add_flag("--all-machines", a.all_machines, "Request account-wide costs instead of this Mac");
}

void declare_sessions(CLI::App* s, Command& slot) {
    auto& a = args_of<command::Sessions>(slot);
    add_json(s, a.json);
    unsigned_opt(s, "--limit", a.limit, "LIMIT", "Maximum number of sessions to return");
    text_opt(s, "--cursor", a.cursor, "CURSOR", "Pagination cursor from a prior response");
    add_window_options(s, a.range, a.start_date, a.end_date, a.timezone);
    add_query_source(s, a.source, a.app, "sessions");
    text_opt(s, "--model", a.model, "MODEL", "Model name filter");
    text_opt(s, "--billing-provider", a.billing_provider, "PROVIDER", "Billing provider filter");
    text_opt(s, "--billing-channel", a.billing_channel, "CHANNEL", "Billing channel filter");
    add_machine_options(s, a.machine_id, a.source_plan_profile_id);
    float_opt(s, "--min-cost", a.min_cost, "USD", "Minimum session cost");
    float_opt(s, "--max-cost", a.max_cost, "USD", "Maximum session cost");
    text_opt(s, "--sort-by", a.sort_by, "FIELD", "Sort field");
    text_opt(s, "--sort-dir", a.sort_dir, "DIR", "Sort direction, asc or desc");
    text_opt(s, "--search", a.search, "TEXT", "Search text");
    s->add_flag("--all-machines", a.all_machines, "Request account-wide sessions instead of this Mac");
}

void declare_provider_impact(CLI::App* s, Command& slot) {
    auto& a = args_of<command::ProviderImpact>(slot);
    add_json(s, a.json);
    text_opt(s, "--date-from", a.date_from, "YYYY-MM-DD", "Inclusive event date start");
    text_opt(s, "--date-to", a.date_to, "YYYY-MM-DD", "Inclusive event date end");
    text_opt(s, "--provider", a.provider, "PROVIDER", "Provider filter");
    text_opt(s, "--app", a.app, "APP", "Provider app or surface filter");
    text_opt(s, "--kind", a.kind, "KIND", "Provider-impact kind filter");
    text_opt(s, "--confidence", a.confidence, "CONFIDENCE", "Confidence filter");
    text_opt(s, "--impact-priority", a.impact_priority, "PRIORITY", "Impact priority filter");
    text_opt(s, "--status", a.status, "STATUS", "Review status filter");
    text_opt(s, "--q", a.q, "TEXT", "Search text");
    unsigned_opt(s, "--limit", a.limit, "LIMIT", "Maximum number of events to return");
}

void declare_logout(CLI::App* s, Command& slot) {
    auto& a = args_of<command::Logout>(slot);
    add_json(s, a.json);
    s->add_flag("--local-only", a.local_only, "Clear local credentials without first disconnecting this Mac in Krelo");
}

void declare_verify(CLI::App* s, Command& slot) {
    auto& a = args_of<command::Verify>(slot);
    add_source_selector(s, a.source, a.app);
    s->add_flag("--repair", a.repair, "Repair local telemetry config drift before running verification");
    add_json(s, a.json);
}

void declare_diagnostics(CLI::App* s, Command& slot) {
    s->require_subcommand(1);
    auto& a = args_of<command::DiagnosticsCollect>(slot);
    CLI::App* collect = level(s, "collect", "Collect a redacted diagnostics bundle");
    add_json(collect, a.json);
    auto* upload = collect->add_flag("--upload", a.upload, "Request backend diagnostics upload after collection");
    // Help marks a flag's need itself; an option with a value text shows
    // that text instead, so the same mark is added to it.
    auto needs_upload = [upload](CLI::Option* option) {
        option->needs(upload);
        if (!option->get_option_text().empty())
            option->option_text(option->get_option_text() + " Needs: " + upload->get_name());
    };
    needs_upload(collect->add_flag("--approve-upload", a.approve_upload, "Confirm diagnostics upload approval"));
    needs_upload(collect->add_flag("--accept-retention-disclosure", a.accept_retention_disclosure,
                                   "Accept the support retention disclosure"));
    needs_upload(
        text_opt(collect, "--support-claim", a.support_claim, "SUPPORT_CLAIM", "Support claim authorizing upload"));
    // Hidden, so the parser's own "needs" check cannot name it: checked
    // once everything is parsed.
    auto* api = collect->add_option("--api-base-url", a.api_base_url)->group("")->check(utf8_only());
    collect->callback([api, upload] {
        if (api->count() > 0 && upload->count() == 0) throw CLI::RequiresError("--api-base-url", "--upload");
    });
}

void declare_update(CLI::App* s, Command& slot) {
    UpdateArgs& a = args_of<command::Update>(slot);
    add_json(s, a.json);
    s->require_subcommand(0, 1);
    CLI::App* check = level(s, "check", "Check the release manifest without applying an update");
    check->preparse_callback([&a](std::size_t) { a.check = JsonArgs{}; });
    check->add_flag_callback("--json", [&a] { a.check->json = true; }, kJsonHelp);
}

constexpr CommandDef kCommands[] = {
    {"status", "Show daemon, account, relay, update, and app health", declare_status},
    {"apps", "List apps or refresh app setup status", declare_apps},
    {"agent-status", "Refresh one source status using the lower-level source noun",
     declare_source_only<command::AgentStatus>},
    {"context", "Print cloud context for AI agents", declare_context},
    {"costs", "Print cloud cost breakdown for AI agents", declare_costs},
    {"sessions", "Print cloud sessions for AI agents", declare_sessions},
    {"recommendations", "Print Quorvel recommendations for AI agents", declare_json_only<command::Recommendations>},
    {"provider-impact", "Print staff-only provider-impact events for AI agents", declare_provider_impact},
    {"setup", "Connect this Mac through a browser claim", declare_setup<command::Setup>},
    {"login", "Sign in and connect this Mac through a browser claim", declare_setup<command::Login>},
    {"account", "Show the Krelo account connected to this Mac", declare_json_only<command::Account>},
    {"logout", "Disconnect this Mac from Krelo", declare_logout},
    {"doctor", "Run daemon health checks and print current status", declare_json_only<command::Doctor>},
    {"fix", "Apply daemon-approved repair for one app", declare_source_only<command::Fix>},
    {"verify", "Verify one app and publish safe setup status", declare_verify},
    {"claude-code-statusline", "", declare_json_only<command::ClaudeCodeStatusline>},
    {"diagnostics", "Collect local-only or approved support diagnostics", declare_diagnostics},
    {"update", "Check owner-aware update state and instructions", declare_update},
    {"uninstall", "Remove Krelo local runtime state for this user", declare_json_only<command::Uninstall>},
};

struct Globals {
    std::optional<std::string> socket, token;
    bool no_autostart = false, watch = false;
};

void declare_globals(CLI::App& app, Globals& g) {
    app.add_option("--socket", g.socket, "Override the krelo-service Unix socket path")
        ->option_text("SOCKET")
        ->type_name("SOCKET");
    app.add_option("--token", g.token, "Override the local-control token for CLI and agent requests")
        ->option_text("TOKEN")
        ->type_name("TOKEN")
        ->check(utf8_only());
    app.add_flag("--no-autostart", g.no_autostart, "Do not kickstart the standard per-user krelo-service");
    app.add_flag("--watch", g.watch, "Emit NDJSON progress events and a final event; requires --json");
}

// The nested command of that exact name, or null.
CLI::App* nested(CLI::App* at, const std::string& name) {
    try {
        return at->get_subcommand(name);
    } catch (const CLI::OptionNotFound&) {
        return nullptr;
    }
}

// "krelo apps status": the program and the commands down to this level.
std::string command_path(const CLI::App* at) {
    std::string path = at->get_name();
    for (const CLI::App* p = at->get_parent(); p != nullptr; p = p->get_parent()) path = p->get_name() + " " + path;
    return path;
}

// The help of one level, its usage line naming the whole command.
std::string help_of(const CLI::App* at) {
    return at->get_parent() == nullptr ? at->help() : at->help(command_path(at->get_parent()));
}

// Below a command's own options its help lists the program's options, which
// every level accepts.
class HelpFormatter : public CLI::Formatter {
public:
    std::string make_footer(const CLI::App* app) const override {
        const CLI::App* root = app;
        while (root->get_parent() != nullptr) root = root->get_parent();
        std::string globals;
        if (root != app) {
            globals = make_group("Global options", false, root->get_options([root](const CLI::Option* o) {
                                     return !o->get_group().empty() && o != root->get_help_ptr();
                                 }));
            globals.erase(0, 1);  // the blank line before it is there already
        }
        return globals + CLI::Formatter::make_footer(app);
    }
    std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
        std::string text = CLI::Formatter::make_help(app, std::move(name), mode);
        // A hidden option's group still leaves a blank line after the one
        // before it: one blank line between sections is enough.
        for (auto at = text.find("\n\n\n"); at != std::string::npos; at = text.find("\n\n\n", at)) text.erase(at, 1);
        return text;
    }
};

// The option of this name that one of `levels` (the innermost first) defines.
const CLI::Option* find_option(const std::vector<CLI::App*>& levels, const std::string& name) {
    for (auto it = levels.rbegin(); it != levels.rend(); ++it)
        if (const CLI::Option* option = (*it)->get_option_no_throw(name)) return option;
    return nullptr;
}

bool option_word(const std::string& word) { return word.size() > 1 && word[0] == '-'; }

// Insertions, deletions, substitutions and swaps of two neighbours, one each.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// The known name closest to a mistyped one (dashes aside): at most two edits
// away and fewer than the typed letters, else the first that starts with
// them (three at least); none when nothing is that close.
std::optional<std::string> nearest_name(const std::string& typed, const std::vector<std::string>& known) {
    auto bare = [](std::string_view name) { return name.substr(std::min(name.find_first_not_of('-'), name.size())); };
    const std::string_view word = bare(typed);
    std::optional<std::string> best;
    std::size_t best_distance = 3;
    for (const std::string& name : known) {
        // More than two letters longer or shorter is never two edits away:
        // skipped, so a huge word costs no table of its size.
        const std::string_view other = bare(name);
        if (std::max(word.size(), other.size()) - std::min(word.size(), other.size()) > 2) continue;
        const std::size_t distance = edit_distance(word, other);
        if (distance < best_distance && distance < word.size()) {
            best = name;
            best_distance = distance;
        }
    }
    if (best || word.size() < 3) return best;
    for (const std::string& name : known)
        if (bare(name).starts_with(word)) return name;
    return std::nullopt;
}

// The first word of the command line that none of the levels entered so far
// knows, and those levels (the program first).
struct UnknownWord {
    std::vector<CLI::App*> levels;
    std::size_t index = 0;
};

std::optional<UnknownWord> first_unknown_word(CLI::App& app, const std::vector<std::string>& args) {
    std::vector<CLI::App*> levels{&app};
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& word = args[i];
        if (option_word(word)) {
            const std::string name = word.substr(0, word.find('='));
            const CLI::Option* option = find_option(levels, name);
            if (option == nullptr) return UnknownWord{levels, i};
            if (option->get_expected_max() != 0 && name.size() == word.size()) ++i;  // its value
            continue;
        }
        CLI::App* next = nested(levels.back(), word);
        if (next == nullptr) return UnknownWord{levels, i};
        levels.push_back(next);
    }
    return std::nullopt;
}

// The names of the commands one level offers (hidden ones left out).
std::vector<std::string> visible_commands(const CLI::App* at) {
    std::vector<std::string> known;
    for (const CLI::App* sub : at->get_subcommands({}))
        if (!sub->get_group().empty()) known.push_back(sub->get_name());
    return known;
}

// `help` followed by names, one of which names no command there: the known
// command nearest to that one ("krelo help stauts", "krelo apps help stauts").
std::string help_name_hint(CLI::App* at, const std::vector<std::string>& args, std::size_t help_index) {
    if (help_index + 1 >= args.size()) return {};
    for (std::size_t i = help_index + 1; i < args.size(); ++i) {
        if (option_word(args[i])) return {};
        CLI::App* next = nested(at, args[i]);
        if (next == nullptr) {
            if (auto name = nearest_name(args[i], visible_commands(at))) return "did you mean '" + *name + "'?";
            return {};
        }
        at = next;
    }
    return {};
}

// What to say below the parser's message about an unknown word: where an
// option of a later command goes, or the known name it is closest to.
std::string unknown_word_hint(CLI::App& app, const std::vector<std::string>& args) {
    const auto unknown = first_unknown_word(app, args);
    if (!unknown) return {};
    const std::string& word = args[unknown->index];
    CLI::App* at = unknown->levels.back();
    if (word == "help" && (at == &app || !at->get_subcommands({}).empty()))
        return help_name_hint(at, args, unknown->index);
    std::vector<std::string> known;
    if (option_word(word)) {
        const std::string name = word.substr(0, word.find('='));
        // Given before the name of the command it belongs to.
        const CLI::App* owner = nullptr;
        CLI::App* below = at;
        for (std::size_t i = unknown->index + 1; i < args.size(); ++i) {
            if (option_word(args[i])) continue;
            below = nested(below, args[i]);
            if (below == nullptr) break;
            if (below->get_option_no_throw(name) != nullptr) owner = below;
        }
        if (owner != nullptr) return "`" + name + "` follows the command: " + command_path(owner) + " " + name;
        if (name == "--json" && at == &app) return "`--json` follows the command, as in: krelo status --json";
        for (const CLI::App* level : unknown->levels)
            for (const CLI::Option* option : level->get_options())
                if (!option->get_group().empty())
                    for (const std::string& long_name : option->get_lnames()) known.push_back("--" + long_name);
    } else {
        known = visible_commands(at);
    }
    if (auto name = nearest_name(word.substr(0, word.find('=')), known)) return "did you mean '" + *name + "'?";
    return {};
}

// The parser's message for the words it could not place, in the order they
// were given (it joins its list back to front, and this parser is handed the
// words reversed).
std::string not_expected_message(CLI::App& app) {
    std::vector<std::string> words = app.remaining(true);
    std::reverse(words.begin(), words.end());
    return CLI::ExtrasError(words).what();
}

bool given_more_than_once(const CLI::Option& option) {
    return option.count() > static_cast<std::size_t>(std::max(option.get_expected_max(), 1));
}

// The parser's word-count complaints about an option, said with what the
// option takes. Its "--app: 1 required TEXT missing" becomes "--app needs a
// value: APP [possible values: …]"; its "--app: At Most 1 required but
// received 2" (the option given twice) becomes "--app was given more than
// once; it takes one value: APP [possible values: …]". The two are told
// apart by how many values the option holds, not by the parser's wording.
std::string value_count_message(CLI::App& app, const std::string& message) {
    const auto colon = message.find(':');
    if (colon == std::string::npos) return message;
    std::string name = message.substr(0, colon);
    std::vector<CLI::App*> levels;
    for (CLI::App* at = &app;; at = at->get_subcommands().front()) {
        levels.push_back(at);
        if (at->get_subcommands().empty()) break;
    }
    if (name.empty()) {
        // The parser names no hidden option: the one given twice is found
        // by its values. It has no value text to show.
        for (const CLI::App* level : levels)
            for (const CLI::Option* o : level->get_options())
                if (o->get_group().empty() && !o->get_lnames().empty() && given_more_than_once(*o))
                    return "--" + o->get_lnames().front() + " was given more than once";
        return message;
    }
    const CLI::Option* option = find_option(levels, name);
    if (option == nullptr) return message;
    if (given_more_than_once(*option))
        return name + " was given more than once; it takes one value: " + option->get_type_name();
    return name + " needs a value: " + option->get_type_name();
}

// The `help` command of the program and of the commands with nested
// commands: alone it shows the help of its level; followed by command names
// ("krelo help status", "krelo apps help status") the help of the command
// they name. A name that is no command there is left to the parser.
bool help_command(CLI::App& app, const std::vector<std::string>& args, std::ostream& out) {
    // Walk the command names given, stopping at "help".
    CLI::App* at = &app;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "help") {
            if (at != &app && at->get_subcommands({}).empty()) return false;
            for (std::size_t j = i + 1; j < args.size(); ++j) {
                if (args[j].empty() || args[j][0] == '-') return false;
                at = nested(at, args[j]);
                if (at == nullptr) return false;
            }
            out << help_of(at);
            return true;
        }
        if (!args[i].empty() && args[i][0] == '-') {
            if (args[i] == "--socket" || args[i] == "--token") ++i;
            continue;
        }
        at = nested(at, args[i]);
        if (at == nullptr) return false;
    }
    return false;
}

// A flag takes no value: "--no-autostart=false" would otherwise turn it off
// (and "--json=true" on) where the flag's absence is what is meant. The
// parser's own check lets "=true" through, so the words are walked here,
// level by level, as the parser will take them.
std::optional<std::string> flag_given_a_value(CLI::App& app, const std::vector<std::string>& args) {
    std::vector<CLI::App*> levels{&app};
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& word = args[i];
        if (word.starts_with("--") && word.size() > 2) {
            const auto eq = word.find('=');
            const std::string name = word.substr(0, eq);
            const CLI::Option* option = nullptr;
            for (auto it = levels.rbegin(); it != levels.rend() && option == nullptr; ++it)
                option = (*it)->get_option_no_throw(name);
            if (option == nullptr) continue;
            if (option->get_expected_max() == 0) {
                if (eq != std::string::npos)
                    return "unexpected value '" + protocol::text::lossy_utf8(word.substr(eq + 1)) + "' for '" + name +
                           "' found; no more were expected";
            } else if (eq == std::string::npos) {
                ++i;  // its value
            }
            continue;
        }
        if (word.starts_with("-")) continue;
        CLI::App* next = nested(levels.back(), word);
        if (next == nullptr) break;
        levels.push_back(next);
    }
    return std::nullopt;
}

// The value name of an option for a usage line: the first word of its text.
std::string value_name(const CLI::Option& option) {
    std::string text = option.get_option_text();
    return text.substr(0, text.find(' '));
}

// The deepest level the parser entered.
CLI::App* deepest(CLI::App& app) {
    CLI::App* at = &app;
    for (auto subs = at->get_subcommands(); !subs.empty(); subs = at->get_subcommands()) at = subs.front();
    return at;
}

}  // namespace

bool command_json(const Command& command) {
    return std::visit(
        [](const auto& c) -> bool {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, command::Apps>) {
                if (c.args.command)
                    return std::visit([](const auto& n) { return n.args.json; }, *c.args.command);
                return c.args.json;
            } else if constexpr (std::is_same_v<T, command::Update>) {
                return c.args.check ? c.args.check->json : c.args.json;
            } else {
                return c.args.json;
            }
        },
        command);
}

ParseOutcome parse_command_line(const std::vector<std::string>& args) {
    CLI::App app{"Krelo local platform CLI for developers, support, CI, and AI agents", "krelo"};
    app.formatter(std::make_shared<HelpFormatter>());  // before the commands, which take it over
    app.require_subcommand(1);
    app.fallthrough();
    Globals globals;
    declare_globals(app, globals);
    // One slot per command; the options are bound into the slots, which
    // therefore stay where they are until the parse is over.
    constexpr std::size_t kCount = std::size(kCommands);
    std::array<Command, kCount> slots;
    std::array<CLI::App*, kCount> levels{};
    for (std::size_t i = 0; i < kCount; ++i) {
        levels[i] = level(&app, kCommands[i].name, kCommands[i].about);
        if (*kCommands[i].about == '\0') levels[i]->group("");
        kCommands[i].declare(levels[i], slots[i]);
    }
    std::ostream& out = *streams().out;
    std::ostream& err = *streams().err;
    constexpr const char* kMore = "\n\nFor more information, try '--help'.\n";
    auto hint_line = [](const std::string& hint) { return hint.empty() ? hint : "\n" + hint; };

    if (args.size() <= 1) {
        err << app.help();
        return {std::nullopt, 2};
    }
    if (help_command(app, args, out)) return {std::nullopt, 0};
    if (auto refused = flag_given_a_value(app, args)) {
        err << *refused << kMore;
        return {std::nullopt, 2};
    }

    std::vector<std::string> reversed(args.rbegin(), args.rend() - 1);
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        out << help_of(deepest(app));
        return {std::nullopt, 0};
    } catch (const CLI::RequiredError& e) {
        // A word the tree does not know is reported as such, not as the
        // missing command it left behind.
        if (app.remaining_size(true) > 0) {
            err << not_expected_message(app) << hint_line(unknown_word_hint(app, args)) << kMore;
            return {std::nullopt, 2};
        }
        // A parent without its required nested command shows its help.
        CLI::App* at = deepest(app);
        if (at->get_name() == "diagnostics" && args.size() == 2) {
            err << help_of(at);
            return {std::nullopt, 2};
        }
        // A required option left out is named with its value.
        std::string missing;
        for (const CLI::Option* option : at->get_options())
            if (option->get_required() && option->count() == 0)
                missing += "  " + option->get_name() + " <" + value_name(*option) + ">\n";
        if (!missing.empty()) err << "the following required arguments were not provided:\n" << missing << "\n";
        else err << e.what() << "\n";
        err << help_of(at);
        return {std::nullopt, 2};
    } catch (const CLI::ArgumentMismatch& e) {
        err << value_count_message(app, e.what()) << kMore;
        return {std::nullopt, 2};
    } catch (const CLI::ExtrasError&) {
        err << not_expected_message(app) << hint_line(unknown_word_hint(app, args)) << kMore;
        return {std::nullopt, 2};
    } catch (const CLI::ParseError& e) {
        err << e.what() << kMore;
        return {std::nullopt, 2};
    }

    for (std::size_t i = 0; i < kCount; ++i) {
        if (!levels[i]->parsed()) continue;
        return {Cli{.socket = std::move(globals.socket), .token = std::move(globals.token),
                    .no_autostart = globals.no_autostart, .watch = globals.watch, .command = std::move(slots[i])},
                0};
    }
    err << "a subcommand is required but one was not provided\n";
    return {std::nullopt, 2};
}

}  // namespace krelo::cli
