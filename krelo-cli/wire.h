// The client's side of the control protocol: the request record with its
// hand-ordered writer, and the strict reader of the daemon's reply.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/control_request.h"
#include "protocol/control_response.h"
#include "protocol/json/value.h"
#include "protocol/result.h"

namespace krelo::cli {

namespace json = protocol::json;

inline constexpr std::uint16_t kProtocolVersion = 15;

using CliErrorCode = protocol::CliErrorCode;
std::string_view code_name(CliErrorCode code);
std::optional<CliErrorCode> code_from_name(std::string_view name);
// The process exit status of each code.
std::uint32_t exit_status(CliErrorCode code);

struct CliError {
    CliErrorCode code = CliErrorCode::Internal;
    std::string message;
    bool retryable = false;
    // Values are restricted to the redacted shapes: string, bool, i64, array,
    // object, null.
    std::map<std::string, json::Value> details;
    friend bool operator==(const CliError&, const CliError&) = default;
};
// {"code","message","retryable","details"} in that order (Json mode).
std::string cli_error_response_pretty(const CliError& error);
json::Value cli_error_value(const CliError& error);

enum class SourceKind : std::uint8_t { Codex, ClaudeCode, Pi };
std::string_view source_name(SourceKind kind);
enum class LocalClientKind : std::uint8_t { Cli, CompanionApp, WebUi };
using InstallOwner = protocol::InstallOwner;
std::string_view install_owner_name(InstallOwner owner);
enum class TelemetryControlAction : std::uint8_t { EnableTelemetry, DisableTelemetry, Status };

struct AgentContextQuery {
    std::optional<std::uint16_t> days;
    std::optional<std::string> range, start_date, end_date, timezone, source, machine_id, source_plan_profile_id;
    std::optional<std::uint32_t> max_tokens;
    bool all_machines = false;
    friend bool operator==(const AgentContextQuery&, const AgentContextQuery&) = default;
};
struct AgentCostsQuery {
    std::optional<std::uint16_t> days;
    std::optional<std::string> range, start_date, end_date, timezone, source, machine_id, source_plan_profile_id,
        bucket, mode;
    bool all_machines = false;
    friend bool operator==(const AgentCostsQuery&, const AgentCostsQuery&) = default;
};
struct AgentSessionsQuery {
    std::optional<std::uint16_t> limit;
    std::optional<std::string> cursor, range, start_date, end_date, timezone, source, model, billing_provider,
        billing_channel, machine_id, source_plan_profile_id, min_cost, max_cost, sort_by, sort_dir, search;
    bool all_machines = false;
    friend bool operator==(const AgentSessionsQuery&, const AgentSessionsQuery&) = default;
};
struct AgentRecommendationsQuery {
    friend bool operator==(const AgentRecommendationsQuery&, const AgentRecommendationsQuery&) = default;
};
struct AgentProviderImpactQuery {
    std::optional<std::string> date_from, date_to, provider, app, kind, confidence, impact_priority, status, q;
    std::optional<std::uint16_t> limit;
    friend bool operator==(const AgentProviderImpactQuery&, const AgentProviderImpactQuery&) = default;
};

struct DiagnosticsUploadApproval {
    bool approved = false;
    bool retention_disclosure_accepted = false;
    std::optional<std::string> support_claim;
    friend bool operator==(const DiagnosticsUploadApproval&, const DiagnosticsUploadApproval&) = default;
};

namespace cmd {
#define KRELO_EQ(T) friend bool operator==(const T&, const T&) = default
struct Status { bool refresh_agent_status = false; KRELO_EQ(Status); };
struct AuthStatus { KRELO_EQ(AuthStatus); };
struct AgentStatusRefresh { std::optional<SourceKind> source; KRELO_EQ(AgentStatusRefresh); };
struct PersonalMeterLocalSnapshot { std::optional<SourceKind> source; KRELO_EQ(PersonalMeterLocalSnapshot); };
struct AgentContext { AgentContextQuery query; KRELO_EQ(AgentContext); };
struct AgentCosts { AgentCostsQuery query; KRELO_EQ(AgentCosts); };
struct AgentSessions { AgentSessionsQuery query; KRELO_EQ(AgentSessions); };
struct AgentRecommendations { AgentRecommendationsQuery query; KRELO_EQ(AgentRecommendations); };
struct AgentProviderImpact { AgentProviderImpactQuery query; KRELO_EQ(AgentProviderImpact); };
struct AuthStart { KRELO_EQ(AuthStart); };
struct AuthComplete { std::string claim_code, nonce; KRELO_EQ(AuthComplete); };
struct AuthCompletePending { std::string claim_code; KRELO_EQ(AuthCompletePending); };
struct AuthReset { bool local_only = false; KRELO_EQ(AuthReset); };
struct Account { KRELO_EQ(Account); };
struct Detect { SourceKind source = SourceKind::Codex; KRELO_EQ(Detect); };
struct Setup {
    std::vector<SourceKind> sources;
    std::optional<std::string> claim_code, setup_run_id, api_base_url;
    KRELO_EQ(Setup);
};
struct SetupAnswer { SourceKind source{}; std::string answer_type; std::optional<std::string> api_base_url; KRELO_EQ(SetupAnswer); };
struct SetupAction { SourceKind source{}; std::string action_type; std::optional<std::string> api_base_url; KRELO_EQ(SetupAction); };
struct TelemetryControl {
    TelemetryControlAction action{};
    SourceKind source{};
    std::string control_token;
    std::optional<std::string> api_base_url, key_id, organization_id, otlp_endpoint, ingest_key;
    KRELO_EQ(TelemetryControl);
};
struct Repair { SourceKind source{}; bool dry_run = false; KRELO_EQ(Repair); };
struct Verify { SourceKind source{}; bool repair = false; KRELO_EQ(Verify); };
struct RelayStart { KRELO_EQ(RelayStart); };
struct RelayStop { KRELO_EQ(RelayStop); };
struct DiagnosticsCollect {
    bool upload = false;
    std::optional<DiagnosticsUploadApproval> upload_approval;
    std::optional<std::string> api_base_url;
    KRELO_EQ(DiagnosticsCollect);
};
struct UpdateCheck { KRELO_EQ(UpdateCheck); };
struct UninstallPlan { KRELO_EQ(UninstallPlan); };
struct UninstallExecute { bool confirm = false; KRELO_EQ(UninstallExecute); };
struct Uninstall { KRELO_EQ(Uninstall); };
#undef KRELO_EQ
}  // namespace cmd

// The 28 commands, in wire order.
using LocalControlCommand = std::variant<
    cmd::Status, cmd::AuthStatus, cmd::AgentStatusRefresh, cmd::PersonalMeterLocalSnapshot, cmd::AgentContext,
    cmd::AgentCosts, cmd::AgentSessions, cmd::AgentRecommendations, cmd::AgentProviderImpact, cmd::AuthStart,
    cmd::AuthComplete, cmd::AuthCompletePending, cmd::AuthReset, cmd::Account, cmd::Detect, cmd::Setup,
    cmd::SetupAnswer, cmd::SetupAction, cmd::TelemetryControl, cmd::Repair, cmd::Verify, cmd::RelayStart,
    cmd::RelayStop, cmd::DiagnosticsCollect, cmd::UpdateCheck, cmd::UninstallPlan, cmd::UninstallExecute,
    cmd::Uninstall>;

std::string_view command_tag(const LocalControlCommand& command);

struct LocalControlRequest {
    std::string request_id;
    std::uint16_t protocol_version = kProtocolVersion;
    std::optional<std::string> token;
    std::optional<LocalClientKind> client_kind;
    std::optional<InstallOwner> client_install_owner;
    LocalControlCommand command;
    friend bool operator==(const LocalControlRequest&, const LocalControlRequest&) = default;
};

// Compact JSON, envelope first, then the tag and the command's fields.
void serialize(const LocalControlRequest& request, std::string& out);
std::string request_json(const LocalControlRequest& request);
void serialize(const AgentContextQuery& q, std::string& out);
void serialize(const AgentCostsQuery& q, std::string& out);
void serialize(const AgentSessionsQuery& q, std::string& out);
void serialize(const AgentProviderImpactQuery& q, std::string& out);

struct LocalControlResponse {
    std::string request_id;
    bool ok = false;
    std::optional<json::Value> payload;
    std::optional<CliError> error;
};

// Strict: known keys once each, unknown keys skipped, only white space after.
protocol::Result<LocalControlResponse> read_response(std::string_view text);

}  // namespace krelo::cli
