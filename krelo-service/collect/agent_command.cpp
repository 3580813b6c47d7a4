#include "krelo-service/collect/agent_command.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "krelo-core/file_read.h"
#include "krelo-core/process_runner.h"
#include "krelo-service/collect/command_env.h"
#include "protocol/json/reader.h"
#include "protocol/text.h"

namespace krelo::service {

namespace p = protocol;

CommandOutput run_command_capture(std::string_view tool, std::initializer_list<std::string_view> args) {
    CommandOutput out;
    auto path = executable_path(tool);
    if (!path) return out;
    std::vector<std::string> argv{path->string()};
    for (auto a : args) argv.emplace_back(a);
    core::ProcessOptions options;
    options.timeout = kAgentCommandTimeout;
    options.max_output_bytes = kAgentCommandOutputCap;
    // A tool that leaves a helper holding its output still answers when it
    // exits, and nothing it started in its group outlives the run.
    options.drain_after_exit = std::chrono::milliseconds(0);
    options.end_group_at_exit = true;
    options.environment.push_back(child_path_entry());
    options.program_check = core::ProgramCheck::Trusted;
    auto run = core::run_process(argv, options);
    if (!run) {
        // Not started is the same as not found; a child whose state could
        // not be asked for ran, and how it ended is unknown.
        out.ran = run.error().is(core::ProcessError::WaitFailed);
        out.service_ending = run.error().is(core::ProcessError::Ending);
        return out;
    }
    out.ran = true;
    if (run->timed_out) return out;
    if (run->status.exited) out.exit_code = run->status.code;
    out.success = run->status.success();
    auto text = [](std::string& bytes, bool truncated) {
        return truncated || !p::text::is_valid_utf8(bytes) ? std::string() : std::move(bytes);
    };
    out.stdout_text = text(run->stdout_bytes, run->stdout_truncated);
    out.stderr_text = text(run->stderr_bytes, run->stderr_truncated);
    return out;
}

bool agent_installed(std::string_view tool, std::string_view home_marker) {
    if (executable_path(tool)) return true;
    struct stat st{};
    return ::stat(home_path(home_marker).c_str(), &st) == 0;
}

p::AgentStatusSnapshot snapshot_frame(p::SourceKind source, p::AgentStatusState status, std::string captured_at,
                                      std::string expires_at) {
    p::AgentStatusSnapshot s;
    s.source = source;
    s.status = status;
    s.collection_method = p::AgentStatusCollectionMethod::CommandProbe;
    s.captured_at = std::move(captured_at);
    s.expires_at = std::move(expires_at);
    return s;
}

p::AgentStatusSnapshot not_installed_snapshot(p::SourceKind source, std::string_view tool, std::string captured_at,
                                              std::string expires_at) {
    auto s = snapshot_frame(source, p::AgentStatusState::NotInstalled, std::move(captured_at), std::move(expires_at));
    p::AgentAccountStatus account;
    account.login_state = p::AgentLoginState::Unsupported;
    account.billing_identity_confidence = p::AgentStatusConfidence::Unknown;
    account.confidence = p::AgentStatusConfidence::High;
    s.account = std::move(account);
    s.diagnostics.push_back(p::AgentStatusDiagnostic::source(
        "agent_cli_not_found", p::AgentDiagnosticSeverity::Warning,
        std::string(tool) + " was not found on PATH or in known local metadata."));
    return s;
}

namespace {

p::AgentCapabilityGap capability(std::string_view name, p::AgentCapabilityStatus status, std::string_view detail) {
    return p::AgentCapabilityGap{std::string(name), status, std::string(detail)};
}

}  // namespace

p::AgentCapabilityGap supported_capability(std::string_view capability_name, std::string_view detail) {
    return capability(capability_name, p::AgentCapabilityStatus::Supported, detail);
}

p::AgentCapabilityGap unsupported_capability(std::string_view capability_name, std::string_view detail) {
    return capability(capability_name, p::AgentCapabilityStatus::Unsupported, detail);
}

p::AgentStatusDiagnostic command_diagnostic(std::string_view code, std::string_view message,
                                            const CommandOutput& output) {
    std::string text(message);
    if (output.exit_code) text += " exit " + std::to_string(*output.exit_code);
    text += '.';
    if (!p::text::is_blank(output.stderr_text)) text += " stderr redacted";
    return p::AgentStatusDiagnostic::source(code, p::AgentDiagnosticSeverity::Warning, text);
}

p::AgentQuotaWindow usage_placeholder_window() {
    p::AgentQuotaWindow w;
    w.name = "usage";
    w.scope = p::AgentQuotaWindowScope::Source;
    w.status = p::AgentQuotaWindowStatus::Unsupported;
    w.freshness = p::AgentQuotaWindowFreshness::Unsupported;
    return w;
}

std::optional<std::string> read_agent_text_file(const std::filesystem::path& path) {
    auto text = core::read_regular_file(path, kAgentFileCap, nullptr, core::FinalLink::FollowTrusted);
    if (!text || !p::text::is_valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

namespace {

// The reader limits nesting, so this recursion is bounded.
void sort_members(p::json::Value& v) {
    if (v.is_array()) {
        for (auto& e : v.as_array()) sort_members(e);
        return;
    }
    if (!v.is_object()) return;
    auto& members = v.as_object();
    // Stable, then keep the last of each run of equal keys.
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    p::json::Object kept;
    kept.reserve(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
        kept.push_back(std::move(members[i]));
    }
    members = std::move(kept);
    for (auto& [key, value] : members) sort_members(value);
}

}  // namespace

std::optional<p::json::Value> parse_agent_json(std::string_view text) {
    auto value = p::json::parse(text);
    if (!value) return std::nullopt;
    sort_members(*value);
    return std::move(*value);
}

std::optional<p::json::Value> read_agent_json_file(const std::filesystem::path& path) {
    auto text = read_agent_text_file(path);
    if (!text) return std::nullopt;
    return parse_agent_json(*text);
}

}  // namespace krelo::service
