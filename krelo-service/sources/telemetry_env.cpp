#include "krelo-service/sources/telemetry_env.h"

#include <iterator>
#include <system_error>
#include <tuple>

#include "krelo-core/account_store.h"
#include "krelo-core/atomic_file.h"
#include "krelo-core/support_paths.h"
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

std::filesystem::path claude_env_path() { return home_path(".krelo/claude-telemetry.env"); }
std::filesystem::path zshrc_path() { return home_path(".zshrc"); }

// The environment file holding nothing but white space is deleted (a link
// to it loses only the link). True when that was found and tried.
bool delete_blank_env_file(const std::filesystem::path& env_path) {
    auto rest = read_config_file(env_path);
    if (!rest || !protocol::text::is_valid_utf8(*rest) || !protocol::text::is_blank(*rest)) return false;
    std::error_code ec;
    std::filesystem::remove(env_path, ec);
    return true;
}

std::optional<std::string> accept_all(std::string_view) { return std::nullopt; }

// One file of the Claude Code configuration: its block planned from what
// the file held, and the backup of that taken before anything is written.
struct PlannedFile {
    std::filesystem::path path;
    std::optional<mode_t> mode;
    PlannedUpsert plan;
    std::optional<ConfigBackup> backup;
};

// Both files are planned and backed up before either is written, so a backup
// that cannot be taken leaves both as they were. When a file changed since
// it was read, what this attempt wrote is taken back and both are planned
// again.
std::expected<ConfigPatchOutcome, LocalApiError> apply_claude_code_telemetry_config(
    const LocalDaemon& daemon, std::vector<ConfigFileWrite>& writes) {
    auto machine = daemon.machine_for_trusted_client();
    if (!machine) return std::unexpected(std::move(machine).error());
    const std::filesystem::path support = core::default_support_dir();
    const std::string block = render_export_block(
        claude_code_relay_env_with_base(machine->machine_id, local_relay_base_url_for_daemon(daemon)));
    using Attempt = std::optional<std::expected<ConfigPatchOutcome, LocalApiError>>;
    std::filesystem::path last_changed;
    auto attempt = [&]() -> Attempt {
        std::vector<PlannedFile> files;
        // Written 0600 from the start rather than widened and then narrowed.
        for (auto [path, body, mode] : {std::tuple{claude_env_path(), std::string_view(block), std::optional<mode_t>(0600)},
                                        std::tuple{zshrc_path(), kZshrcSourcingLine, std::optional<mode_t>()}}) {
            auto plan = planned_upsert(path, body);
            if (!plan) return std::unexpected(agent_config_error(plan.error()));
            if (plan->proposed != plan->current) files.push_back({path, mode, std::move(*plan), std::nullopt});
        }
        if (files.empty()) return ConfigPatchOutcome{};
        for (auto& file : files) {
            if (!file.plan.existed) continue;
            auto backup = ConfigBackup::take(protocol::SourceKind::ClaudeCode, file.path, file.plan.current,
                                             config_file_mode(file.path).value_or(0600), support);
            if (!backup) return std::unexpected(std::move(backup).error());
            file.backup = std::move(*backup);
        }
        ConfigPatchOutcome outcome{true, false, false};
        const std::size_t written_before = writes.size();
        for (auto& file : files) {
            ConfigFileWrite write{file.path, std::nullopt, config_file_mode(file.path), file.plan.proposed,
                                  std::move(file.backup)};
            if (file.plan.existed) write.before = std::move(file.plan.current);
            // The environment file's folder is the user's alone: another
            // account that could rename a file into it could run code in the
            // user's shell.
            if (const auto folder = file.path.parent_path(); file.path == claude_env_path())
                if (const int err = core::make_directories(folder, 0700); err != 0)
                    return std::unexpected(LocalApiError::local_file_failure(
                        "failed to create " + folder.string() + ": " + core::os_error_text(err)));
            auto written = write_atomic_validated(file.path, write.after, accept_all, write.before, file.mode);
            if (!written && written.error().kind == AgentConfigError::Kind::ChangedWhileEditing) {
                last_changed = file.path;
                std::vector<ConfigFileWrite> these(std::make_move_iterator(writes.begin() + written_before),
                                                   std::make_move_iterator(writes.end()));
                writes.resize(written_before);
                undo_config_writes(these);
                return std::nullopt;
            }
            if (!written) return std::unexpected(agent_config_error(written.error()));
            outcome.created = outcome.created || !write.before;
            outcome.backup_created = outcome.backup_created || write.backup.has_value();
            writes.push_back(std::move(write));
        }
        return outcome;
    };
    return replan_while_changed(attempt, [&]() -> std::expected<ConfigPatchOutcome, LocalApiError> {
        return std::unexpected(changed_while_editing_error(last_changed));
    });
}

}  // namespace

std::expected<AppliedTelemetryConfig, LocalApiError> apply_telemetry_config_recorded(const LocalDaemon& daemon,
                                                                                     protocol::SourceKind source) {
    AppliedTelemetryConfig applied;
    if (source_patch_disabled(source)) return applied;
    std::expected<ConfigPatchOutcome, LocalApiError> outcome;
    if (source == protocol::SourceKind::Codex)
        outcome = patch_codex_config_recorded(local_relay_base_url_for_daemon(daemon), applied.writes);
    else if (source == protocol::SourceKind::ClaudeCode)
        outcome = apply_claude_code_telemetry_config(daemon, applied.writes);
    else
        return std::unexpected(
            LocalApiError::invalid_request("telemetry configuration is written for Codex and Claude Code only"));
    if (!outcome) {
        // A failure part-way leaves no file changed and no backup added.
        undo_config_writes(applied.writes);
        return std::unexpected(std::move(outcome).error());
    }
    applied.outcome = *outcome;
    return applied;
}

std::expected<ConfigPatchOutcome, LocalApiError> apply_telemetry_config(const LocalDaemon& daemon,
                                                                         protocol::SourceKind source) {
    auto applied = apply_telemetry_config_recorded(daemon, source);
    if (!applied) return std::unexpected(std::move(applied).error());
    keep_telemetry_config(*applied);
    return applied->outcome;
}

void undo_telemetry_config(AppliedTelemetryConfig& applied) { undo_config_writes(applied.writes); }

void keep_telemetry_config(AppliedTelemetryConfig& applied) { keep_config_backups(applied.writes); }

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
