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

template <>
struct Record<AgentInstallationDetection> {
    using R = AgentInstallationDetection;
    static constexpr std::string_view name = "AgentInstallationDetection";
    static constexpr auto fields = std::tuple{
        field("source", &R::source, Write::Always, Read::Required),
        field("installed", &R::installed, Write::Always, Read::Required),
        field("version", &R::version, Write::OmitWhenAbsent, Read::Optional),
        field("config_path", &R::config_path, Write::OmitWhenAbsent, Read::Optional),
        field("binary_path", &R::binary_path, Write::OmitWhenAbsent, Read::Optional),
        field("install_docs_url", &R::install_docs_url, Write::OmitWhenAbsent, Read::Optional)};
};

}  // namespace krelo::protocol
