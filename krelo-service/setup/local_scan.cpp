/*
 * Finds out which agent tools are on this machine and whether their telemetry reaches the local
 * relay, and reports that to the setup run. build_local_scan fills in the machine and service
 * parts and calls scan_source for each source, which combines an executable lookup, a marker path,
 * the relay port in the tool's config and the stored device credentials. publish_scan_result sends
 * the payload, and is_terminal_setup_run_scan_error tells whether a failed publish means that the
 * setup run is over. The callbacks in LocalScanProbes may be unset; each then counts as having
 * found nothing.
 */
#include "krelo-service/setup/local_scan.h"

#include <cstdlib>
#include <filesystem>

#include "krelo-core/clock.h"
#include "krelo-core/file_read.h"
#include "krelo-core/http_client.h"
#include "krelo-core/loopback_probe.h"
#include "krelo-core/process_runner.h"
#include "krelo-core/support_paths.h"
#include "krelo-service/backend/backend_http.h"
#include "krelo-service/health/relay_device_credentials.h"
#include "krelo-service/collect/command_env.h"
#include "krelo-service/setup/setup_bodies.h"
#include "protocol/json/reader.h"
#include "protocol/record_codec.h"
#include "protocol/text.h"

template <>
struct krelo::protocol::Record<krelo::service::SetupScanSource> {
    using R = krelo::service::SetupScanSource;
    static constexpr std::string_view name = "SetupScanSource";
    static constexpr auto fields = std::tuple{
        field("source", &R::source, Write::Always, Read::Required),
        field("detected", &R::detected, Write::Always, Read::Required),
        field("installed", &R::installed, Write::Always, Read::Required),
        field("telemetry_installed", &R::telemetry_installed, Write::Always, Read::Required),
        field("local_health", &R::local_health, Write::Always, Read::Required),
        field("missing_fields", &R::missing_fields, Write::Always, Read::Defaulted),
        field("attribution_guess", &R::attribution_guess, Write::Always, Read::Required),
        field("agent_status", &R::agent_status, Write::OmitWhenAbsent, Read::Optional)};
};

template <>
struct krelo::protocol::Record<krelo::service::SetupScanPayload> {
    using R = krelo::service::SetupScanPayload;
    static constexpr std::string_view name = "SetupScanPayload";
    static constexpr auto fields = std::tuple{
        field("machine", &R::machine, Write::Always, Read::Required),
        field("companion", &R::companion, Write::Always, Read::Required),
        field("relay_runtime", &R::relay_runtime, Write::Always, Read::Required),
        field("service", &R::service, Write::Always, Read::Required),
        field("sources", &R::sources, Write::Always, Read::Required),
        field("missing_fields", &R::missing_fields, Write::Always, Read::Defaulted)};
};

KRELO_RECORD_CODEC(krelo::service::SetupScanSource);
KRELO_RECORD_CODEC(krelo::service::SetupScanPayload);

