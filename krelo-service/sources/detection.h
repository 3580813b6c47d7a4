// Whether an agent is installed: its tool on the command search path, the
// version that tool reports (a bounded `--version` run), and its
// configuration file or directory below the home directory.
#pragma once

#include <chrono>
#include <optional>

#include "protocol/agent_installation.h"
#include "protocol/shared_enums.h"

namespace krelo::service {

struct DetectionBounds {
    // A `--version` run still going at this point is killed: no version.
    std::chrono::milliseconds version_limit = std::chrono::seconds(3);
    // Reading on after the tool ended (counted from its end, even past the
    // limit), while something it left holds the pipes; then its group goes.
    std::chrono::milliseconds drain = std::chrono::seconds(1);
};

// Every problem with the agent only leaves fields absent. None when the
// daemon is ending: the version probe was refused or may have been cut by
// the termination, so no answer about the agent is given (never "not
// installed") and nothing is kept.
std::optional<protocol::AgentInstallationDetection> detect_agent_installation(protocol::SourceKind source,
                                                                              const DetectionBounds& bounds = {});

}  // namespace krelo::service
