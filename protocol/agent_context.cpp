#include "protocol/agent_context.h"

namespace krelo::protocol {

AgentStatusDiagnostic AgentStatusDiagnostic::source(std::string_view code, AgentDiagnosticSeverity severity,
                                                    std::string_view message) {
    AgentStatusDiagnostic d;
    d.code = std::string(code);
    d.severity = severity;
    d.message = std::string(message);
    return d;
}

}  // namespace krelo::protocol
