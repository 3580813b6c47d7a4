#include "krelo-service/sources/telemetry_env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <iterator>
#include <system_error>

#include "krelo-core/account_store.h"
#include "krelo-core/atomic_file.h"
#include "krelo-core/support_paths.h"
#include "krelo-service/sources/claude_settings.h"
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

std::filesystem::path claude_env_path() { return home_path(std::string(kClaudeTelemetryEnvFile)); }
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

// The text with its managed block cut out, planned as an upsert is: nothing
// to change for a missing file; a file that cannot be read or is not UTF-8
// fails as the fence writer reports it.
FenceResult<PlannedUpsert> planned_removal(const std::filesystem::path& target) {
    auto bytes = read_config_file(target);
    if (!bytes) {
        if (bytes.error().missing) return PlannedUpsert{};
        return std::unexpected(AgentConfigError{AgentConfigError::Kind::Io, target, bytes.error().text});
    }
    if (!protocol::text::is_valid_utf8(*bytes))
        return std::unexpected(AgentConfigError{AgentConfigError::Kind::Io, target, std::string(kInvalidUtf8Text)});
    auto rest = plan_removal_text(*bytes, target);
    if (!rest) return std::unexpected(std::move(rest).error());
    return PlannedUpsert{std::move(*bytes), std::move(*rest), true};
}

LocalApiError env_dir_refusal(const std::filesystem::path& dir, std::string reason) {
    return agent_config_error(AgentConfigError{AgentConfigError::Kind::Io, dir, std::move(reason)});
}

// Which environment files others could change an edit replaces with a new
// one rather than plans from: those the user owns (an enable), or also
// another account's (a repair; an enable refuses those, as every writer
// refuses to stand a new file in for another user's).
enum class ReplaceExposed { No, UsersOwn, Any };

// One file of the Claude Code configuration to change: how its new text is
// planned, the mode the written file gets (none: an existing file keeps its
// own), and which exposed files are replaced (`fresh` then plans the new
// file's text).
struct ClaudeFileEdit {
    std::filesystem::path path;
    std::function<FenceResult<PlannedUpsert>(const std::filesystem::path&)> plan;
    std::optional<mode_t> mode;
    ReplaceExposed replace = ReplaceExposed::No;
    std::function<FenceResult<std::string>(const std::filesystem::path&)> fresh = {};
};

ClaudeFileEdit env_file_upsert(const std::string& block, ReplaceExposed replace) {
    // Written 0600 from the start rather than widened and then narrowed.
    return {claude_env_path(), [&block](const std::filesystem::path& p) { return planned_upsert(p, block); }, 0600,
            replace, [&block](const std::filesystem::path& p) { return plan_upsert_text("", block, p); }};
}

bool replaces_exposed_file(const ClaudeFileEdit& edit) {
    if (edit.replace == ReplaceExposed::No) return false;
    const auto exposed = telemetry_env_file_exposure();
    return exposed && (edit.replace == ReplaceExposed::Any || !exposed->owned_by_another_user);
}

// One file of the Claude Code configuration: its new text planned from what
// the file held, and the backup of that taken before anything is written.
// A replaced file is planned as a missing one; `replaced` holds the bytes
// of the user's own file it replaces, for the backup.
struct PlannedFile {
    std::filesystem::path path;
    std::optional<mode_t> mode;
    PlannedUpsert plan;
    std::optional<ConfigBackup> backup;
    bool replace = false;
    std::optional<std::string> replaced = std::nullopt;
    bool secure_folder = false;  // an environment file written, not a removal
};

// The bytes of the environment file when it is the user's own regular file
// (no link): what a replacement keeps among the backups. Another account's
// file is not copied.
std::optional<std::string> own_file_bytes(const std::filesystem::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
    auto bytes = read_config_file(path);
    return bytes ? std::optional(std::move(*bytes)) : std::nullopt;
}

