// The "install_source" setup action: opens an install session, registers
// this machine as a telemetry relay device (device.json and the
// "relay-device-secret" item), points Codex's or Claude Code's OTLP export at
// the loopback relay, checks that the relay listens, and sends one
// verification marker; each step is reported as an install-session event.
// Pi ends after the registration, and so does a source whose patch switch is
// set. Nothing done is rolled back when a later step fails. The patch waits
// for the source's lock (source_lock.h): a telemetry-control request or a
// repair for the source is never half-done around it.
//
// Source text and kind travel apart: the text exactly as the action carried
// it ("claude-code") goes into every body, metadata and result; the kind
// picks the display name, the patch switch, the writer and the marker's
// source attribute ("claude_code").
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "krelo-service/backend/setup_run_credentials.h"
#include "krelo-service/sources/setup_action_events.h"
#include "krelo-service/state/daemon_state.h"
#include "krelo-service/state/local_api_error.h"
#include "protocol/daemon_status.h"
#include "protocol/json/value.h"
#include "krelo-service/backend/setup_run_api_records.h"

namespace krelo::service {

// A returned error (a failed exchange, save, patch or event) ends the action;
// the loop turns it into a failed completion. The credentials are replaced in
// place when the setup-run token was refreshed.
std::expected<SetupActionOutcome, LocalApiError> run_install_source_action(
    const LocalDaemon& daemon, std::string_view base_url, SetupRunCredentials& credentials,
    const SetupRunActionApiResponse& action, const protocol::MachineIdentity& machine);

protocol::json::Value install_source_action_result(std::string_view install_session_id, std::string_view device_id,
                                                   std::string_view source, bool relay_running,
                                                   std::uint16_t relay_port, std::string_view message,
                                                   bool config_patched);
protocol::json::Value install_source_registration_result(std::string_view install_session_id,
                                                         std::string_view device_id, std::string_view source,
                                                         std::string_view message);
protocol::json::Value install_source_patch_disabled_result(std::string_view install_session_id,
                                                           std::string_view device_id, std::string_view source,
                                                           std::string_view message);

// device.json holds a binding and the device secret loads; every error is false.
bool relay_device_is_provisioned();

// Something accepts a TCP connection on 127.0.0.1 at the port within 100 ms;
// the connection is closed at once and nothing is sent.
bool loopback_listener_available(std::uint16_t port);

}  // namespace krelo::service
