// Whether one agent is installed on this machine. Only ever written (the
// answer of "detect" and part of a telemetry-control result).
#pragma once

#include <optional>
#include <string>

#include "protocol/codec.h"
#include "protocol/shared_enums.h"

namespace krelo::protocol {

struct AgentInstallationDetection {
    SourceKind source = SourceKind::Codex;
    bool installed = false;
    std::optional<std::string> version;
    std::optional<std::string> config_path;
    std::optional<std::string> binary_path;
    std::optional<std::string> install_docs_url;
    friend bool operator==(const AgentInstallationDetection&, const AgentInstallationDetection&) = default;
};

}  // namespace krelo::protocol

KRELO_RECORD(krelo::protocol::AgentInstallationDetection);
