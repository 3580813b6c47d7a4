/*
 * Decides whether an agent is installed from two looks, one for its tool on the command search
 * path and one for its configuration below the home directory. A per-agent description steers both
 * and says whether configuration alone is enough. A tool that is found is also run for its
 * version. A failed run only leaves the version out, but one refused because the service is ending
 * drops the whole answer.
 */
#include "krelo-service/sources/detection.h"

#include <optional>
#include <string>
#include <system_error>

#include "krelo-core/process_runner.h"
#include "krelo-service/collect/command_env.h"
#include "krelo-service/sources/config_files.h"
#include "protocol/text.h"

namespace krelo::service {
namespace {

namespace fs = std::filesystem;
namespace text = protocol::text;
using protocol::SourceKind;

struct AgentDescription {
    const char* config_path;
    bool config_counts_as_installed;
    // When the file itself is absent, its directory is reported instead: with no
    // .codex/config.toml but an existing .codex, config_path is .codex.
    bool parent_directory_fallback;
    const char* tool;
    const char* install_docs_url;  // null: none
};

AgentDescription describe(SourceKind source) {
    switch (source) {
    case SourceKind::Codex:
        return {".codex/config.toml", true, true, "codex", "https://developers.openai.com/codex/cli"};
    case SourceKind::ClaudeCode:
        return {".claude/settings.json", false, false, "claude", "https://docs.anthropic.com/en/docs/claude-code/setup"};
    case SourceKind::Pi: break;
    }
    // The path is already a directory, so there is no parent fallback: its parent is the home
    // directory, which says nothing about the agent.
    return {".pi", true, false, "pi", nullptr};
}

struct VersionProbe {
    std::optional<std::string> version;
    bool service_ending = false;
};

// The first line of what the tool printed (standard output first), trimmed.
VersionProbe version_of(const fs::path& tool, const DetectionBounds& bounds) {
    core::ProcessOptions options;
    options.stdin_mode = core::Stdin::Inherit;
    options.timeout = bounds.version_limit;
    options.drain_after_exit = bounds.drain;
    options.end_group_at_exit = true;
    // The search path every tool run gets, not the daemon's own PATH.
    options.environment = {child_path_entry()};
    options.program_check = core::ProgramCheck::Trusted;
    auto run = core::run_process({tool.string(), "--version"}, options);
    // Tested before the general failure below, which would turn an ending service into a mere
    // missing version.
    if (!run && run.error().is(core::ProcessError::Ending)) return {std::nullopt, true};
    if (!run || run->timed_out || !run->status.success()) return {};
    std::string out = text::lossy_utf8(run->stdout_bytes);
    std::string err = text::lossy_utf8(run->stderr_bytes);
    // The views below point into `out` and `err`, so both strings must live until the return
    // copies the line.
    std::string_view taken = text::trim(out);
    if (taken.empty()) taken = text::trim(err);
    if (taken.empty()) return {};
    std::string_view line = taken.substr(0, taken.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    if (line.empty()) return {};
    return {std::string(line), false};
}

bool path_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

}  // namespace

std::optional<protocol::AgentInstallationDetection> detect_agent_installation(SourceKind source,
                                                                              const DetectionBounds& bounds) {
    const AgentDescription d = describe(source);
    protocol::AgentInstallationDetection out;
    out.source = source;
    auto binary = executable_path(d.tool);
    if (binary) {
        out.binary_path = binary->string();
        VersionProbe probe = version_of(*binary, bounds);
        if (probe.service_ending) return std::nullopt;
        out.version = std::move(probe.version);
    }
    const fs::path config = home_path(d.config_path);
    if (path_exists(config)) out.config_path = config.string();
    else if (d.parent_directory_fallback && path_exists(config.parent_path())) out.config_path = config.parent_path().string();
    // A settings file without the tool counts for Codex and Pi but not for Claude Code, though
    // config_path is still filled in.
    out.installed = binary.has_value() || (d.config_counts_as_installed && out.config_path.has_value());
    if (d.install_docs_url != nullptr) out.install_docs_url = d.install_docs_url;
    return out;
}

}  // namespace krelo::service
