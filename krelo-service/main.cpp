// krelo-service: the per-user local daemon.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "krelo-core/account_store.h"
#include "krelo-core/clock.h"
#include "krelo-core/local_client.h"
#include "krelo-core/local_service.h"
#include "krelo-core/platform/allocator.h"
#include "krelo-core/process_runner.h"
#include "krelo-core/stale_temp_files.h"
#include "krelo-core/support_paths.h"
#include "krelo-core/token_store.h"
#include "krelo-service/collect/command_env.h"
#include "krelo-service/server/serve_xpc.h"
#include "krelo-service/lifecycle/service_commands.h"
#include "krelo-service/state/local_api_error.h"
#include "krelo-service/control/request_handler.h"
#include "krelo-service/sources/config_backups.h"
#include "krelo-service/sources/config_files.h"
#include "krelo-service/sources/telemetry_configuration.h"
#include "krelo-service/sources/telemetry_env.h"
#include "krelo-service/sources/verify_command.h"
#include "krelo-service/state/daemon_state.h"
#include "krelo-service/health/local_health.h"
#include "krelo-service/server/machine_identity.h"
#include "krelo-service/server/unix_socket.h"
#include "krelo-service/backend/backend_http.h"
#include "krelo-service/backend/one_shot_sync.h"
#include "krelo-service/relay/otlp_relay.h"
#include "krelo-service/uplink/sync_schedule.h"
#include "protocol/json/value.h"
#include "protocol/json/writer.h"
#include "protocol/result.h"
#include "protocol/text.h"