namespace krelo::service {
namespace {

namespace fs = std::filesystem;
using protocol::SourceKind;
using protocol::json::Value;

// Agents' configuration files are small; anything larger is not one.
constexpr std::size_t kConfigReadCap = 16 * 1024 * 1024;

// For Codex and Claude Code the marker is also the config file that telemetry_wired_to_relay
// reads; for Pi only its existence counts.
struct SourceProbe {
    const char* executable;
    const char* marker;  // under the home directory
};

// There is no default case, so compilers can warn about a new SourceKind; until it has a case it
// would be probed as pi.
SourceProbe probe_of(SourceKind source) {
    switch (source) {
    case SourceKind::Codex: return {"codex", ".codex/config.toml"};
    case SourceKind::ClaudeCode: return {"claude", ".claude/settings.json"};
    case SourceKind::Pi: break;
    }
    return {"pi", ".pi/agent/sessions"};
}

// A regular file only, opened without blocking (a FIFO in its place is not
// waited on) and read up to the cap; none for anything else.
std::optional<std::string> read_config_text(const fs::path& path) {
    auto text = core::read_regular_file(path, kConfigReadCap);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// Claude Code's status line runs the daemon's own wrapper.
bool claude_status_line_wired(std::string_view settings_text) {
    auto parsed = protocol::json::parse(settings_text);
    if (!parsed || !parsed->is_object()) return false;
    const Value* line = parsed->find("statusLine");
    if (line == nullptr || !line->is_object()) return false;
    const Value* command = line->find("command");
    // A substring match, so a path before the wrapper's name and arguments after it are accepted:
    // "/usr/bin/claude-code-statusline --x" counts as wired.
    return command != nullptr && command->is_string() &&
           command->as_string().find("claude-code-statusline") != std::string::npos;
}

// True only if the config can be read, names a relay port and something accepts connections on
// that port: a correct config with the relay stopped gives false. scan_source does not send Pi
// here, so the else branch is for Claude Code.
bool telemetry_wired_to_relay(SourceKind source, const fs::path& marker, const LocalScanProbes& probes) {
    std::optional<std::string> text = read_config_text(marker);
    if (!text) return false;
    std::optional<std::uint16_t> port;
    if (source == SourceKind::Codex) {
        if (probes.codex_config_relay_port) port = probes.codex_config_relay_port(*text);
    } else {
        if (probes.claude_code_settings_relay_port) port = probes.claude_code_settings_relay_port(*text);
        if (port && !claude_status_line_wired(*text)) return false;
    }
    return port && core::loopback_port_accepts(*port, kRelayProbeTimeout);
}

// Goes by the source alone; nothing on the machine is looked at. Pi gets an empty object, not
// null, so the field is an object for each source.
Value attribution_guess(SourceKind source) {
    Value guess = Value::object();  // keys in sorted order
    const char* provider = source == SourceKind::Codex ? "openai" : "anthropic";
    if (source == SourceKind::Pi) return guess;
    guess.push("auth_mode", Value("oauth"));
    guess.push("billing_channel", Value("subscription"));
    guess.push("billing_provider", Value(provider));
    guess.push("model_provider", Value(provider));
    return guess;
}

std::optional<protocol::AgentStatusSnapshot> scan_agent_status(SourceKind source, const LocalScanProbes& probes) {
    if (!probes.collect_agent_status) return std::nullopt;
    const std::int64_t now = core::now_epoch_ms();
    std::string captured_at = core::rfc3339_from_epoch_ms(now);
    // Both stamps come from one clock reading, so they lie exactly 15 * 60 * 1000 = 900,000 ms
    // apart: captured at 10:00:00, expires at 10:15:00.
    std::string expires_at = core::rfc3339_from_epoch_ms(now + 15 * 60 * 1000);
    auto snapshot = probes.collect_agent_status(source, std::move(captured_at), std::move(expires_at));
    if (!snapshot) return std::nullopt;
    // The snapshot ends up in a payload for the backend, so it has to leave this function through
    // the redaction.
    return protocol::AgentStatusSnapshot::redacted_for_backend(std::move(*snapshot));
}

}  // namespace

bool snapshot_device_credentials_include_source(SourceKind source) {
    auto credentials = load_snapshot_device_credentials();
    return credentials && binding_lists_source(credentials->binding, source);
}

SetupScanSource scan_source(SourceKind source, const LocalScanProbes& probes) {
    const SourceProbe probe = probe_of(source);
    SetupScanSource out;
    out.source = std::string(protocol::wire_name(source));
    out.installed = executable_path(probe.executable).has_value();
    const fs::path marker = core::home_path(probe.marker);
    // The error_code overload reports a failed lookup without throwing. A missing path sets ec, as
    // does a link to nothing, so !ec means that the marker is there.
    std::error_code ec;
    (void)fs::status(marker, ec);
    out.detected = out.installed || !ec;
    // No config is checked for Pi, so the credentials alone decide. Not listed gives
    // "needs_repair" if the tool was detected and "not_found" if not.
    if (source == SourceKind::Pi) {
        out.telemetry_installed = snapshot_device_credentials_include_source(source);
        out.local_health = out.telemetry_installed ? "healthy" : out.detected ? "needs_repair" : "not_found";
    } else {
        // Both must hold: the config leads to a live relay, and the device credentials cover this
        // source. The credentials are not loaded if the first test fails.
        out.telemetry_installed =
            telemetry_wired_to_relay(source, marker, probes) && snapshot_device_credentials_include_source(source);
        out.local_health = out.telemetry_installed ? "healthy" : "needs_repair";
    }
    out.attribution_guess = attribution_guess(source);
    out.agent_status = scan_agent_status(source, probes);
    return out;
}

SetupScanPayload build_local_scan(const protocol::MachineIdentity& machine,
                                  const std::vector<SourceKind>& sources, const LocalScanProbes& probes) {
    SetupScanPayload payload;
    payload.machine = Value::object();  // keys in sorted order
    payload.machine.push("arch", Value(machine.arch));
    payload.machine.push("id", Value(machine.machine_id));
    payload.machine.push("name", Value(machine.display_name));
    payload.machine.push("platform", Value(protocol::wire_name(machine.os)));
    payload.companion = setup_client_metadata(machine);
    payload.relay_runtime = Value::object();
    payload.relay_runtime.push("state", Value("unknown"));
    payload.service = Value::object();
    payload.service.push("socket", Value("available"));
    payload.service.push("state", Value("running"));
    // An empty list stands for all sources. The copy has the same type as sources, so the
    // conditional below yields a reference and copies neither.
    const std::vector<SourceKind> all(protocol::kAllSources.begin(), protocol::kAllSources.end());
    for (SourceKind source : sources.empty() ? all : sources) payload.sources.push_back(scan_source(source, probes));
    return payload;
}

std::expected<SetupRunDetailApiResponse, LocalApiError> publish_scan_result(const std::string& base_url,
                                                                            SetupRunCredentials& credentials,
                                                                            const SetupScanPayload& payload) {
    // A scan taken while the daemon ends lacks what its refused tools would
    // have told: it is not published.
    if (core::termination_begun()) return std::unexpected(LocalApiError::service_ending());
    // Serialised once, outside the lambda, so a repeat after a refresh sends the same bytes.
    const std::string body = protocol::to_compact_json(payload);
    return call_setup_run_with_refresh(base_url, credentials, [&](const SetupRunCredentials& c) {
        return backend_request_for<SetupRunDetailApiResponse>(
            setup_run_url(base_url, c.connection.setup_run_id, "/local-client/scan-result"), body,
            {{kSetupRunTokenHeader, c.token}}, kScanPublishTimeout);
    });
}

// Tells a caller that publishing to this setup run again is pointless. With 404 or 410 the status
// is enough; 500 is not terminal.
bool is_terminal_setup_run_scan_error(const LocalApiError& error) {
    if (error.kind() != LocalApiErrorKind::Backend || !error.backend_details()) return false;
    const BackendErrorDetails& d = *error.backend_details();
    // Both parts of the path have to match, so that a 404 from another endpoint does not count as
    // the end of the setup run.
    if (d.endpoint.find("/api/v1/setup-runs/") == std::string::npos ||
        d.endpoint.find("/local-client/scan-result") == std::string::npos || !d.status)
        return false;
    if (*d.status == 404 || *d.status == 410) return true;
    // 401 and 403 can also mean a token problem, so the body has to name the cause: 403 with
    // "Setup Run Expired" is terminal, 401 with "bad token" is not.
    if (*d.status != 401 && *d.status != 403) return false;
    const std::string excerpt = protocol::text::ascii_lower(d.body_excerpt.value_or(""));
    // The excerpt is in lower case by now, so a phrase added here with a capital would never
    // match.
    for (std::string_view phrase :
         {"setup run cancelled", "setup_run_cancelled", "setup run expired", "setup_run_expired",
          "setup run companion token expired", "setup_run_companion_token_expired", "setup run missing",
          "setup run not found"})
        if (excerpt.find(phrase) != std::string::npos) return true;
    return false;
}

}  // namespace krelo::service
