// The client's side of the control protocol. The request and reply records,
// their writer and their reader are the protocol library's, the same ones
// the daemon uses; this header names them for the client and adds what only
// the client does with an error: its exit status and how it is printed.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/control_request.h"
#include "protocol/control_response.h"
#include "protocol/json/value.h"
#include "protocol/shared_enums.h"

namespace krelo::cli {

namespace json = protocol::json;
// The control commands; `command` is the client's own command tree.
namespace cmd = protocol::command;

inline constexpr std::uint16_t kProtocolVersion = protocol::LOCAL_CONTROL_PROTOCOL_VERSION;

using protocol::AgentContextQuery;
using protocol::AgentCostsQuery;
using protocol::AgentProviderImpactQuery;
using protocol::AgentRecommendationsQuery;
using protocol::AgentSessionsQuery;
using protocol::CliError;
using protocol::CliErrorCode;
using protocol::DiagnosticsUploadApproval;
using protocol::InstallOwner;
using protocol::LocalClientKind;
using protocol::LocalControlCommand;
using protocol::LocalControlRequest;
using protocol::LocalControlResponse;
using protocol::RedactedValue;
using protocol::SourceKind;
using protocol::TelemetryControlAction;

// The process exit status of each code.
std::uint32_t exit_status(CliErrorCode code);

// {"error":{"code","message","retryable","details"}}, pretty, the error's
// members in record order and the details by name (Json mode).
std::string cli_error_response_pretty(const CliError& error);
// The error as a value tree, for the events of watch mode.
json::Value cli_error_value(const CliError& error);

}  // namespace krelo::cli
