/*
 * Defines the wire form of one agent's installation finding, where only the agent and the
 * installed flag are certain to appear.
 */
#include "protocol/agent_installation.h"

#include "protocol/record_codec.h"

template <>
struct krelo::protocol::Record<krelo::protocol::AgentInstallationDetection> {
    using R = AgentInstallationDetection;
    static constexpr std::string_view name = "AgentInstallationDetection";
    // A default record is written with just `source` and `installed`, the latter false, so an
    // agent that was not found is still reported.
    static constexpr auto fields = std::tuple{
        field("source", &R::source, Write::Always, Read::Required),
        field("installed", &R::installed, Write::Always, Read::Required),
        field("version", &R::version, Write::OmitWhenAbsent, Read::Optional),
        field("config_path", &R::config_path, Write::OmitWhenAbsent, Read::Optional),
        field("binary_path", &R::binary_path, Write::OmitWhenAbsent, Read::Optional),
        field("install_docs_url", &R::install_docs_url, Write::OmitWhenAbsent, Read::Optional)};
};

KRELO_RECORD_CODEC(krelo::protocol::AgentInstallationDetection);
