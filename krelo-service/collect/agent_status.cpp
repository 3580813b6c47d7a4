#include "krelo-service/collect/agent_status.h"

#include "krelo-core/process_runner.h"
#include "krelo-service/collect/claude_status.h"
#include "krelo-service/collect/codex_status.h"
#include "krelo-service/collect/pi_status.h"

namespace krelo::service {

namespace {

protocol::AgentStatusSnapshot collect_for(protocol::SourceKind source, std::string captured_at,
                                          std::string expires_at) {
    switch (source) {
    case protocol::SourceKind::Codex: return collect_codex_status(std::move(captured_at), std::move(expires_at));
    case protocol::SourceKind::ClaudeCode: return collect_claude_status(std::move(captured_at), std::move(expires_at));
    case protocol::SourceKind::Pi: break;
    }
    return collect_pi_status(std::move(captured_at), std::move(expires_at));
}

}  // namespace

std::optional<protocol::AgentStatusSnapshot> collect_agent_status(protocol::SourceKind source, std::string captured_at,
                                                                  std::string expires_at) {
    auto snapshot = collect_for(source, std::move(captured_at), std::move(expires_at));
    // Asked after the tools ran: the termination, once begun, never ends, so
    // a run it refused or cut short is always seen here.
    if (core::termination_begun()) return std::nullopt;
    return snapshot;
}

}  // namespace krelo::service
