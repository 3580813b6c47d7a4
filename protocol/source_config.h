// An agent's configuration as the daemon last found it; held by a source's
// health and by a verification result.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "protocol/codec.h"
#include "protocol/control_response.h"

namespace krelo::protocol {

struct ConfigDrift {
    std::string key;  // dotted setting name
    RedactedValue expected;
    RedactedValue observed;
    friend bool operator==(const ConfigDrift&, const ConfigDrift&) = default;
};

struct SourceConfigState {
    bool discovered = false;
    std::optional<std::string> path_hint;
    std::optional<std::string> fingerprint;  // "sha256:" and the file's digest
    std::vector<ConfigDrift> drift;
    friend bool operator==(const SourceConfigState&, const SourceConfigState&) = default;
};

}  // namespace krelo::protocol

KRELO_RECORD(krelo::protocol::ConfigDrift);
KRELO_RECORD(krelo::protocol::SourceConfigState);
