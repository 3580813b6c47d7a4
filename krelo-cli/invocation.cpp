/*
 * Turns a parsed command line into a request for the local service, together with the settings for
 * delivering it: socket path, autostart permission and whether to read the token again.
 * build_invocation drives the work: it settles the token first, then the socket, and has
 * command_for translate the chosen command, with the query builders tidying the filter options.
 * Nothing is sent from here; the inputs besides the command line are the environment, the stored
 * token and the path of the running executable. request_like later derives further requests that
 * carry the same token and client identity as an existing invocation.
 */
#include "krelo-cli/invocation.h"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "krelo-core/account_store.h"
#include "krelo-core/local_client.h"
#include "krelo-core/local_service.h"
#include "krelo-core/token_store.h"
#include "protocol/text.h"

#ifndef KRELO_DEV_CONTROL_TOKEN
// Only a fallback: a definition supplied by the build wins, and it must expand to something a
// std::string can be made from.
#define KRELO_DEV_CONTROL_TOKEN ""
#endif

namespace krelo::cli {

namespace {

// An unset variable and one that is not valid UTF-8 look the same to the caller. The value is
// neither trimmed nor tested for being empty, and it is copied because a later change to the
// environment may invalidate the pointer.
std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || !protocol::text::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

// Makes a blank option equal to one not given: " week " becomes "week", while "   " becomes
// nullopt and so never reaches the service as an empty filter.
std::optional<std::string> clean(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto t = protocol::text::trim(*text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// Folds two options into the single source field of a query. A blank `source` counts as absent, so
// "  " together with an app yields the app's wire name. Text in `source` is passed on without
// being checked against SourceKind.
std::optional<std::string> selected_source_slug(const std::optional<std::string>& source,
                                                std::optional<SourceKind> app) {
    if (auto s = clean(source)) return s;
    if (app) return std::string(protocol::wire_name(*app));
    return std::nullopt;
}

// Counterpart of selected_source_slug for commands that need a SourceKind; here a missing choice
// is a programming error, not an unfiltered query.
SourceKind chosen_source(std::optional<SourceKind> source, std::optional<SourceKind> app) {
    if (source) return *source;
    if (app) return *app;
    // The parser requires exactly one of the two.
    std::fputs("internal error: the parser must have required --source or --app\n", stderr);
    std::abort();
}

}  // namespace

std::string development_control_token() { return KRELO_DEV_CONTROL_TOKEN; }

std::filesystem::path client_support_dir() { return core::default_support_dir(); }

std::string client_socket_path() { return core::default_socket_path().string(); }

// The environment wins over the stored token, which is not even loaded when the variable yields a
// value. On nullopt build_invocation notes that the token is missing.
std::optional<std::string> client_control_token() {
    if (auto v = env_text("KRELO_SERVICE_CONTROL_TOKEN")) return v;
    // Read only: creating the token is the daemon's business.
    auto token = core::FileControlTokenStore(client_support_dir() / "control-token").load();
    if (!token) return std::nullopt;
    return std::move(*token);
}

// Built from the process id alone, so all requests of one run share an id: process 4321 always
// gives "req_4321".
std::string process_request_id() { return "req_" + std::to_string(::getpid()); }

// Uses the shortest fixed notation that reads back as the same double, without exponent or locale
// influence: 0.1 gives "0.1" and 1e21 gives a 1 followed by 21 zeros.
std::string cost_text(double value) {
    // Handled before to_chars so that a NaN has one spelling whatever its sign bit.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // The longest finite double in this form takes fewer than 330 characters, counting sign and
    // leading zeros, so the conversion cannot run out of room and `r.ec` needs no test.
    char buf[512];
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

// Text options go through clean, while numbers and flags pass unchanged. Combinations such as
// `days` with `range` are not resolved here. The designated initializers must stay in the order in
// which the query type declares its fields.
AgentContextQuery context_query(const ContextArgs& a) {
    return {.days = a.days, .range = clean(a.range), .start_date = clean(a.start_date),
            .end_date = clean(a.end_date), .timezone = clean(a.timezone),
            .source = selected_source_slug(a.source, a.app), .machine_id = clean(a.machine_id),
            .source_plan_profile_id = clean(a.source_plan_profile_id), .max_tokens = a.max_tokens,
            .all_machines = a.all_machines};
}

AgentCostsQuery costs_query(const CostsArgs& a) {
    return {.days = a.days, .range = clean(a.range), .start_date = clean(a.start_date),
            .end_date = clean(a.end_date), .timezone = clean(a.timezone),
            .source = selected_source_slug(a.source, a.app), .machine_id = clean(a.machine_id),
            .source_plan_profile_id = clean(a.source_plan_profile_id), .bucket = clean(a.bucket),
            .mode = clean(a.mode), .all_machines = a.all_machines};
}

AgentSessionsQuery sessions_query(const SessionsArgs& a) {
    // Keeps an absent bound apart from a bound of zero: nullopt stays nullopt, whereas 0.0 is sent
    // as "0".
    auto cost = [](std::optional<double> v) -> std::optional<std::string> {
        if (!v) return std::nullopt;
        return cost_text(*v);
    };
    return {.limit = a.limit, .cursor = clean(a.cursor), .range = clean(a.range),
            .start_date = clean(a.start_date), .end_date = clean(a.end_date), .timezone = clean(a.timezone),
            .source = selected_source_slug(a.source, a.app), .model = clean(a.model),
            .billing_provider = clean(a.billing_provider), .billing_channel = clean(a.billing_channel),
            .machine_id = clean(a.machine_id), .source_plan_profile_id = clean(a.source_plan_profile_id),
            .min_cost = cost(a.min_cost), .max_cost = cost(a.max_cost), .sort_by = clean(a.sort_by),
            .sort_dir = clean(a.sort_dir), .search = clean(a.search), .all_machines = a.all_machines};
}

// Unlike the other query builders, this one cleans `app` as ordinary text and does not use
// selected_source_slug.
AgentProviderImpactQuery provider_impact_query(const ProviderImpactArgs& a) {
    return {.date_from = clean(a.date_from), .date_to = clean(a.date_to), .provider = clean(a.provider),
            .app = clean(a.app), .kind = clean(a.kind), .confidence = clean(a.confidence),
            .impact_priority = clean(a.impact_priority), .status = clean(a.status), .q = clean(a.q),
            .limit = a.limit};
}

namespace {

// Picks the branch at compile time, so each branch may use fields that only its own args type has.
// The final `else` accepts any type not named above it: a new command added to the variant still
// compiles without a branch, but aborts when run.
LocalControlCommand command_for(const Command& command) {
    return std::visit(
        [](const auto& c) -> LocalControlCommand {
            using T = std::decay_t<decltype(c)>;
            const auto& a = c.args;
            if constexpr (std::is_same_v<T, command::Status>) {
                return cmd::Status{a.refresh_agent_status};
            } else if constexpr (std::is_same_v<T, command::Doctor>) {
                // Doctor sends the same request as a status without refresh; no field of the
                // request tells the two apart.
                return cmd::Status{false};
            } else if constexpr (std::is_same_v<T, command::Apps>) {
                // Apps has three outcomes: no subcommand gives a plain status, detect gives a
                // status with the refresh flag set, and status refreshes the one named app.
                if (!a.command) return cmd::Status{false};
                if (std::holds_alternative<AppsDetect>(*a.command)) return cmd::Status{true};
                return cmd::AgentStatusRefresh{std::get<AppsStatus>(*a.command).args.app};
            } else if constexpr (std::is_same_v<T, command::AgentStatus>) {
                return cmd::AgentStatusRefresh{chosen_source(a.source, a.app)};
            } else if constexpr (std::is_same_v<T, command::Context>) {
                return cmd::AgentContext{context_query(a)};
            } else if constexpr (std::is_same_v<T, command::Costs>) {
                return cmd::AgentCosts{costs_query(a)};
            } else if constexpr (std::is_same_v<T, command::Sessions>) {
                return cmd::AgentSessions{sessions_query(a)};
            } else if constexpr (std::is_same_v<T, command::Recommendations>) {
                return cmd::AgentRecommendations{};
            } else if constexpr (std::is_same_v<T, command::ProviderImpact>) {
                return cmd::AgentProviderImpact{provider_impact_query(a)};
            } else if constexpr (std::is_same_v<T, command::Setup> || std::is_same_v<T, command::Login>) {
                // Setup and Login produce identical requests. These three texts are passed as
                // typed, without clean, and the leading `{}` leaves the first field at its
                // default.
                return cmd::Setup{{}, a.claim_code, a.setup_run_id, a.api_base_url};
            } else if constexpr (std::is_same_v<T, command::Account>) {
                return cmd::Account{};
            } else if constexpr (std::is_same_v<T, command::Logout>) {
                return cmd::AuthReset{a.local_only};
            } else if constexpr (std::is_same_v<T, command::Fix>) {
                return cmd::Repair{chosen_source(a.source, a.app), false};
            } else if constexpr (std::is_same_v<T, command::Verify>) {
                return cmd::Verify{chosen_source(a.source, a.app), a.repair};
            } else if constexpr (std::is_same_v<T, command::DiagnosticsCollect>) {
                cmd::DiagnosticsCollect d{.upload = a.upload, .upload_approval = std::nullopt,
                                          .api_base_url = a.api_base_url};
                // Any one of these four options attaches an approval record, so its presence alone
                // does not mean consent. With `--upload` only, the record exists but both of its
                // flags are false; a reader has to look at the flags.
                if (a.upload || a.approve_upload || a.accept_retention_disclosure || a.support_claim)
                    d.upload_approval = DiagnosticsUploadApproval{a.approve_upload, a.accept_retention_disclosure,
                                                                  a.support_claim};
                return d;
            } else if constexpr (std::is_same_v<T, command::Update>) {
                return cmd::UpdateCheck{};
            } else {
                // The status-line helper and the uninstall run locally.
                std::fputs("internal error: entered unreachable code: statusLine helper is handled directly\n",
                           stderr);
                std::abort();
            }
        },
        command);
}

// Resolves the running executable through Linux's /proc. A failed lookup and an Unknown owner both
// end as nullopt, so the request omits the owner instead of stating one that was not determined.
// The error_code overload keeps a failed read from throwing.
std::optional<InstallOwner> own_install_owner() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    InstallOwner owner = core::install_owner_for_path(exe);
    if (owner == InstallOwner::Unknown) return std::nullopt;
    return owner;
}

}  // namespace

// Must not be called for ClaudeCodeStatusline or Uninstall, for which command_for aborts. The
// token is taken from the command line, then from client_control_token, then from the build's
// development value. `cli` is taken by value so that the token can be moved out of it.
Invocation build_invocation(Cli cli, OutputMode mode) {
    // Tests presence only, so a variable set to an empty or badly encoded value still turns
    // autostart off.
    const bool socket_env_set = std::getenv("KRELO_SERVICE_SOCKET") != nullptr;
    std::string token;
    bool token_missing = false;
    if (cli.token) {
        token = std::move(*cli.token);
    } else if (auto t = client_control_token()) {
        token = std::move(*t);
    } else {
        // Empty unless a development build set one; the daemon then refuses it.
        token = development_control_token();
        // Remembered in a flag because the fallback token is an ordinary string that does not show
        // where it came from.
        token_missing = true;
    }
    Invocation inv;
    inv.socket_path = cli.socket ? *cli.socket : client_socket_path();
    inv.request = LocalControlRequest{.request_id = process_request_id(),
                                      .protocol_version = kProtocolVersion,
                                      .token = std::move(token),
                                      .client_kind = LocalClientKind::Cli,
                                      .client_install_owner = own_install_owner(),
                                      .command = command_for(cli.command)};
    // Any one of the three turns autostart off: a socket on the command line, a socket variable in
    // the environment, or the explicit option.
    inv.autostart_allowed = !cli.socket && !socket_env_set && !cli.no_autostart;
    // Since the daemon creates the token, a client that found none before autostart may find one
    // afterwards. The flag is set even when autostart is not allowed, so it has to be read
    // together with `autostart_allowed`.
    inv.reread_token_after_autostart = token_missing;
    inv.output = mode;
    return inv;
}

// Copies the token as it stands in `invocation` at the time of the call. After a token has been
// read again, the invocation must be updated first, or the new request still carries the old one.
// Copying the install owner also avoids a second lookup.
LocalControlRequest request_like(const Invocation& invocation, LocalControlCommand command) {
    return LocalControlRequest{.request_id = process_request_id(),
                               .protocol_version = kProtocolVersion,
                               .token = invocation.request.token,
                               .client_kind = invocation.request.client_kind,
                               .client_install_owner = invocation.request.client_install_owner,
                               .command = std::move(command)};
}

}  // namespace krelo::cli
