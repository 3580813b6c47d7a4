#include "krelo-cli/command_tree.h"

#include <CLI/CLI.hpp>

#include <sstream>

#include "krelo-cli/output.h"
#include "protocol/text.h"

namespace krelo::cli {

namespace {

constexpr const char* kJsonHelp = "Print one final JSON object and no human summary text";

std::optional<SourceKind> parse_source(std::string_view text) {
    if (text == "codex") return SourceKind::Codex;
    if (text == "claude_code" || text == "claude-code") return SourceKind::ClaudeCode;
    if (text == "pi") return SourceKind::Pi;
    return std::nullopt;
}

const CLI::Validator& source_values() {
    static const CLI::Validator v(
        [](std::string& value) -> std::string {
            if (parse_source(value)) return {};
            return "invalid value '" + protocol::text::lossy_utf8(value) + "' [possible values: codex, claude_code, pi]";
        },
        "{codex,claude_code,pi}");
    return v;
}

// Refuses signs, spaces and empty text before the number is converted.
const CLI::Validator& digits_only() {
    static const CLI::Validator v(
        [](std::string& value) -> std::string {
            if (!value.empty() && value.find_first_not_of("0123456789") == std::string::npos) return {};
            return "invalid digit found in string";
        },
        "");
    return v;
}

const CLI::Validator& utf8_only() {
    static const CLI::Validator v(
        [](std::string& value) -> std::string {
            return protocol::text::is_valid_utf8(value) ? std::string{} : "invalid UTF-8 was detected";
        },
        "");
    return v;
}

// Holds the parser's bound values for every command.
struct Bound {
    Cli cli{.socket = {}, .token = {}, .no_autostart = false, .watch = false, .command = command::Status{}};
    StatusArgs status;
    AppsArgs apps;
    JsonArgs apps_detect;
    AppStatusArgs apps_status;
    std::string apps_status_app;
    struct SourceText {
        std::optional<std::string> source, app;
    };
    SourceArgs agent_status, fix;
    SourceText agent_status_text, fix_text, verify_text;
    VerifyArgs verify;
    ContextArgs context;
    CostsArgs costs;
    SessionsArgs sessions;
    std::optional<std::string> context_app, costs_app, sessions_app;
    RecommendationsArgs recommendations;
    ProviderImpactArgs provider_impact;
    SetupArgs setup, login;
    JsonArgs account, doctor, statusline, uninstall, update_check;
    LogoutArgs logout;
    DiagnosticsCollectArgs collect;
    UpdateArgs update;
};

void add_json(CLI::App* app, bool& flag) { app->add_flag("--json", flag, kJsonHelp); }

void add_source_args(CLI::App* app, Bound::SourceText& text, bool& json) {
    auto* group = app->add_option_group("source_selector");
    group->add_option("--source", text.source, "Source to operate on")->option_text("SOURCE")->check(source_values());
    group->add_option("--app", text.app, "App to operate on")->option_text("APP")->check(source_values());
    group->require_option(1);
    add_json(app, json);
}

void add_setup_args(CLI::App* app, SetupArgs& a) {
    app->add_option("--claim-code", a.claim_code, "Browser claim code from the Krelo Apps page")
        ->option_text("CLAIM_CODE")
        ->check(utf8_only());
    app->add_flag("--no-browser", a.no_browser, "Do not open the browser; print the claim URL and code");
    app->add_flag("--no-wait", a.no_wait, "Return after starting or attaching setup without waiting");
    app->add_option("--timeout", a.timeout, "Seconds to wait for browser approval and setup progress")
        ->option_text("SECONDS [default: 300]")
        ->check(digits_only());
    app->add_option("--setup-run-id", a.setup_run_id)->group("")->check(utf8_only());
    app->add_option("--api-base-url", a.api_base_url)->group("")->check(utf8_only());
    add_json(app, a.json);
}

template <class T>
CLI::Option* text_opt(CLI::App* app, const char* name, T& target, const char* value_name, const char* help) {
    return app->add_option(name, target, help)->option_text(value_name)->check(utf8_only());
}
template <class T>
CLI::Option* num_opt(CLI::App* app, const char* name, T& target, const char* value_name, const char* help) {
    return app->add_option(name, target, help)->option_text(value_name)->check(digits_only());
}

void add_window_options(CLI::App* app, std::optional<std::string>& range, std::optional<std::string>& start,
                        std::optional<std::string>& end, std::optional<std::string>& tz) {
    text_opt(app, "--range", range, "RANGE", "Calendar range preset");
    text_opt(app, "--start-date", start, "YYYY-MM-DD", "Inclusive custom window start date");
    text_opt(app, "--end-date", end, "YYYY-MM-DD", "Inclusive custom window end date");
    text_opt(app, "--timezone", tz, "TZ", "IANA timezone for calendar windows");
}

void add_query_source(CLI::App* app, std::optional<std::string>& source, std::optional<std::string>& app_text,
                      const char* what) {
    auto* group = app->add_option_group("source_selector");
    text_opt(group, "--source", source, "SOURCE", (std::string("Source slug to filter ") + what + " to").c_str());
    group->add_option("--app", app_text, std::string("App/source alias to filter ") + what + " to")
        ->option_text("APP")
        ->check(source_values());
    group->require_option(0, 1);
}

std::optional<SourceKind> source_of(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return parse_source(*text);
}

void build(CLI::App& app, Bound& b) {
    app.require_subcommand(1);
    app.fallthrough();
    app.add_option("--socket", b.cli.socket, "Override the krelo-service Unix socket path")->option_text("SOCKET");
    app.add_option("--token", b.cli.token, "Override the local-control token for CLI and agent requests")
        ->option_text("TOKEN")
        ->check(utf8_only());
    app.add_flag("--no-autostart", b.cli.no_autostart, "Do not kickstart the standard per-user krelo-service");
    app.add_flag("--watch", b.cli.watch, "Emit NDJSON progress events and a final event; requires --json");

    auto sub = [](CLI::App* parent, const char* name, const char* about) {
        CLI::App* s = parent->add_subcommand(name, about);
        s->fallthrough();
        return s;
    };

    auto* status = sub(&app, "status", "Show daemon, account, relay, update, and app health");
    add_json(status, b.status.json);
    status->add_flag("--refresh-agent-status", b.status.refresh_agent_status,
                     "Refresh Codex, Claude Code, and Pi status before returning");

    auto* apps = sub(&app, "apps", "List apps or refresh app setup status");
    add_json(apps, b.apps.json);
    apps->require_subcommand(0, 1);
    auto* detect = sub(apps, "detect", "Refresh all supported app statuses");
    add_json(detect, b.apps_detect.json);
    auto* app_status = sub(apps, "status", "Refresh and return one app status");
    app_status->add_option("--app", b.apps_status_app, "App to refresh")
        ->option_text("APP")
        ->required()
        ->check(source_values());
    add_json(app_status, b.apps_status.json);

    auto* agent_status = sub(&app, "agent-status", "Refresh one source status using the lower-level source noun");
    add_source_args(agent_status, b.agent_status_text, b.agent_status.json);

    auto* context = sub(&app, "context", "Print cloud context for AI agents");
    add_json(context, b.context.json);
    num_opt(context, "--days", b.context.days, "DAYS", "Number of days to include");
    add_window_options(context, b.context.range, b.context.start_date, b.context.end_date, b.context.timezone);
    add_query_source(context, b.context.source, b.context_app, "context");
    text_opt(context, "--machine-id", b.context.machine_id, "MACHINE_ID", "Override the local machine filter");
    text_opt(context, "--source-plan-profile-id", b.context.source_plan_profile_id, "PROFILE_ID",
             "Filter by source plan profile id");
    num_opt(context, "--max-tokens", b.context.max_tokens, "TOKENS", "Approximate output token budget");
    context->add_flag("--all-machines", b.context.all_machines, "Request account-wide context instead of this Mac");

    auto* costs = sub(&app, "costs", "Print cloud cost breakdown for AI agents");
    add_json(costs, b.costs.json);
    num_opt(costs, "--days", b.costs.days, "DAYS", "Number of days to include");
    add_window_options(costs, b.costs.range, b.costs.start_date, b.costs.end_date, b.costs.timezone);
    add_query_source(costs, b.costs.source, b.costs_app, "costs");
    text_opt(costs, "--machine-id", b.costs.machine_id, "MACHINE_ID", "Override the local machine filter");
    text_opt(costs, "--source-plan-profile-id", b.costs.source_plan_profile_id, "PROFILE_ID",
             "Filter by source plan profile id");
    text_opt(costs, "--bucket", b.costs.bucket, "BUCKET", "Cost bucket such as day or hour");
    text_opt(costs, "--mode", b.costs.mode, "MODE", "Breakdown mode such as full or overview");
    costs->add_flag("--all-machines", b.costs.all_machines, "Request account-wide costs instead of this Mac");

    auto* sessions = sub(&app, "sessions", "Print cloud sessions for AI agents");
    auto& s = b.sessions;
    add_json(sessions, s.json);
    num_opt(sessions, "--limit", s.limit, "LIMIT", "Maximum number of sessions to return");
    text_opt(sessions, "--cursor", s.cursor, "CURSOR", "Pagination cursor from a prior response");
    add_window_options(sessions, s.range, s.start_date, s.end_date, s.timezone);
    add_query_source(sessions, s.source, b.sessions_app, "sessions");
    text_opt(sessions, "--model", s.model, "MODEL", "Model name filter");
    text_opt(sessions, "--billing-provider", s.billing_provider, "PROVIDER", "Billing provider filter");
    text_opt(sessions, "--billing-channel", s.billing_channel, "CHANNEL", "Billing channel filter");
    text_opt(sessions, "--machine-id", s.machine_id, "MACHINE_ID", "Override the local machine filter");
    text_opt(sessions, "--source-plan-profile-id", s.source_plan_profile_id, "PROFILE_ID",
             "Filter by source plan profile id");
    sessions->add_option("--min-cost", s.min_cost, "Minimum session cost")->option_text("USD");
    sessions->add_option("--max-cost", s.max_cost, "Maximum session cost")->option_text("USD");
    text_opt(sessions, "--sort-by", s.sort_by, "FIELD", "Sort field");
    text_opt(sessions, "--sort-dir", s.sort_dir, "DIR", "Sort direction, asc or desc");
    text_opt(sessions, "--search", s.search, "TEXT", "Search text");
    sessions->add_flag("--all-machines", s.all_machines, "Request account-wide sessions instead of this Mac");

    auto* recs = sub(&app, "recommendations", "Print Quorvel recommendations for AI agents");
    add_json(recs, b.recommendations.json);

    auto* impact = sub(&app, "provider-impact", "Print staff-only provider-impact events for AI agents");
    auto& p = b.provider_impact;
    add_json(impact, p.json);
    text_opt(impact, "--date-from", p.date_from, "YYYY-MM-DD", "Inclusive event date start");
    text_opt(impact, "--date-to", p.date_to, "YYYY-MM-DD", "Inclusive event date end");
    text_opt(impact, "--provider", p.provider, "PROVIDER", "Provider filter");
    text_opt(impact, "--app", p.app, "APP", "Provider app or surface filter");
    text_opt(impact, "--kind", p.kind, "KIND", "Provider-impact kind filter");
    text_opt(impact, "--confidence", p.confidence, "CONFIDENCE", "Confidence filter");
    text_opt(impact, "--impact-priority", p.impact_priority, "PRIORITY", "Impact priority filter");
    text_opt(impact, "--status", p.status, "STATUS", "Review status filter");
    text_opt(impact, "--q", p.q, "TEXT", "Search text");
    num_opt(impact, "--limit", p.limit, "LIMIT", "Maximum number of events to return");

    add_setup_args(sub(&app, "setup", "Connect this Mac through a browser claim"), b.setup);
    add_setup_args(sub(&app, "login", "Sign in and connect this Mac through a browser claim"), b.login);
    add_json(sub(&app, "account", "Show the Krelo account connected to this Mac"), b.account.json);

    auto* logout = sub(&app, "logout", "Disconnect this Mac from Krelo");
    add_json(logout, b.logout.json);
    logout->add_flag("--local-only", b.logout.local_only,
                     "Clear local credentials without first disconnecting this Mac in Krelo");

    add_json(sub(&app, "doctor", "Run daemon health checks and print current status"), b.doctor.json);
    add_source_args(sub(&app, "fix", "Apply daemon-approved repair for one app"), b.fix_text, b.fix.json);

    auto* verify = sub(&app, "verify", "Verify one app and publish safe setup status");
    {
        auto* group = verify->add_option_group("source_selector");
        group->add_option("--source", b.verify_text.source, "Source to operate on")
            ->option_text("SOURCE")
            ->check(source_values());
        group->add_option("--app", b.verify_text.app, "App to operate on")->option_text("APP")->check(source_values());
        group->require_option(1);
        verify->add_flag("--repair", b.verify.repair, "Repair local telemetry config drift before running verification");
        add_json(verify, b.verify.json);
    }

    auto* statusline = sub(&app, "claude-code-statusline", "");
    statusline->group("");
    add_json(statusline, b.statusline.json);

    auto* diagnostics = sub(&app, "diagnostics", "Collect local-only or approved support diagnostics");
    diagnostics->require_subcommand(1);
    auto* collect = sub(diagnostics, "collect", "Collect a redacted diagnostics bundle");
    auto& c = b.collect;
    add_json(collect, c.json);
    auto* upload = collect->add_flag("--upload", c.upload, "Request backend diagnostics upload after collection");
    collect->add_flag("--approve-upload", c.approve_upload, "Confirm diagnostics upload approval")->needs(upload);
    collect->add_flag("--accept-retention-disclosure", c.accept_retention_disclosure,
                      "Accept the support retention disclosure")
        ->needs(upload);
    text_opt(collect, "--support-claim", c.support_claim, "SUPPORT_CLAIM", "Support claim authorizing upload")
        ->needs(upload);
    collect->add_option("--api-base-url", c.api_base_url)->group("")->check(utf8_only())->needs(upload);

    auto* update = sub(&app, "update", "Check owner-aware update state and instructions");
    add_json(update, b.update.json);
    update->require_subcommand(0, 1);
    add_json(sub(update, "check", "Check the release manifest without applying an update"), b.update_check.json);

    add_json(sub(&app, "uninstall", "Remove Krelo local runtime state for this user"), b.uninstall.json);
}

// The `help` command of the program and of the commands with nested commands.
bool help_command(CLI::App& app, const std::vector<std::string>& args, std::ostream& out) {
    // Walk the command names given, stopping at "help".
    CLI::App* level = &app;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "help") {
            if (level != &app && level->get_subcommands({}).empty()) return false;
            out << level->help();
            return true;
        }
        if (!args[i].empty() && args[i][0] == '-') {
            if (args[i] == "--socket" || args[i] == "--token") ++i;
            continue;
        }
        CLI::App* next = nullptr;
        try {
            next = level->get_subcommand(args[i]);
        } catch (const CLI::OptionNotFound&) {
            return false;
        }
        level = next;
    }
    return false;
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
    Bound b;
    build(app, b);
    std::ostream& out = *streams().out;
    std::ostream& err = *streams().err;

