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

template <>
struct krelo::protocol::Record<krelo::protocol::AuthStartResponse> {
    using T = krelo::protocol::AuthStartResponse;
    static constexpr std::string_view name = "AuthStartResponse";
    static constexpr auto fields = std::tuple{field("account", &T::account, Write::Always, Read::Required),
                                              field("claim_code", &T::claim_code, Write::Always, Read::Required),
                                              field("claim_url", &T::claim_url, Write::Always, Read::Required),
                                              field("nonce", &T::nonce, Write::Always, Read::Required),
                                              field("expires_at", &T::expires_at, Write::Always, Read::Required)};
};

template <>
struct krelo::protocol::Record<krelo::protocol::AuthCompleteResponse> {
    using T = krelo::protocol::AuthCompleteResponse;
    static constexpr std::string_view name = "AuthCompleteResponse";
    static constexpr auto fields = std::tuple{
        field("account", &T::account, Write::Always, Read::Required),
        field("setup_run_id", &T::setup_run_id, Write::Always, Read::Required),
        field("setup_run_token_expires_at", &T::setup_run_token_expires_at, Write::Always, Read::Required),
        field("machine_id", &T::machine_id, Write::NullWhenAbsent, Read::Optional)};
};

template <>
struct krelo::protocol::Record<krelo::protocol::AuthResetResponse> {
    using T = krelo::protocol::AuthResetResponse;
    static constexpr std::string_view name = "AuthResetResponse";
    static constexpr auto fields = std::tuple{
        field("account", &T::account, Write::Always, Read::Required),
        field("removed_account", &T::removed_account, Write::NullWhenAbsent, Read::Optional),
        field("local_only", &T::local_only, Write::Always, Read::Required),
        field("cloud_disconnected", &T::cloud_disconnected, Write::Always, Read::Required),
        field("setup_run_id", &T::setup_run_id, Write::OmitWhenAbsent, Read::Optional),
        field("disconnected_at", &T::disconnected_at, Write::OmitWhenAbsent, Read::Optional),
        field("message", &T::message, Write::Always, Read::Required)};
};

template <>
struct krelo::protocol::Record<krelo::protocol::ControlResult> {
    using T = krelo::protocol::ControlResult;
    static constexpr std::string_view name = "ControlResult";
    static constexpr auto fields = std::tuple{
        field("action", &T::action, Write::Always, Read::Required),
        field("source", &T::source, Write::Always, Read::Required),
        field("status", &T::status, Write::Always, Read::Required),
        field("key_id", &T::key_id, Write::NullWhenAbsent, Read::Optional),
        field("requires_restart", &T::requires_restart, Write::Always, Read::Required),
        field("message", &T::message, Write::Always, Read::Required),
        field("config_preview", &T::config_preview, Write::OmitWhenAbsent, Read::Optional),
        field("installation", &T::installation, Write::OmitWhenAbsent, Read::Optional)};
};
