/*
 * Runs one invocation of the client from the argument list to the exit status. dispatch() parses
 * the arguments, rejects flag combinations that cannot work, and settles the output mode; the
 * uninstall and status-line commands then run locally, while the others become an Invocation sent
 * to the daemon by run() or run_setup(). Whatever status results passes through written_out(),
 * which replaces it if standard output could not be written.
 */
#include "krelo-cli/app.h"
#include "krelo-cli/output.h"
#include "krelo-cli/setup.h"
#include "krelo-cli/transport.h"
#include "krelo-core/support_paths.h"

namespace krelo::cli {

namespace {

CliError agent_json_only(std::string_view name) {
    return CliError{.code = CliErrorCode::InvalidRequest,
                    .message = "krelo " + std::string(name) + " is agent JSON only; pass --json",
                    .retryable = false,
                    .details = {}};
}

// Names the commands whose answer has no human form; nothing means the command may run without
// --json. The views point at literals, so they stay valid after the command is moved away.
std::optional<std::string_view> agent_command_name(const Command& c) {
    if (std::holds_alternative<command::Context>(c)) return "context";
    if (std::holds_alternative<command::Costs>(c)) return "costs";
    if (std::holds_alternative<command::Sessions>(c)) return "sessions";
    if (std::holds_alternative<command::Recommendations>(c)) return "recommendations";
    if (std::holds_alternative<command::ProviderImpact>(c)) return "provider-impact";
    return std::nullopt;
}

}  // namespace

// Stands in when a reply says it is not ok but carries no error, so the caller still has something
// to print and a status to return.
CliError missing_daemon_error() {
    return CliError{.code = CliErrorCode::Internal, .message = "missing daemon error", .retryable = true, .details = {}};
}

// Sends the request and prints its outcome. A CliError in the outcome means no reply arrived, so
// it is reported under the request's own id; a reply that is not ok is reported under the id it
// carries.
std::uint32_t run(Invocation invocation) {
    print_progress(invocation.request, invocation.output);
    auto outcome = request_with_autostart(invocation, invocation.request);
    if (auto* error = std::get_if<CliError>(&outcome))
        return print_error(std::move(*error), invocation.output, invocation.request.request_id);
    auto& reply = std::get<LocalControlResponse>(outcome);
    if (!reply.ok)
        return print_error(reply.error ? std::move(*reply.error) : missing_daemon_error(), invocation.output,
                           reply.request_id);
    // An ok reply without a payload becomes JSON null, which Human mode prints as "ok" and Json
    // mode as "null".
    json::Value payload = reply.payload ? std::move(*reply.payload) : json::Value();
    auto& out = *streams().out;
    switch (invocation.output) {
        case OutputMode::Human: out << human_summary(payload) << '\n'; break;
        case OutputMode::Json: out << pretty_json(payload) << '\n'; break;
        case OutputMode::Watch:
            out << compact_json(final_payload_event(reply.request_id, 0, std::move(payload))) << '\n';
            break;
    }
    out.flush();
    return 0;
}

namespace {

// The order matters: json and setup are copied out of cli before build_invocation() takes it, and
// both local commands branch off before the support directory is checked or a request is built.
int dispatch(const std::vector<std::string>& args) {
    auto parsed = parse_command_line(args);
    if (!parsed.cli) return parsed.exit_code;
    Cli cli = std::move(*parsed.cli);
    const bool json = command_json(cli.command);
    // Both flag errors are printed in Human mode because they can only arise without --json. This
    // test comes first, so an agent command given --watch alone is told about --json by its own
    // message.
    if (auto name = agent_command_name(cli.command); name && !json)
        return static_cast<int>(print_error(agent_json_only(*name), OutputMode::Human, std::nullopt));
    std::optional<SetupArgs> setup;
    if (auto* s = std::get_if<command::Setup>(&cli.command)) setup = s->args;
    if (auto* s = std::get_if<command::Login>(&cli.command)) setup = s->args;
    if (cli.watch && !json)
        return static_cast<int>(print_error(
            CliError{.code = CliErrorCode::InvalidRequest, .message = "--watch requires --json", .retryable = false,
                     .details = {}},
            OutputMode::Human, std::nullopt));
    // Watch without --json has been refused above, so the three modes cover every case left.
    const OutputMode mode = !json ? OutputMode::Human : cli.watch ? OutputMode::Watch : OutputMode::Json;
    if (std::holds_alternative<command::Uninstall>(cli.command)) return static_cast<int>(run_uninstall(mode));
    if (std::holds_alternative<command::ClaudeCodeStatusline>(cli.command))
        return static_cast<int>(run_claude_code_statusline(json));
    // The control token is read from the support directory: a relative one
    // would be read against the working directory.
    if (auto named = core::named_directory(core::kSupportDirVariable); !named)
        return static_cast<int>(print_error(CliError{.code = CliErrorCode::InvalidRequest,
                                                     .message = named.error().message(),
                                                     .retryable = false,
                                                     .details = {}},
                                            mode, std::nullopt));
    Invocation invocation = build_invocation(std::move(cli), mode);
    if (setup) return static_cast<int>(run_setup(std::move(invocation), *setup));
    return static_cast<int>(run(std::move(invocation)));
}

// Everything printed must have reached standard output (a full disk, a
// closed pipe): otherwise the run ends as an internal failure.
int written_out(int status) {
    auto& out = *streams().out;
    // Buffered text may fail only when flushed, so the flush must come before the test. A failed
    // stream stays failed, which lets this one test cover earlier writes too; with SIGPIPE ignored
    // in main, a closed pipe also ends up here.
    out.flush();
    if (out) return status;
    *streams().err << "failed to write standard output\n";
    streams().err->flush();
    return static_cast<int>(exit_status(CliErrorCode::Internal));
}

}  // namespace

int krelo_main(const std::vector<std::string>& args) { return written_out(dispatch(args)); }

}  // namespace krelo::cli
