#include "krelo-service/sources/telemetry_env.h"

#include <system_error>

#include "krelo-core/account_store.h"
#include "krelo-service/sources/config_backups.h"
#include "krelo-service/sources/config_files.h"
#include "krelo-service/sources/config_state.h"
#include "krelo-service/sources/fence.h"
#include "protocol/text.h"

namespace krelo::service {

std::string render_export_block(const EnvEntries& entries) {
    std::string out;
    for (const auto& [name, value] : entries) {
        if (!out.empty()) out += '\n';
        out += "export " + name + "=" + shell_single_quote(value);
    }
    return out;
}

namespace {

std::filesystem::path codex_config_path() { return home_path(".codex/config.toml"); }
std::filesystem::path claude_env_path() { return home_path(".krelo/claude-telemetry.env"); }
std::filesystem::path zshrc_path() { return home_path(".zshrc"); }

std::optional<std::string> bytes_of(const std::filesystem::path& path) {
    auto bytes = read_config_file(path);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// The environment file holding nothing but white space is deleted (a link
// to it loses only the link). True when that was found and tried.
bool delete_blank_env_file(const std::filesystem::path& env_path) {
    auto rest = read_config_file(env_path);
    if (!rest || !protocol::text::is_valid_utf8(*rest) || !protocol::text::is_blank(*rest)) return false;
    std::error_code ec;
    std::filesystem::remove(env_path, ec);
    return true;
}

}  // namespace

std::expected<ConfigPatchOutcome, LocalApiError> apply_telemetry_config(const LocalDaemon& daemon,
                                                                         protocol::SourceKind source) {
    if (source_patch_disabled(source)) return ConfigPatchOutcome{};
    const std::string base = local_relay_base_url_for_daemon(daemon);
    if (source == protocol::SourceKind::Codex) return patch_codex_config_with_relay_base(base);
    if (source != protocol::SourceKind::ClaudeCode)
        return std::unexpected(LocalApiError::invalid_request("telemetry configuration is written for Codex and Claude Code only"));

    auto machine = daemon.machine_for_trusted_client();
    if (!machine) return std::unexpected(std::move(machine).error());
    const std::filesystem::path support = core::default_support_dir();
    const std::filesystem::path env_path = claude_env_path();
    const std::filesystem::path zshrc = zshrc_path();
    const std::string block = render_export_block(claude_code_relay_env_with_base(machine->machine_id, base));

    auto env_changes = upsert_would_change(env_path, block);
    if (!env_changes) return std::unexpected(agent_config_error(env_changes.error()));
    auto zshrc_changes = upsert_would_change(zshrc, kZshrcSourcingLine);
    if (!zshrc_changes) return std::unexpected(agent_config_error(zshrc_changes.error()));
    if (!*env_changes && !*zshrc_changes) return ConfigPatchOutcome{};

    bool backup_created = false;
    for (auto [changes, path] : {std::pair{*env_changes, env_path}, std::pair{*zshrc_changes, zshrc}}) {
        if (!changes) continue;
        auto backup = backup_existing_config(protocol::SourceKind::ClaudeCode, path, support);
        if (!backup) return std::unexpected(std::move(backup).error());
        backup_created = backup_created || backup->has_value();
    }
    // Written 0600 from the start rather than widened and then narrowed.
    auto env_written = upsert_fence(env_path, block, mode_t{0600});
    if (!env_written) return std::unexpected(agent_config_error(env_written.error()));
    auto zshrc_written = upsert_fence(zshrc, kZshrcSourcingLine);
    if (!zshrc_written) return std::unexpected(agent_config_error(zshrc_written.error()));
    return ConfigPatchOutcome{env_written->changed || zshrc_written->changed,
                              env_written->created || zshrc_written->created, backup_created};
}

std::expected<AppliedTelemetryConfig, LocalApiError> apply_telemetry_config_recorded(const LocalDaemon& daemon,
                                                                                     protocol::SourceKind source) {
    std::vector<std::filesystem::path> paths;
    if (source == protocol::SourceKind::Codex) paths = {codex_config_path()};
    else if (source == protocol::SourceKind::ClaudeCode) paths = {claude_env_path(), zshrc_path()};
    // What stood at each path: nothing, or bytes; a file that is there but
    // cannot be read is not recorded, so it is never taken back.
    struct Prior {
        bool existed;
        std::optional<std::string> bytes;
    };
    std::vector<Prior> before;
    for (const auto& path : paths) before.push_back({config_path_exists(path), bytes_of(path)});

    auto outcome = apply_telemetry_config(daemon, source);
    if (!outcome) return std::unexpected(std::move(outcome).error());
    AppliedTelemetryConfig applied{*outcome, {}};
    if (!outcome->changed) return applied;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (before[i].existed && !before[i].bytes) continue;
        auto after = bytes_of(paths[i]);
        if (after && after != before[i].bytes)
            applied.writes.push_back({paths[i], std::move(before[i].bytes), std::move(*after)});
    }
    return applied;
}

void undo_telemetry_config(const AppliedTelemetryConfig& applied) {
    for (auto it = applied.writes.rbegin(); it != applied.writes.rend(); ++it) {
        if (bytes_of(it->path) != it->after) continue;  // written again since: not ours to take back
        if (it->before) {
            (void)write_config_file(it->path, *it->before);
        } else {
            // Made by the call and still holding only what it wrote: the
            // file goes, rather than stay behind empty.
            std::error_code ec;
            std::filesystem::remove(it->path, ec);
        }
    }
}

std::expected<ConfigPatchOutcome, LocalApiError> remove_telemetry_config(const LocalDaemon& daemon,
                                                                          protocol::SourceKind source) {
    if (source == protocol::SourceKind::Codex) {
        auto removed = remove_codex_relay_config();
        if (!removed) return std::unexpected(std::move(removed).error());
        return ConfigPatchOutcome{*removed, false, false};
    }
    if (source != protocol::SourceKind::ClaudeCode)
        return std::unexpected(LocalApiError::invalid_request("telemetry configuration is written for Codex and Claude Code only"));

    if (auto machine = daemon.machine_for_trusted_client(); !machine) return std::unexpected(std::move(machine).error());
    const std::filesystem::path env_path = claude_env_path();
    auto env_removed = remove_fence(env_path);
    if (!env_removed) return std::unexpected(agent_config_error(env_removed.error()));
    auto zshrc_removed = remove_fence(zshrc_path());
    if (!zshrc_removed) return std::unexpected(agent_config_error(zshrc_removed.error()));
    const bool blank = delete_blank_env_file(env_path);
    return ConfigPatchOutcome{*env_removed || *zshrc_removed || blank, false, false};
}

}  // namespace krelo::service