// Every file is planned (and, with `back_up`, backed up) before any is
// written, so a file that cannot be planned or a backup that cannot be taken
// leaves all as they were; a write that fails takes back those before it.
// When a file changed since it was read, what this attempt wrote is taken
// back and all are planned again. `text_left` receives what each file holds
// afterwards (none for a missing file).
std::expected<ConfigPatchOutcome, LocalApiError> edit_claude_code_files(
    const std::vector<ClaudeFileEdit>& edits, bool back_up, std::vector<ConfigFileWrite>& writes,
    std::vector<std::optional<std::string>>* text_left = nullptr) {
    const std::filesystem::path support = core::default_support_dir();
    using Attempt = std::optional<std::expected<ConfigPatchOutcome, LocalApiError>>;
    std::filesystem::path last_changed;
    auto attempt = [&]() -> Attempt {
        std::vector<PlannedFile> files;
        if (text_left) text_left->clear();
        for (const auto& edit : edits) {
            // Never planned from, written through or followed: what another
            // account could have put there says nothing the user meant.
            if (replaces_exposed_file(edit)) {
                auto text = edit.fresh(edit.path);
                if (!text) return std::unexpected(agent_config_error(text.error()));
                if (text_left) text_left->push_back(*text);
                PlannedFile file{edit.path, edit.mode, PlannedUpsert{"", std::move(*text), false}, std::nullopt};
                file.replace = true;
                file.replaced = own_file_bytes(edit.path);
                file.secure_folder = true;
                files.push_back(std::move(file));
                continue;
            }
            auto plan = edit.plan(edit.path);
            if (!plan) return std::unexpected(agent_config_error(plan.error()));
            if (text_left) text_left->push_back(plan->existed || plan->proposed != plan->current
                                                    ? std::optional(plan->proposed)
                                                    : std::nullopt);
            if (plan->proposed != plan->current) {
                PlannedFile file{edit.path, edit.mode, std::move(*plan), std::nullopt};
                file.secure_folder = edit.replace != ReplaceExposed::No;
                files.push_back(std::move(file));
            }
        }
        if (files.empty()) return ConfigPatchOutcome{};
        if (back_up)
            for (auto& file : files) {
                const std::string* copy = file.plan.existed ? &file.plan.current
                                          : file.replaced   ? &*file.replaced
                                                            : nullptr;
                if (copy == nullptr) continue;
                const mode_t mode = file.plan.existed ? config_file_mode(file.path).value_or(0600) : 0600;
                auto backup = ConfigBackup::take(protocol::SourceKind::ClaudeCode, file.path, *copy, mode, support);
                if (!backup) return std::unexpected(std::move(backup).error());
                file.backup = std::move(*backup);
            }
        ConfigPatchOutcome outcome{true, false, false};
        const std::size_t written_before = writes.size();
        // A backup not moved into a recorded write is dropped with `files`.
        auto take_back_this_attempt = [&] {
            std::vector<ConfigFileWrite> these(std::make_move_iterator(writes.begin() + written_before),
                                               std::make_move_iterator(writes.end()));
            writes.resize(written_before);
            undo_config_writes(these);
        };
        for (auto& file : files) {
            ConfigFileWrite write{file.path, std::nullopt, config_file_mode(file.path), file.plan.proposed,
                                  std::move(file.backup)};
            if (file.plan.existed) write.before = std::move(file.plan.current);
            // The environment file's folder is the user's alone: another
            // account that could rename a file into it could run code in the
            // user's shell.
            if (const auto folder = file.path.parent_path(); file.path == claude_env_path()) {
                if (const int err = core::make_directories(folder, 0700); err != 0) {
                    take_back_this_attempt();
                    return std::unexpected(LocalApiError::local_file_failure(
                        "failed to create " + folder.string() + ": " + core::os_error_text(err)));
                }
                // Judged again once it stands, the whole way above it too.
                // (A removal leaves the folder as it is.)
                if (file.secure_folder)
                    if (auto secured = secure_telemetry_env_dir(); !secured) {
                        take_back_this_attempt();
                        return std::unexpected(std::move(secured).error());
                    }
                // The name goes, not the file behind it: nothing is written
                // into a file another account may own.
                if (file.replace && ::unlink(file.path.c_str()) != 0 && errno != ENOENT) {
                    const int err = errno;
                    take_back_this_attempt();
                    return std::unexpected(env_dir_refusal(file.path, core::os_error_text(err)));
                }
            }
            auto written = write_atomic_validated(file.path, write.after, accept_all, write.before, file.mode);
            if (!written) {
                take_back_this_attempt();
                if (written.error().kind != AgentConfigError::Kind::ChangedWhileEditing)
                    return std::unexpected(agent_config_error(written.error()));
                last_changed = file.path;
                return std::nullopt;
            }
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

std::string relay_export_block(std::string_view machine_id, std::string_view base) {
    return render_export_block(claude_code_relay_env_with_base(machine_id, base));
}

std::expected<ConfigPatchOutcome, LocalApiError> apply_claude_code_telemetry_config(
    const LocalDaemon& daemon, std::vector<ConfigFileWrite>& writes) {
    auto machine = daemon.machine_for_trusted_client();
    if (!machine) return std::unexpected(std::move(machine).error());
    auto secured = secure_telemetry_env_dir();
    if (!secured) return std::unexpected(std::move(secured).error());
    const std::string block = relay_export_block(machine->machine_id, local_relay_base_url_for_daemon(daemon));
    const std::string line(kZshrcSourcingLine);
    auto edited = edit_claude_code_files(
        {env_file_upsert(block, ReplaceExposed::UsersOwn),
         {zshrc_path(), [&line](const std::filesystem::path& p) { return planned_upsert(p, line); }, std::nullopt}},
        true, writes);
    if (edited && *secured) edited->changed = true;
    return edited;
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

void keep_telemetry_config(AppliedTelemetryConfig& applied) {
    keep_config_backups(applied.writes);
    if (applied.blank_env_file) (void)delete_blank_env_file(*applied.blank_env_file);
}

std::expected<AppliedTelemetryConfig, LocalApiError> remove_telemetry_config_recorded(const LocalDaemon& daemon,
                                                                                     protocol::SourceKind source) {
    AppliedTelemetryConfig applied;
    if (source == protocol::SourceKind::Codex) {
        auto removed = remove_codex_relay_config();
        if (!removed) return std::unexpected(std::move(removed).error());
        applied.outcome = ConfigPatchOutcome{*removed, false, false};
        return applied;
    }
    if (source != protocol::SourceKind::ClaudeCode)
        return std::unexpected(LocalApiError::invalid_request("telemetry configuration is written for Codex and Claude Code only"));

    if (auto machine = daemon.machine_for_trusted_client(); !machine) return std::unexpected(std::move(machine).error());
    // No backup is taken before a removal.
    std::vector<std::optional<std::string>> left;
    auto removed = edit_claude_code_files(
        {{claude_env_path(), planned_removal, std::nullopt}, {zshrc_path(), planned_removal, std::nullopt}}, false,
        applied.writes, &left);
    if (!removed) return std::unexpected(std::move(removed).error());
    if (!left.empty() && left.front() && protocol::text::is_blank(*left.front())) applied.blank_env_file = claude_env_path();
    applied.outcome = ConfigPatchOutcome{removed->changed || applied.blank_env_file.has_value(), false, false};
    return applied;
}

std::expected<ConfigPatchOutcome, LocalApiError> remove_telemetry_config(const LocalDaemon& daemon,
                                                                          protocol::SourceKind source) {
    auto removed = remove_telemetry_config_recorded(daemon, source);
    if (!removed) return std::unexpected(std::move(removed).error());
    keep_telemetry_config(*removed);
    return removed->outcome;
}

std::expected<bool, LocalApiError> secure_telemetry_env_dir() {
    const std::filesystem::path dir = home_path(std::string(kTelemetryEnvDir));
    bool narrowed = false;
    // The descriptor of the folder itself: a link is not opened, so the
    // chmod cannot land on whatever another account made it lead to.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) return false;
    if (fd >= 0) {
        struct stat st{};
        int err = 0;
        // Bits are only taken away: a folder the user made read-only stays so.
        if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 07777) != (st.st_mode & 0700)) {
            if (::fchmod(fd, st.st_mode & 0700) == 0) narrowed = true;
            else err = errno;
        }
        ::close(fd);
        if (err != 0) return std::unexpected(env_dir_refusal(dir, core::os_error_text(err)));
    }
    if (auto exposed = telemetry_env_dir_exposure()) return std::unexpected(env_dir_refusal(dir, exposed->reason));
    return narrowed;
}

std::expected<ConfigPatchOutcome, LocalApiError> patch_claude_code_relay_files(std::string_view machine_id,
                                                                                std::string_view base) {
    auto secured = secure_telemetry_env_dir();
    if (!secured) return std::unexpected(std::move(secured).error());
    std::vector<ConfigFileWrite> writes;
    const std::string block = relay_export_block(machine_id, base);
    auto env = edit_claude_code_files({env_file_upsert(block, ReplaceExposed::Any)}, true, writes);
    if (!env) return std::unexpected(std::move(env).error());
    if (*secured) env->changed = true;
    auto settings = patch_claude_code_settings_with_relay_base(machine_id, base);
    if (!settings) {
        undo_config_writes(writes);
        return std::unexpected(std::move(settings).error());
    }
    keep_config_backups(writes);
    return ConfigPatchOutcome{env->changed || settings->changed, env->created || settings->created,
                              env->backup_created || settings->backup_created};
}

}  // namespace krelo::service
