// The command line of `krelo`: global options, the command tree and the
// parsed record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "krelo-cli/wire.h"

namespace krelo::cli {

// Shared by commands whose only option is `--json`, and reused inside UpdateArgs for the optional
// check.
struct JsonArgs { bool json = false; };
struct StatusArgs { bool json = false; bool refresh_agent_status = false; };
// `app` is not optional here, so command_for can read it directly without going through
// chosen_source.
struct AppStatusArgs { SourceKind app = SourceKind::Codex; bool json = false; };
struct AppsDetect { JsonArgs args; };
struct AppsStatus { AppStatusArgs args; };
using AppsCommand = std::variant<AppsDetect, AppsStatus>;
// An empty `command` means a bare `apps`, which command_for sends as a plain status request.
// `json` exists both here and inside each subcommand's own args.
struct AppsArgs { bool json = false; std::optional<AppsCommand> command; };
// At least one of `source` and `app` must be set before command_for runs, because chosen_source
// aborts when both are empty. If both are set, `source` wins.
struct SourceArgs { std::optional<SourceKind> source, app; bool json = false; };
struct LogoutArgs { bool json = false; bool local_only = false; };
struct VerifyArgs { std::optional<SourceKind> source, app; bool repair = false; bool json = false; };
struct DiagnosticsCollectArgs {
    bool json = false, upload = false, approve_upload = false, accept_retention_disclosure = false;
    std::optional<std::string> support_claim, api_base_url;
};
// command_for builds the same UpdateCheck request whether or not `check` is set.
struct UpdateArgs { bool json = false; std::optional<JsonArgs> check; };
// Serves both Setup and Login. Only `claim_code`, `setup_run_id` and `api_base_url` enter the
// request; the other fields stay on the client side.
struct SetupArgs {
    std::optional<std::string> claim_code;
    bool no_browser = false, no_wait = false;
    std::uint64_t timeout = 300;
    std::optional<std::string> setup_run_id, api_base_url;
    bool json = false;
};
struct ContextArgs {
    bool json = false;
    std::optional<std::uint16_t> days;
    // `source` is free text here, not a SourceKind as in SourceArgs. A non-blank value takes
    // precedence over `app` when the query is built.
    std::optional<std::string> range, start_date, end_date, timezone, source;
    std::optional<SourceKind> app;
    std::optional<std::string> machine_id, source_plan_profile_id;
    std::optional<std::uint32_t> max_tokens;
    bool all_machines = false;
};
struct CostsArgs {
    bool json = false;
    std::optional<std::uint16_t> days;
    std::optional<std::string> range, start_date, end_date, timezone, source;
    std::optional<SourceKind> app;
    std::optional<std::string> machine_id, source_plan_profile_id, bucket, mode;
    bool all_machines = false;
};
struct SessionsArgs {
    bool json = false;
    std::optional<std::uint16_t> limit;
    std::optional<std::string> cursor, range, start_date, end_date, timezone, source;
    std::optional<SourceKind> app;
    std::optional<std::string> model, billing_provider, billing_channel, machine_id, source_plan_profile_id;
    // Held as numbers here, but sessions_query sends them as decimal text made by cost_text.
    std::optional<double> min_cost, max_cost;
    std::optional<std::string> sort_by, sort_dir, search;
    bool all_machines = false;
};
struct RecommendationsArgs { bool json = false; };
struct ProviderImpactArgs {
    bool json = false;
    // `app` is plain text in this struct and is sent as its own filter, never merged with a
    // source.
    std::optional<std::string> date_from, date_to, provider, app, kind, confidence, impact_priority, status, q;
    std::optional<std::uint16_t> limit;
};

namespace command {
// Each command has its own wrapper type even where the args type is the same, as with Setup and
// Login, so that dispatch by type can tell them apart. Every wrapper must name its member `args`,
// since command_for reads it generically.
struct Status { StatusArgs args; };
struct Apps { AppsArgs args; };
struct AgentStatus { SourceArgs args; };
struct Context { ContextArgs args; };
struct Costs { CostsArgs args; };
struct Sessions { SessionsArgs args; };
struct Recommendations { RecommendationsArgs args; };
struct ProviderImpact { ProviderImpactArgs args; };
struct Setup { SetupArgs args; };
struct Login { SetupArgs args; };
struct Account { JsonArgs args; };
struct Logout { LogoutArgs args; };
struct Doctor { JsonArgs args; };
struct Fix { SourceArgs args; };
struct Verify { VerifyArgs args; };
struct ClaudeCodeStatusline { JsonArgs args; };
struct DiagnosticsCollect { DiagnosticsCollectArgs args; };
struct Update { UpdateArgs args; };
struct Uninstall { JsonArgs args; };
}  // namespace command

using Command = std::variant<command::Status, command::Apps, command::AgentStatus, command::Context,
                             command::Costs, command::Sessions, command::Recommendations,
                             command::ProviderImpact, command::Setup, command::Login, command::Account,
                             command::Logout, command::Doctor, command::Fix, command::Verify,
                             command::ClaudeCodeStatusline, command::DiagnosticsCollect, command::Update,
                             command::Uninstall>;

struct Cli {
    std::optional<std::string> socket;
    std::optional<std::string> token;
    bool no_autostart = false;
    bool watch = false;
    // A default-constructed Cli holds Status, the first alternative of the variant.
    Command command;
};

// Either the parsed command line, or the exit status after the parser has
// printed help (0, standard output) or a usage error (2, standard error).
struct ParseOutcome {
    // Test this before `exit_code`: the code is 0 by default too, so 0 alone does not separate a
    // parsed command line from printed help.
    std::optional<Cli> cli;
    int exit_code = 0;
};
ParseOutcome parse_command_line(const std::vector<std::string>& args);

// The `--json` of the command that runs.
bool command_json(const Command& command);

}  // namespace krelo::cli
