#include "krelo-service/sources/setup_action_events.h"

#include <algorithm>

namespace krelo::service {

std::optional<protocol::SourceKind> setup_action_source_kind(std::string_view text) {
    if (text == "codex") return protocol::SourceKind::Codex;
    if (text == "claude_code" || text == "claude-code") return protocol::SourceKind::ClaudeCode;
    if (text == "pi") return protocol::SourceKind::Pi;
    return std::nullopt;
}

protocol::json::Value sorted_object(protocol::json::Object members) {
    std::stable_sort(members.begin(), members.end(),
                     [](const protocol::json::Member& a, const protocol::json::Member& b) { return a.first < b.first; });
    return protocol::json::Value(std::move(members));
}

}  // namespace krelo::service