    if (args.size() <= 1) {
        err << app.help();
        return {std::nullopt, 2};
    }
    if (help_command(app, args, out)) return {std::nullopt, 0};

    std::vector<std::string> reversed(args.rbegin(), args.rend() - 1);
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        CLI::App* level = &app;
        while (true) {
            auto subs = level->get_subcommands();
            if (subs.empty()) break;
            level = subs.front();
        }
        out << level->help();
        return {std::nullopt, 0};
    } catch (const CLI::RequiredError& e) {
        // A parent without its required nested command shows its help.
        CLI::App* level = &app;
        while (true) {
            auto subs = level->get_subcommands();
            if (subs.empty()) break;
            level = subs.front();
        }
        if (level->get_name() == "diagnostics" && args.size() == 2) {
            err << level->help();
            return {std::nullopt, 2};
        }
        err << e.what() << "\n" << level->help();
        return {std::nullopt, 2};
    } catch (const CLI::ParseError& e) {
        err << e.what() << "\n\nFor more information, try '--help'.\n";
        return {std::nullopt, 2};
    }

    auto subs = app.get_subcommands();
    if (subs.empty()) {
        err << "a subcommand is required but one was not provided\n";
        return {std::nullopt, 2};
    }
    CLI::App* top = subs.front();
    const std::string name = top->get_name();
    auto nested = [&]() -> std::string {
        auto n = top->get_subcommands();
        return n.empty() ? std::string{} : n.front()->get_name();
    };
    auto fill_source = [](SourceArgs& a, const Bound::SourceText& t) {
        a.source = source_of(t.source);
        a.app = source_of(t.app);
    };
    Cli cli{.socket = b.cli.socket, .token = b.cli.token, .no_autostart = b.cli.no_autostart,
            .watch = b.cli.watch, .command = command::Status{}};
    if (name == "status") {
        cli.command = command::Status{b.status};
    } else if (name == "apps") {
        AppsArgs a{.json = b.apps.json, .command = std::nullopt};
        if (nested() == "detect") a.command = AppsDetect{b.apps_detect};
        if (nested() == "status") {
            b.apps_status.app = *parse_source(b.apps_status_app);
            a.command = AppsStatus{b.apps_status};
        }
        cli.command = command::Apps{a};
    } else if (name == "agent-status") {
        fill_source(b.agent_status, b.agent_status_text);
        cli.command = command::AgentStatus{b.agent_status};
    } else if (name == "context") {
        b.context.app = source_of(b.context_app);
        cli.command = command::Context{b.context};
    } else if (name == "costs") {
        b.costs.app = source_of(b.costs_app);
        cli.command = command::Costs{b.costs};
    } else if (name == "sessions") {
        b.sessions.app = source_of(b.sessions_app);
        cli.command = command::Sessions{b.sessions};
    } else if (name == "recommendations") {
        cli.command = command::Recommendations{b.recommendations};
    } else if (name == "provider-impact") {
        cli.command = command::ProviderImpact{b.provider_impact};
    } else if (name == "setup") {
        cli.command = command::Setup{b.setup};
    } else if (name == "login") {
        cli.command = command::Login{b.login};
    } else if (name == "account") {
        cli.command = command::Account{b.account};
    } else if (name == "logout") {
        cli.command = command::Logout{b.logout};
    } else if (name == "doctor") {
        cli.command = command::Doctor{b.doctor};
    } else if (name == "fix") {
        fill_source(b.fix, b.fix_text);
        cli.command = command::Fix{b.fix};
    } else if (name == "verify") {
        b.verify.source = source_of(b.verify_text.source);
        b.verify.app = source_of(b.verify_text.app);
        cli.command = command::Verify{b.verify};
    } else if (name == "claude-code-statusline") {
        cli.command = command::ClaudeCodeStatusline{b.statusline};
    } else if (name == "diagnostics") {
        cli.command = command::DiagnosticsCollect{b.collect};
    } else if (name == "update") {
        UpdateArgs u{.json = b.update.json, .check = std::nullopt};
        if (nested() == "check") u.check = b.update_check;
        cli.command = command::Update{u};
    } else if (name == "uninstall") {
        cli.command = command::Uninstall{b.uninstall};
    } else {
        err << "the subcommand '" << name << "' wasn't recognized\n";
        return {std::nullopt, 2};
    }
    return {std::move(cli), 0};
}

}  // namespace krelo::cli
