// Payloads of the sign-in commands and of telemetry control. Written in the
// value form only; nothing reads them back. The sign-in claim's code and
// nonce are secrets: there is no printer for these records.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "protocol/account_records.h"
#include "protocol/agent_installation.h"
#include "protocol/codec.h"
#include "protocol/control_request.h"
#include "protocol/shared_enums.h"
#include "protocol/stable_message.h"

namespace krelo::protocol {

struct AuthStartResponse {
    LocalAccountBinding account;
    std::string claim_code;  // secret
    std::string claim_url;
    std::string nonce;  // secret
    std::string expires_at;
    friend bool operator==(const AuthStartResponse&, const AuthStartResponse&) = default;
};

// Shows the account state and claim URL; never the claim code or nonce.
std::ostream& operator<<(std::ostream& os, const AuthStartResponse& r);

struct AuthCompleteResponse {
    LocalAccountBinding account;
    std::string setup_run_id;
    std::string setup_run_token_expires_at;
    std::optional<std::string> machine_id;
    friend bool operator==(const AuthCompleteResponse&, const AuthCompleteResponse&) = default;
};

struct AuthResetResponse {
    LocalAccountBinding account;
    std::optional<LocalAccountBinding> removed_account;
    bool local_only = false;
    bool cloud_disconnected = false;
    std::optional<std::string> setup_run_id;
    std::optional<std::string> disconnected_at;
    StableMessage message;
    friend bool operator==(const AuthResetResponse&, const AuthResetResponse&) = default;
};

enum class ControlResultStatus { Accepted, Rejected, NeedsAttention };
template <>
struct Enum<ControlResultStatus> {
    static constexpr std::array<std::string_view, 3> wire{"accepted", "rejected", "needs_attention"};
};

struct ControlResult {
    TelemetryControlAction action = TelemetryControlAction::Status;
    SourceKind source = SourceKind::Codex;
    ControlResultStatus status = ControlResultStatus::Rejected;
    std::optional<std::string> key_id;
    bool requires_restart = false;
    StableMessage message;
    std::optional<std::string> config_preview;
    std::optional<AgentInstallationDetection> installation;
    friend bool operator==(const ControlResult&, const ControlResult&) = default;
};

}  // namespace krelo::protocol

KRELO_RECORD(krelo::protocol::AuthStartResponse);
KRELO_RECORD(krelo::protocol::AuthCompleteResponse);
KRELO_RECORD(krelo::protocol::AuthResetResponse);
KRELO_RECORD(krelo::protocol::ControlResult);