namespace {

namespace fs = std::filesystem;
using krelo::protocol::Error;
using krelo::protocol::Result;
using krelo::protocol::fail;
using namespace krelo::service;

int report_fatal(const Error& error) {
    write_error_report(std::cerr, error);
    return 1;
}

std::optional<krelo::core::LocalDeviceBinding> load_registered_device_sources() {
    auto loaded = krelo::core::FileDeviceStore().load();
    if (!loaded) {
        std::fprintf(stderr, "warning: failed to load relay device source cache: %s\n",
                     loaded.error().message().c_str());
        return std::nullopt;
    }
    return std::move(*loaded);
}

// Before anything is written there: a relative directory override, and a
// relay port list that is not one, are refused; the support directory is
// created 0700, or refused when the user named one that others can write to;
// then the temporary files of writers killed mid-write are cleared away.
krelo::protocol::Status prepare_support_dir() {
    KRELO_TRY_VOID(krelo::core::check_named_directories());
    KRELO_TRY_VOID(check_relay_ports_setting());
    const fs::path support = krelo::core::default_support_dir();
    if (auto ready = krelo::core::ensure_private_directory(support); !ready) {
        if (!ready.error().is(krelo::core::PrivateDirectoryStep::Refuse))
            ready.error().context("prepare support directory " + support.string());
        return ready;
    }
    // An earlier install may have left the folder the user's shell sources
    // from open to others; one that is not the user's shows as drift.
    if (auto secured = secure_telemetry_env_dir(); !secured)
        std::fprintf(stderr, "warning: %s\n", secured.error().text().c_str());
    // A copy of an agent's file left by a killed edit holds all of the
    // user's file, tokens included, in the user's own folders, and may be a
    // save of the user's that the edit took out: it goes only when a file
    // or a backup holds its bytes, else into the backups. Copies too young
    // now (a restart right after the kill) go in a later sweep.
    krelo::core::sweep_stale_temp_files_now_and_later(
        [support] {
            return krelo::core::StaleTempPlaces{krelo::core::daemon_file_directories(support), managed_agent_files(),
                                                agent_file_copies(support)};
        },
        [](const krelo::core::StaleTempSweep& sweep) {
            for (const auto& line : krelo::core::stale_temp_sweep_lines(sweep)) std::fprintf(stderr, "%s\n", line.c_str());
        });
    return {};
}

// A URL setting as the log shows it: quoted and escaped, with what could
// carry a credential (a user part, a query, a fragment) masked.
std::string shown_url_setting(std::string value) {
    const std::size_t scheme = value.find("://");
    const std::size_t authority = scheme == std::string::npos ? 0 : scheme + 3;
    if (std::size_t tail = value.find_first_of("?#", authority); tail != std::string::npos)
        value = value.substr(0, tail + 1) + "[redacted]";
    const std::size_t authority_end = std::min(value.find_first_of("/?#", authority), value.size());
    if (std::size_t at = value.rfind('@', authority_end); at != std::string::npos && at >= authority)
        value = value.substr(0, authority) + "[redacted]" + value.substr(at);
    return krelo::protocol::json::to_compact(krelo::protocol::json::Value(value));
}

// A backend setting every control path would refuse is named once at start:
// the commands themselves only answer "network unavailable".
void name_refused_backend_setting() {
    auto refused = refused_api_base_url_setting();
    if (!refused) return;
    std::fprintf(stderr,
                 "warning: KRELO_API_BASE_URL %s is refused: sign-in and the other backend commands will answer "
                 "\"network unavailable\"; accepted are %s, %s, or an http URL of localhost or 127.0.0.1 (such as "
                 "http://127.0.0.1:PORT), with no user, query or fragment\n",
                 shown_url_setting(std::move(*refused)).c_str(), builtin_backend_base_url().c_str(),
                 krelo::core::builtin_api_host_base_url().c_str());
}

Result<LocalDaemon> start_up() {
    KRELO_TRY_VOID(prepare_support_dir());
    name_refused_backend_setting();
    auto loaded = krelo::core::load_or_create_control_token();
    if (!loaded) return fail(loaded.error().display());
    std::string token = std::move(*loaded);
    krelo::protocol::MachineIdentity machine = local_machine();
    if (krelo::protocol::text::trim(token).empty())
        return fail(LocalApiError(LocalApiErrorKind::EmptyControlToken).to_string());
    LocalDaemon daemon(std::move(machine), std::move(token), current_rfc3339_timestamp());
    KRELO_TRY(auto account, krelo::core::FileAccountStore().load());
    daemon.with_account(account.value_or(krelo::protocol::LocalAccountBinding{}));
    KRELO_TRY(auto connection, krelo::core::FileConnectionStore().load());
    daemon.with_connection(std::move(connection));
    // Read from the key store and the device credentials before any state lock.
    const TelemetryConfiguration telemetry = current_telemetry_configuration();
    daemon.with_source_state_dir(krelo::core::default_sources_dir(), telemetry);
    daemon.with_registered_device_sources(load_registered_device_sources(), telemetry);
    return daemon;
}

int print_status(const LocalDaemon& daemon, bool json) {
    auto status = daemon.status(daemon.control_token());
    if (!status) return report_fatal(Error(status.error().to_string()));
    if (json)
        std::cout << krelo::protocol::to_pretty_json(*status) << "\n";
    else
        std::cout << "krelo-service running for " << status->machine.display_name << "\n";
    return 0;
}

SocketRequestHandler socket_handler(const LocalDaemon& daemon) {
    return SocketRequestHandler{
        [daemon](std::string_view text, const std::optional<PeerCredentials>& peer) {
            return handle_request_json_with_peer(daemon, text, peer, "req_socket_invalid");
        },
        [](std::string_view reason) { return invalid_request_response("req_socket_invalid", reason); },
    };
}

// Background work of the serving modes: the relay, then the periodic sync;
// a failure to start either is logged, never fatal.
void start_builtin_relays(const LocalDaemon& daemon) {
    RelayOptions relay;
    // The relay's POST /control reaches the same handler as the socket, without a peer.
    relay.control = [daemon](krelo::protocol::LocalControlRequest request) {
        return handle_request_with_peer(daemon, std::move(request), std::nullopt);
    };
    if (auto started = spawn_local_otlp_relay(daemon, std::move(relay)))
        std::fprintf(stderr, "serving local OTLP relay at http://%s\n", started->address().c_str());
    else
        std::fprintf(stderr, "local OTLP relay unavailable: %s\n", started.error().chain().front().c_str());
    // The agents' files against the port the relay is bound to: one it had
    // to fall back to shows as drift from the start.
    record_config_checks(daemon);

    // Setup and sources ask for the extra pass through the backend seam.
    register_one_shot_sync(spawn_one_shot_local_snapshot_sync);
    // A value meant to stop the sync that it does not understand must not
    // leave it on without a word.
    if (auto unknown = unrecognised_periodic_sync_setting()) {
        auto listed = [](const auto& words) {
            std::string text;
            for (std::string_view word : words) text += (text.empty() ? "" : ", ") + std::string(word);
            return text;
        };
        std::fprintf(stderr,
                     "warning: ignoring KRELO_DISABLE_PERIODIC_SYNC %s: not one of %s (stop the periodic sync) or "
                     "%s (keep it); the periodic sync stays on\n",
                     krelo::protocol::json::to_compact(krelo::protocol::json::Value(*unknown)).c_str(),
                     listed(kStopsPeriodicSync).c_str(), listed(kKeepsPeriodicSync).c_str());
    }
    auto sync = spawn_local_snapshot_sync(daemon);
    if (sync)
        std::fprintf(stderr, "serving local snapshot sync\n");
    else
        std::fprintf(stderr, "local snapshot sync unavailable: %s\n", sync.error().chain().front().c_str());
}

// The LaunchAgent modes: `service …` needs neither token nor state; `serve-xpc`
// is what launchd starts from the plist.
struct LifecycleCommands {
    CLI::App* serve_xpc = nullptr;
    std::string mach_service{kMachServiceName};
    std::string xpc_socket;
    CLI::App* service = nullptr;
    ServiceCommandArgs service_args;
};

void add_lifecycle_commands(CLI::App& app, LifecycleCommands& c) {
    c.serve_xpc = app.add_subcommand("serve-xpc");
    c.serve_xpc->add_option("--mach-service", c.mach_service)->type_name("MACH_SERVICE");
    c.serve_xpc->add_option("--socket", c.xpc_socket)->type_name("SOCKET");
    c.service = app.add_subcommand("service");
    // Without a subcommand it shows its help (checked after parsing).
    c.service->require_subcommand(0, 1);
    for (auto [name, kind] : {std::pair{"install-plan", ServiceSubcommand::InstallPlan},
                              std::pair{"write-launch-agent", ServiceSubcommand::WriteLaunchAgent},
                              std::pair{"bootstrap", ServiceSubcommand::Bootstrap}}) {
        auto* sub = c.service->add_subcommand(name);
        sub->add_option("--executable", c.service_args.executable)->type_name("EXECUTABLE")->required();
        if (kind != ServiceSubcommand::InstallPlan)
            sub->add_flag("--migrate-owner", c.service_args.migrate_owner,
                          "Deliberately replace a LaunchAgent owned by another install method");
        sub->add_flag("--json", c.service_args.json);
        sub->parse_complete_callback([&c, kind = kind] { c.service_args.subcommand = kind; });
    }
}

int run_service(const LifecycleCommands& c) {
    ServiceEnvironment env;
    // An empty or relative HOME counts as unset: "HOME is not set".
    if (auto home = krelo::core::home_dir()) env.home = home->native();
    env.owner_for_path = krelo::core::install_owner_for_path;
    return run_service_command(c.service_args, env, std::cout, std::cerr);
}

int run_serve_xpc(const LifecycleCommands& c, const LocalDaemon& daemon) {
    fs::path socket = c.xpc_socket.empty() ? krelo::core::default_socket_path() : fs::path(c.xpc_socket);
    ServeXpcHooks hooks;
    hooks.start_builtin_relays = [daemon] { start_builtin_relays(daemon); };
    hooks.serve_unix_socket = [daemon](const fs::path& path) { return serve_unix_socket(path, socket_handler(daemon)); };
    hooks.handle_request_json = [daemon](std::string_view text, const XpcPeer& peer) {
        return answer_request_json(daemon, text, PeerCredentials{peer.pid, peer.uid}, "req_xpc_invalid");
    };
    auto served = serve_xpc(c.mach_service, socket, std::move(hooks));
    if (!served) return report_fatal(served.error());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread: the allocator's arenas are bounded only if this comes
    // first, and a daemon that runs for weeks must level off.
    krelo::platform::configure_allocator_for_long_run();
    // A file-size limit must never end the daemon: a state write or a log
    // line that meets it fails with EFBIG on its own error path.
    ::signal(SIGXFSZ, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    krelo::core::install_termination_handling();  // SIGTERM/SIGINT end the running tools' groups first
    hand_children_the_search_path();  // every child's PATH: the search folders no other account can change
    CLI::App app{"Krelo per-user local service", "krelo-service"};
    app.require_subcommand(0, 1);
    bool json = false;
    auto* status = app.add_subcommand("status");
    status->add_flag("--json", json);
    std::string socket;
    bool once = false;
    auto* serve = app.add_subcommand("serve");
    serve->add_option("--socket", socket)->type_name("SOCKET")->required();
    serve->add_flag("--once", once);
    LifecycleCommands lifecycle;
    add_lifecycle_commands(app, lifecycle);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return e.get_exit_code() == 0 ? app.exit(e) : (app.exit(e), 2);
    }

    if (lifecycle.service->parsed()) {
        if (lifecycle.service->get_subcommands().empty()) {
            std::cerr << lifecycle.service->help("krelo-service");
            return 2;
        }
        return run_service(lifecycle);
    }

    auto daemon = start_up();
    if (!daemon) return report_fatal(daemon.error());
    if (lifecycle.serve_xpc->parsed()) return run_serve_xpc(lifecycle, *daemon);

    if (serve->parsed()) {
        fs::path path(socket);
        if (!once) start_builtin_relays(*daemon);
        // Said once the socket is bound: a failed bind prints only its error.
        auto served = once ? serve_unix_socket_once(path, socket_handler(*daemon))
                           : serve_unix_socket(path, socket_handler(*daemon), [&path] {
                                 std::fprintf(stderr, "serving local control socket %s\n", path.c_str());
                             });
        if (!served) return report_fatal(served.error());
        return 0;
    }
    // No subcommand at all is the JSON status.
    return print_status(*daemon, json || !status->parsed());
}
