// The agents' configuration files as users keep them: symbolic links into a
// dotfiles repository (read, checked and written through, the links staying
// links) and new files made with the user's umask.
#include <gmock/gmock.h>

#include <algorithm>
#include <map>

#include "krelo-core/atomic_file.h"
#include "krelo-core/clock.h"
#include "krelo-service/sources/claude_settings.h"
#include "krelo-service/sources/config_backups.h"
#include "krelo-service/sources/config_files.h"
#include "krelo-service/sources/codex_toml.h"
#include "krelo-service/sources/config_state.h"
#include "krelo-service/sources/telemetry_env.h"
#include "service/sources/sources_fixture.h"
#include "support/group_records.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace krelo::service::testing {
namespace {

using protocol::SourceKind;

// A chain passes through a second link in the dotfiles repository; a folded
// folder is the file's folder linked whole, as stow leaves it.
enum class Shape { Absolute, Relative, Chain, FoldedFolder };

class UserConfigFiles : public SourcesHome {
public:
    // For the table of writers below.
    using SourcesHome::claude_settings;
    using SourcesHome::codex_config;
    using SourcesHome::home;
    std::expected<ConfigPatchOutcome, LocalApiError> apply_zshrc() {
        return apply_telemetry_config(daemon, SourceKind::ClaudeCode);
    }

protected:
    fs::path dotfiles() const { return root() / "dotfiles"; }
    fs::path zshrc() const { return home() / ".zshrc"; }

    // A link at `at` to `file` (which is not created here), in the shape
    // given; a folded folder links at's folder to file's, by a relative link.
    void link(const fs::path& at, const fs::path& file, Shape shape) const {
        if (shape != Shape::FoldedFolder) fs::create_directories(at.parent_path());
        switch (shape) {
        case Shape::Absolute: fs::create_symlink(file, at); break;
        case Shape::Relative: fs::create_symlink(fs::relative(file, at.parent_path()), at); break;
        case Shape::Chain: {
            const fs::path hop = dotfiles() / "links" / at.filename();
            fs::create_directories(hop.parent_path());
            fs::create_symlink(fs::relative(file, hop.parent_path()), hop);
            fs::create_symlink(hop, at);
            break;
        }
        case Shape::FoldedFolder:
            fs::create_symlink(fs::relative(file.parent_path(), at.parent_path().parent_path()), at.parent_path());
            break;
        }
    }

    // No temporary file was left in the folders a write touched.
    void expect_no_temporary_files() const {
        for (const auto& dir : {home(), home() / ".codex", home() / ".claude", dotfiles(), dotfiles() / "links"}) {
            for (const auto& name : names_in(dir)) {
                EXPECT_THAT(name, Not(HasSubstr(".tmp."))) << dir / name;
                EXPECT_THAT(name, Not(HasSubstr(".krelo-tmp-"))) << dir / name;
            }
        }
    }

    void link_into_unwritable_folder_is_refused(const UnwritableFolder& way);

    LocalDaemon daemon{config_machine(), "token", "2026-01-01T00:00:00Z"};
};

struct Writer {
    const char* name;
    std::string before;  // the file's text before the write
    std::function<fs::path(const UserConfigFiles&)> link_at;
    std::function<std::expected<ConfigPatchOutcome, LocalApiError>(UserConfigFiles&)> write;
    std::function<bool(const std::string&)> written;  // the file's text says the write happened
    const char* backups;                               // the source whose backup folder holds the copy
    std::string saved;                                 // an editor's save of `before` with the user's change
    std::string change;                                // what of the change is kept in the written text
};

std::vector<Writer> writers() {
    return {
        {"codex through the fence", "model = \"o3\"\n", [](const UserConfigFiles& t) { return t.codex_config(); },
         [](UserConfigFiles&) { return patch_codex_config_with_relay_base(kBase); },
         [](const std::string& text) { return codex_config_relay_port(text) == 43119 && text.ends_with("model = \"o3\"\n"); },
         "codex", "# the user's note\nmodel = \"o3\"\n", "# the user's note\n"},
        {"codex in place", "[otel]\nenvironment = \"dev\"\n", [](const UserConfigFiles& t) { return t.codex_config(); },
         [](UserConfigFiles&) { return patch_codex_config_with_relay_base(kBase); },
         [](const std::string& text) { return codex_config_relay_port(text) == 43119; }, "codex",
         "[otel]\nenvironment = \"dev\"\n\n[mcp_servers.docs]\ncommand = \"docs\"\n", "[mcp_servers.docs]\ncommand = \"docs\"\n"},
        {"claude code settings", "{\"model\": \"opus\"}", [](const UserConfigFiles& t) { return t.claude_settings(); },
         [](UserConfigFiles&) { return patch_claude_code_settings_with_relay_base(config_machine().machine_id, kBase); },
         [](const std::string& text) {
             return claude_code_settings_relay_port(text) == 43119 && text.find("\"opus\"") != std::string::npos;
         },
         "claude_code", "{\"model\": \"opus\", \"theme\": \"dark\"}", "\"theme\": \"dark\""},
        {".zshrc", "alias ll='ls -l'\n", [](const UserConfigFiles& t) { return t.home() / ".zshrc"; },
         [](UserConfigFiles& t) { return t.apply_zshrc(); },
         [](const std::string& text) {
             return text.find(kZshrcSourcingLine) != std::string::npos && text.ends_with("alias ll='ls -l'\n");
         },
         "claude_code", "export EDITOR=vim\nalias ll='ls -l'\n", "export EDITOR=vim\n"},
    };
}

TEST_F(UserConfigFiles, EveryWriterWritesThroughTheLinkAndTheLinkStays) {
    for (Shape shape : {Shape::Absolute, Shape::Relative, Shape::Chain, Shape::FoldedFolder}) {
        for (const auto& w : writers()) {
            SCOPED_TRACE(std::string(w.name) + ", shape " + std::to_string(static_cast<int>(shape)));
            const fs::path at = w.link_at(*this);
            const bool folded = shape == Shape::FoldedFolder;
            if (folded && at.parent_path() == home()) continue;  // no folder of its own to fold
            const fs::path file = folded ? dotfiles() / ("folded" + at.parent_path().filename().string()) / at.filename()
                                         : dotfiles() / (std::string("kept-") + at.filename().string());
            write_bytes(file, w.before, 0640);
            const fs::path linked = folded ? at.parent_path() : at;
            if (folded) fs::remove_all(linked);  // the folder the other shapes left
            link(at, file, shape);
            const fs::path link_value = fs::read_symlink(linked);

            auto outcome = w.write(*this);
            ASSERT_TRUE(outcome) << outcome.error().debug();
            EXPECT_TRUE(outcome->changed);
            EXPECT_TRUE(outcome->backup_created);
            EXPECT_TRUE(fs::is_symlink(linked));
            EXPECT_EQ(fs::read_symlink(linked), link_value);
            EXPECT_TRUE(w.written(read_bytes(file))) << read_bytes(file);
            EXPECT_EQ(mode_of(file), 0640u);
            // The copy holds the file's text, where backups always go.
            bool copied = false;
            for (const auto& name : names_in(backups(w.backups)))
                copied = copied || read_bytes(backups(w.backups) / name) == w.before;
            EXPECT_TRUE(copied);
            // Written once: the second run finds nothing to do.
            EXPECT_FALSE(w.write(*this)->changed);
            expect_no_temporary_files();

            fs::remove_all(dotfiles());
            fs::remove(linked);
            fs::remove_all(support());
        }
    }
}

// An editor saving the file while a writer works on it: the writer's seam
// before its rename saves the user's change (a copy renamed over the file),
// `saves` times in a row, each time with a counter so no two saves are equal.
struct EditorSaves {
    static inline std::string file_name;
    static inline std::string text;
    static inline int saves = 0;
    static inline int saved = 0;
    static void save(const fs::path& target) {
        if (target.filename() != file_name || saved >= saves) return;
        const std::string copy = target.string() + ".editor-copy";
        // As editors do, the copy keeps the file's mode.
        write_bytes(copy, saved == 0 ? text : text + "\n" + std::string(static_cast<std::size_t>(saved), ' '),
                    mode_of(target));
        fs::rename(copy, target);
        ++saved;
    }
};

class ScopedEditorSaves {
public:
    ScopedEditorSaves(const fs::path& file, std::string text, int saves) {
        EditorSaves::file_name = file.filename().string();
        EditorSaves::text = std::move(text);
        EditorSaves::saves = saves;
        EditorSaves::saved = 0;
        previous_ = core::set_before_rename_for_testing(EditorSaves::save);
    }
    ~ScopedEditorSaves() { core::set_before_rename_for_testing(previous_); }

private:
    core::BeforeRenameFunction previous_;
};

TEST_F(UserConfigFiles, ASaveMadeWhileAWriterWorksIsNeverOverwritten) {
    for (bool linked : {false, true}) {
        for (const auto& w : writers()) {
            SCOPED_TRACE(std::string(w.name) + (linked ? ", through a link" : ""));
            const fs::path at = w.link_at(*this);
            const fs::path file = linked ? dotfiles() / ("kept-" + at.filename().string()) : at;
            write_bytes(file, w.before, 0640);
            if (linked) link(at, file, Shape::Relative);

            // Saved once: the edit is planned again from the user's save, and
            // the backup holds that save, what the write replaced.
            {
                ScopedEditorSaves editor(file, w.saved, 1);
                auto outcome = w.write(*this);
                ASSERT_TRUE(outcome) << outcome.error().debug();
                EXPECT_EQ(EditorSaves::saved, 1);
                EXPECT_TRUE(outcome->changed);
            }
            const std::string text = read_bytes(file);
            EXPECT_TRUE(w.written(text)) << text;
            EXPECT_THAT(text, HasSubstr(w.change)) << text;
            EXPECT_EQ(mode_of(file), 0640u);
            std::vector<std::string> copies;
            for (const auto& name : names_in(backups(w.backups)))
                if (name.ends_with("." + backup_extension(at))) copies.push_back(read_bytes(backups(w.backups) / name));
            EXPECT_EQ(copies, std::vector<std::string>{w.saved});
            expect_no_temporary_files();

            // Saved at every attempt: refused, naming the file, the user's
            // last save in place and no backup added.
            write_bytes(file, w.before, 0640);
            const auto backups_before = names_in(backups(w.backups));
            std::string last_save;
            {
                ScopedEditorSaves editor(file, w.saved, 100);
                auto refused = w.write(*this);
                ASSERT_FALSE(refused);
                EXPECT_EQ(EditorSaves::saved, 3) << "planned three times";
                EXPECT_EQ(refused.error().to_string(),
                          "local operation failed: failed to update " + at.string() +
                              ": the file changed while Krelo was editing it");
                EXPECT_TRUE(refused.error().retryable());
                last_save = w.saved + "\n  ";
            }
            EXPECT_EQ(read_bytes(file), last_save);
            EXPECT_EQ(names_in(backups(w.backups)), backups_before);
            expect_no_temporary_files();

            fs::remove_all(dotfiles());
            fs::remove(at);
            fs::remove(home() / ".krelo" / "claude-telemetry.env");
            fs::remove_all(support());
        }
    }
}

// Removing the relay configuration is an edit of the user's file too.
TEST_F(UserConfigFiles, ASaveMadeWhileTheRelayConfigurationIsRemovedIsKept) {
    const std::string fenced = "# krelo:start\n" + render_codex_relay_toml_block_for_base(kBase) + "\n# krelo:end\n";
    const std::string in_place = render_codex_relay_toml_block_for_base(kBase) + "\n";
    struct Case {
        const char* name;
        std::string before;
        std::string saved;  // the user's save, which still has the relay block
        std::string after;  // what removing it from the save leaves
    };
    const std::vector<Case> cases = {
        {"the managed block", fenced + "model = \"o3\"\n", fenced + "model = \"o4\"\n", "model = \"o4\"\n"},
        {"the otel item in place", "model = \"o3\"\n" + in_place, "model = \"o4\"\n" + in_place, "model = \"o4\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(codex_config(), c.before);
        {
            ScopedEditorSaves editor(codex_config(), c.saved, 1);
            auto removed = remove_codex_relay_config();
            ASSERT_TRUE(removed) << removed.error().debug();
            EXPECT_TRUE(*removed);
            EXPECT_EQ(EditorSaves::saved, 1);
        }
        EXPECT_EQ(read_bytes(codex_config()), c.after);
        write_bytes(codex_config(), c.before);
        {
            ScopedEditorSaves editor(codex_config(), c.saved, 100);
            auto refused = remove_codex_relay_config();
            ASSERT_FALSE(refused);
            EXPECT_THAT(refused.error().to_string(), HasSubstr("the file changed while Krelo was editing it"));
        }
        EXPECT_EQ(read_bytes(codex_config()), c.saved + "\n  ");
        expect_no_temporary_files();
    }
}

// The Claude Code enable writes two files, the environment file and then
// `.zshrc`: a save of either meanwhile is kept, and when one keeps changing,
// what was written to the other is taken back.
TEST_F(UserConfigFiles, ASaveOfEitherClaudeCodeFileWhileEnablingIsKept) {
    const fs::path env_file = home() / ".krelo" / "claude-telemetry.env";
    const std::string env_before = "export MINE='1'\n";
    const std::string zshrc_before = "alias ll='ls -l'\n";
    struct Case {
        const char* name;
        fs::path saved_file;
        std::string saved;
    };
    const std::vector<Case> cases = {
        {"the environment file", env_file, env_before + "export ALSO='2'\n"},
        {".zshrc", zshrc(), "export EDITOR=vim\n" + zshrc_before},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = [&] {
            write_bytes(env_file, env_before, 0600);
            write_bytes(zshrc(), zshrc_before, 0644);
        };
        start();
        {
            ScopedEditorSaves editor(c.saved_file, c.saved, 1);
            auto outcome = apply_zshrc();
            ASSERT_TRUE(outcome) << outcome.error().debug();
            EXPECT_EQ(EditorSaves::saved, 1);
        }
        EXPECT_TRUE(read_bytes(c.saved_file).starts_with(c.saved) || read_bytes(c.saved_file).ends_with(c.saved))
            << read_bytes(c.saved_file);
        EXPECT_THAT(read_bytes(env_file), HasSubstr("OTEL_EXPORTER_OTLP_LOGS_ENDPOINT")) << read_bytes(env_file);
        EXPECT_THAT(read_bytes(zshrc()), HasSubstr(kZshrcSourcingLine)) << read_bytes(zshrc());
        expect_no_temporary_files();

        // Saved at every attempt: refused naming that file, which keeps the
        // user's last save; the other file and the backups are as they were.
        fs::remove_all(support());
        start();
        {
            ScopedEditorSaves editor(c.saved_file, c.saved, 100);
            auto refused = apply_zshrc();
            ASSERT_FALSE(refused);
            EXPECT_EQ(EditorSaves::saved, 3);
            EXPECT_EQ(refused.error().to_string(), "local operation failed: failed to update " +
                                                       c.saved_file.string() +
                                                       ": the file changed while Krelo was editing it");
        }
        EXPECT_EQ(read_bytes(c.saved_file), c.saved + "\n  ");
        EXPECT_EQ(read_bytes(env_file), c.saved_file == env_file ? c.saved + "\n  " : env_before);
        EXPECT_EQ(read_bytes(zshrc()), c.saved_file == zshrc() ? c.saved + "\n  " : zshrc_before);
        EXPECT_EQ(mode_of(env_file), 0600u);
        EXPECT_TRUE(names_in(backups("claude_code")).empty());
        expect_no_temporary_files();
        for (const auto& name : names_in(home() / ".krelo")) EXPECT_THAT(name, Not(HasSubstr("krelo-tmp"))) << name;
        fs::remove_all(support());
    }
}

// The fsync of a temporary file beside a user's file fails as on a full disk;
// the backup copies in the support directory still go through.
int full_disk_beside_users_files(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    char path[4096];
    const ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
    if (n > 0 && std::string_view(path, static_cast<std::size_t>(n)).find(".krelo-tmp-") != std::string_view::npos) {
        errno = ENOSPC;
        return -1;
    }
    return ::fsync(fd);
}

// In a child that cannot override ownership, with the file and its folder
// given to another user and the folder sticky and open to all: the temporary
// file is made, but the rename over the file is refused.
std::string with_rename_refused(const fs::path& file, const std::function<std::string()>& check) {
    const fs::path dir = file.parent_path();
    struct stat dir_st{}, file_st{};
    if (::stat(dir.c_str(), &dir_st) != 0 || ::stat(file.c_str(), &file_st) != 0) return "cannot stat the file";
    if (::chown(dir.c_str(), 65534, 65534) != 0 || ::chown(file.c_str(), 65534, 65534) != 0) return "skip";
    ::chmod(dir.c_str(), 01777);
    std::string report = in_child([&]() -> std::string {
        if (!drop_permission_overrides()) return "the capabilities could not be dropped";
        return check();
    });
    (void)::chown(file.c_str(), file_st.st_uid, file_st.st_gid);
    (void)::chown(dir.c_str(), dir_st.st_uid, dir_st.st_gid);
    ::chmod(dir.c_str(), dir_st.st_mode & 07777);
    return report;
}

// Each backup file and its text.
std::map<std::string, std::string> backup_set(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& name : names_in(dir)) out[name] = read_bytes(dir / name);
    return out;
}

// A backup is taken before each write; an attempt whose write fails takes
// its copy away again, and only a write that lands prunes, so failed
// attempts never push the user's older versions out of the retention.
TEST_F(UserConfigFiles, FailedWritesLeaveTheBackupsAsTheyWere) {
    env.set("KRELO_CONFIG_BACKUP_RETENTION", "3");
    struct Failure {
        const char* name;
        std::function<std::string(const fs::path& file, const std::function<std::string()>& check)> run;
    };
    const std::vector<Failure> failures = {
        {"the temporary file refused by a read-only folder",
         [](const fs::path& file, const auto& check) { return with_read_only_dir(file.parent_path(), check); }},
        {"a full disk",
         [](const fs::path&, const auto& check) {
             return in_child([&] {
                 core::set_fsync_for_testing(full_disk_beside_users_files);
                 return check();
             });
         }},
        {"the rename refused", [](const fs::path& file, const auto& check) { return with_rename_refused(file, check); }},
    };
    for (const auto& failure : failures) {
        for (const auto& w : writers()) {
            SCOPED_TRACE(std::string(failure.name) + ", " + w.name);
            const fs::path file = w.link_at(*this);
            write_bytes(file, w.before, 0644);
            // The history so far: three older versions of the file.
            const fs::path dir = backups(w.backups);
            const std::string ext = backup_extension(file);
            for (int i = 1; i <= 3; ++i)
                write_bytes(dir / (std::string(w.backups) + "_config_" + std::to_string(1000 + i) + "." + ext),
                            "version " + std::to_string(i));
            const auto history = backup_set(dir);

            std::string report = failure.run(file, [&]() -> std::string {
                for (int attempt = 0; attempt < 4; ++attempt)
                    if (w.write(*this)) return "a write landed";
                return "";
            });
            if (report == "skip") GTEST_SKIP() << "no private mount namespace, or not root";
            EXPECT_EQ(report, "");
            EXPECT_EQ(read_bytes(file), w.before);
            EXPECT_EQ(backup_set(dir), history);
            EXPECT_FALSE(fs::exists(home() / ".krelo" / "claude-telemetry.env"));
            expect_no_temporary_files();

            // Once a write lands, its copy is kept and the oldest goes.
            ASSERT_TRUE(w.write(*this));
            auto after = backup_set(dir);
            EXPECT_EQ(after.size(), 3u);
            EXPECT_EQ(after.count(std::string(w.backups) + "_config_1001." + ext), 0u);
            fs::remove_all(home());
            fs::create_directories(home());
            fs::remove_all(support());
        }
    }
}

TEST_F(UserConfigFiles, TheChecksReadThroughTheLink) {
    write_bytes(dotfiles() / "config.toml", "model = \"o3\"\n");
    link(codex_config(), dotfiles() / "config.toml", Shape::Relative);
    ASSERT_TRUE(patch_codex_config_with_relay_base(kBase));
    write_bytes(dotfiles() / "settings.json", "{}");
    link(claude_settings(), dotfiles() / "settings.json", Shape::Absolute);
    // The settings and the environment file that Claude Code's state counts too.
    ASSERT_TRUE(patch_claude_code_relay_files(config_machine().machine_id, kBase));
    for (SourceKind source : {SourceKind::Codex, SourceKind::ClaudeCode}) {
        auto state = source_config_state_for_daemon(daemon, source);
        ASSERT_TRUE(state);
        EXPECT_TRUE(state->discovered);
        EXPECT_TRUE(state->drift.empty()) << state->drift.front().key;
    }
    // A link whose file is gone is there but unreadable, not missing.
    fs::remove(dotfiles() / "config.toml");
    auto dangling = source_config_state_for_daemon(daemon, SourceKind::Codex);
    ASSERT_TRUE(dangling);
    ASSERT_EQ(dangling->drift.size(), 1u);
    EXPECT_EQ(dangling->drift[0].key, "codex.config_file");
    EXPECT_EQ(std::get<std::string>(dangling->drift[0].expected.value), "readable");
}

TEST_F(UserConfigFiles, LinksThatCannotBeWrittenThroughAreRefusedNamingThePath) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& file)> make;  // what the link's file is
        std::string reason;                              // after the path in the error
    };
    const fs::path file = dotfiles() / "target";
    const std::vector<Case> cases = {
        {"dangling", nullptr, "dangling symbolic link to " + file.string()},
        {"to a FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, "not a regular file"},
        {"to a directory", [](const fs::path& f) { fs::create_directories(f); }, "Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        for (const auto& w : writers()) {
            SCOPED_TRACE(std::string(c.name) + ", " + w.name);
            fs::create_directories(dotfiles());
            if (c.make) c.make(file);
            const fs::path at = w.link_at(*this);
            link(at, file, Shape::Absolute);
            auto refused = w.write(*this);
            ASSERT_FALSE(refused);
            const std::string message = map_local_api_error(refused.error()).message;
            EXPECT_THAT(message, HasSubstr(at.string() + ": " + c.reason)) << message;
            EXPECT_TRUE(fs::is_symlink(at));
            // Nothing is made where the link points, and what stands there stays.
            EXPECT_EQ(names_in(dotfiles()), c.make ? std::set<std::string>{"target"} : std::set<std::string>{});
            EXPECT_EQ(fs::is_fifo(file), c.reason == "not a regular file");
            EXPECT_FALSE(fs::exists(backups(w.backups)));
            expect_no_temporary_files();
            fs::remove(at);
            fs::remove_all(dotfiles());
        }
    }
}

TEST_F(UserConfigFiles, ALinkToAnotherUsersFileIsRefusedNamingThatFile) {
    const uid_t other = ::geteuid() == 65534 ? 65533 : 65534;
    for (const auto& w : writers()) {
        SCOPED_TRACE(w.name);
        const fs::path file = dotfiles() / "theirs";
        write_bytes(file, w.before, 0644);
        if (::chown(file.c_str(), other, other) != 0) GTEST_SKIP() << "only root can give a file away";
        const fs::path at = w.link_at(*this);
        link(at, file, Shape::Absolute);
        auto refused = w.write(*this);
        ASSERT_FALSE(refused);
        const std::string message = map_local_api_error(refused.error()).message;
        EXPECT_THAT(message, HasSubstr(at.string() + ": " + file.string() + ": owned by another user (uid " +
                               std::to_string(other) + ")"))
            << message;
        EXPECT_EQ(read_bytes(file), w.before);
        struct stat st{};
        ASSERT_EQ(::lstat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, other);
        EXPECT_TRUE(fs::is_symlink(at));
        EXPECT_EQ(names_in(dotfiles()), std::set<std::string>{"theirs"});
        expect_no_temporary_files();
        fs::remove(at);
        fs::remove_all(dotfiles());
        fs::remove_all(support());
    }
}

// Another account that can write the folder holding an agent's file (a
// `~/.codex` left 0775 in a shared group) could make the file a link to one
// of the user's own files that it cannot even read. A link is followed only
// when it is the user's and its folder no other account can write; any other
// is refused before anything is written, naming the link.
TEST_F(UserConfigFiles, ALinkAnotherAccountCouldHaveMadeIsNotFollowed) {
    const std::optional<gid_t> shared = krelo::testing::group_with_another_member();
    if (!shared) GTEST_SKIP() << "no group with another member here";
    const uid_t other = ::geteuid() == 65534 ? 65533 : 65534;
    const fs::path env_file = home() / ".krelo" / "claude-telemetry.env";
    using Write = std::function<std::expected<ConfigPatchOutcome, LocalApiError>()>;
    const auto relays = [](const std::string& text) { return text.find("/v1/logs") != std::string::npos; };
    struct File {
        const char* name;
        fs::path link;
        fs::path target;  // the user's own file elsewhere, in a 0700 folder
        std::string text;
        Write write;
        std::function<bool(const std::string&)> written;
        // The writer makes the link's folder the user's alone first (an
        // enable narrows `~/.krelo`): a shared one then holds the link safely.
        bool folder_narrowed = false;
    };
    const std::vector<File> files = {
        {"config.toml, the Codex fix", codex_config(), home() / ".ssh" / "rc", "# the user's rc\n",
         [] { return patch_codex_config_with_relay_base(kBase); }, relays},
        {"config.toml, the Codex enable", codex_config(), home() / ".ssh" / "rc", "# the user's rc\n",
         [&] { return apply_telemetry_config(daemon, SourceKind::Codex); }, relays},
        {"settings.json, the repair", claude_settings(), home() / ".ssh" / "agent.json", "{\"agent\": \"theirs\"}",
         [] { return patch_claude_code_settings_with_relay_base(kMachine, kBase); }, relays},
        {"the environment file, the Claude Code enable", env_file, home() / ".ssh" / "rc", "# the user's rc\n",
         [&] { return apply_telemetry_config(daemon, SourceKind::ClaudeCode); }, relays, true},
        {".zshrc, the Claude Code enable", zshrc(), home() / ".ssh" / "rc", "# the user's rc\n",
         [&] { return apply_telemetry_config(daemon, SourceKind::ClaudeCode); },
         [](const std::string& text) { return text.find(kZshrcSourcingLine) != std::string::npos; }},
    };
    struct Way {
        const char* name;
        bool others_link;    // the link is another account's
        bool shared_folder;  // its folder is 0775 in a group another account is in
    };
    const Way ways[] = {{"the user's link, a private folder", false, false},
                        {"the user's link, a shared folder", false, true},
                        {"another account's link, a private folder", true, false},
                        {"another account's link, a shared folder", true, true}};
    for (const auto& f : files) {
        for (const auto& way : ways) {
            SCOPED_TRACE(std::string(f.name) + ", " + way.name);
            write_bytes(f.target, f.text, 0600);
            ::chmod(f.target.parent_path().c_str(), 0700);
            const fs::path folder = f.link.parent_path();
            fs::create_directories(folder);
            fs::create_symlink(f.target, f.link);
            if (way.others_link) {
                ASSERT_EQ(::lchown(f.link.c_str(), other, other), 0);
            }
            ASSERT_EQ(::chmod(folder.c_str(), way.shared_folder ? 0775 : 0755), 0);
            if (way.shared_folder) {
                ASSERT_EQ(::chown(folder.c_str(), ::geteuid(), *shared), 0);
            }

            auto outcome = f.write();
            const std::string text = read_bytes(f.target);
            const bool shared_when_written = way.shared_folder && !f.folder_narrowed;
            if (f.folder_narrowed) {
                EXPECT_EQ(fs::status(folder).permissions() & fs::perms::mask, fs::perms::owner_all);
            }
            if (!way.others_link && !shared_when_written) {
                ASSERT_TRUE(outcome) << outcome.error().debug();
                EXPECT_TRUE(f.written(text)) << text;
            } else {
                EXPECT_FALSE(outcome) << "written through the link";
                const std::string reason =
                    shared_when_written ? folder.string() + ": writable by its group (gid " + std::to_string(*shared) +
                                            "), which has other members"
                                      : "a link owned by another user (uid " + std::to_string(other) + ")";
                if (!outcome) {
                    EXPECT_THAT(map_local_api_error(outcome.error()).message, HasSubstr(f.link.string() + ": " + reason));
                }
                EXPECT_EQ(text, f.text);
                EXPECT_EQ(names_in(f.target.parent_path()), std::set<std::string>{f.target.filename().string()});
                // Nor is the user's file read through it.
                auto read = read_config_file(f.link);
                EXPECT_FALSE(read) << "read through the link";
                if (!read) {
                    EXPECT_FALSE(read.error().missing);
                    EXPECT_THAT(read.error().text, HasSubstr(f.link.string() + ": " + reason));
                }
                // Nothing written anywhere: no backup, no wrapper, no other file.
                EXPECT_FALSE(fs::exists(support() / "config-backups"));
                EXPECT_FALSE(fs::exists(wrapper()));
                for (const fs::path& other_file : {codex_config(), claude_settings(), env_file, zshrc()}) {
                    if (other_file != f.link) {
                        EXPECT_FALSE(config_path_exists(other_file)) << other_file;
                    }
                }
            }
            EXPECT_TRUE(fs::is_symlink(f.link));
            expect_no_temporary_files();
            ::chmod(home().c_str(), 0755);
            fs::remove_all(home());
            fs::create_directories(home());
            fs::remove_all(support());
        }
    }
}

void UserConfigFiles::link_into_unwritable_folder_is_refused(const UnwritableFolder& way) {
    for (const auto& w : writers()) {
        SCOPED_TRACE(w.name);
        const fs::path at = w.link_at(*this);
        const fs::path file = dotfiles() / "locked" / at.filename();
        write_bytes(file, w.before);
        link(at, file, Shape::Absolute);
        std::string report = way.run(file.parent_path(), [&]() -> std::string {
            auto refused = w.write(*this);
            if (refused) return "written into an unwritable folder";
            const std::string message = map_local_api_error(refused.error()).message;
            const std::string expected = at.string() + ": " + file.string() + ": " + way.reason;
            if (message.find(expected) == std::string::npos) return "unexpected message " + message;
            return "";
        });
        if (report == "skip") GTEST_SKIP() << "no private mount namespace here";
        EXPECT_EQ(report, "");
        EXPECT_EQ(read_bytes(file), w.before);
        EXPECT_EQ(names_in(file.parent_path()), std::set<std::string>{at.filename().string()});
        EXPECT_TRUE(fs::is_symlink(at));
        fs::remove(at);
        fs::remove_all(dotfiles());
    }
}

TEST_F(UserConfigFiles, ALinkIntoAFolderThatCannotBeWrittenIsRefusedNamingIt) {
    link_into_unwritable_folder_is_refused(read_only_mount());
}

// Needs no mount privilege, so it runs on every machine, as root or not.
TEST_F(UserConfigFiles, ALinkIntoAReadOnlyFolderIsRefusedNamingIt) {
    link_into_unwritable_folder_is_refused(read_only_folder());
}

TEST_F(UserConfigFiles, NewFilesGetTheUmaskAndRewrittenFilesKeepTheirMode) {
    for (mode_t mask : {mode_t{077}, mode_t{022}}) {
        SCOPED_TRACE(mask);
        ScopedUmask umask(mask);
        for (const auto& w : writers()) {
            if (std::string_view(w.name) == "codex in place") continue;  // needs an existing file
            const fs::path path = w.link_at(*this);
            ASSERT_TRUE(w.write(*this)) << w.name;
            EXPECT_EQ(mode_of(path), 0666u & ~mask) << w.name;
            ::chmod(path.c_str(), 0604);
            write_bytes(path, w.before);  // so that the next write is a rewrite
            ASSERT_TRUE(w.write(*this)) << w.name;
            EXPECT_EQ(mode_of(path), 0604u) << w.name;
            fs::remove(path);
        }
        // The telemetry environment file holds keys' routes: owner only, always.
        EXPECT_EQ(mode_of(home() / ".krelo" / "claude-telemetry.env"), 0600u);
        fs::remove_all(home() / ".krelo");
    }
}

// An editor saving the file in the instants of a writer's swap that no
// comparison sees: at the chosen calls of the around-swap seam for that file
// (counted from 0 over one operation), each save a text of its own.
struct SwapEditor {
    static inline std::string file_name;
    static inline std::string text;
    static inline std::vector<int> save_at;
    static inline int calls = 0;
    static inline std::vector<std::string> saves;
    static void save(const fs::path& target, core::SwapInstant) {
        if (target.filename() != file_name) return;
        if (std::find(save_at.begin(), save_at.end(), calls++) == save_at.end()) return;
        const std::string copy = target.string() + ".editor-copy";
        saves.push_back(saves.empty() ? text : text + "\n" + std::string(saves.size(), ' '));
        write_bytes(copy, saves.back(), mode_of(target));
        fs::rename(copy, target);
    }
};

class ScopedSwapEditor {
public:
    ScopedSwapEditor(const fs::path& file, std::string text, std::vector<int> save_at)
        : previous_(core::set_around_swap_for_testing(SwapEditor::save)) {
        SwapEditor::file_name = file.filename().string();
        SwapEditor::text = std::move(text);
        SwapEditor::save_at = std::move(save_at);
        SwapEditor::calls = 0;
        SwapEditor::saves.clear();
    }
    ~ScopedSwapEditor() { core::set_around_swap_for_testing(previous_); }

private:
    core::AroundSwapFunction previous_;
};

// A save landing after a writer's comparison, in the instant before its swap,
// survives with every writer: put back in place and the edit planned again
// from it, or, when the file changed yet again, kept in the source's backups
// and the edit refused, naming that backup.
TEST_F(UserConfigFiles, ASaveInTheInstantOfTheSwapSurvivesInPlaceOrInANamedBackup) {
    const fs::path env_file = home() / ".krelo" / "claude-telemetry.env";
    const std::string codex_block = "# krelo:start\n" + render_codex_relay_toml_block_for_base(kBase) + "\n# krelo:end\n";
    const std::string zshrc_block = "# krelo:start\n" + std::string(kZshrcSourcingLine) + "\n# krelo:end\n";
    using Write = std::function<std::expected<ConfigPatchOutcome, LocalApiError>()>;
    const Write codex_fix = [] { return patch_codex_config_with_relay_base(kBase); };
    const Write enable_codex = [&] { return apply_telemetry_config(daemon, SourceKind::Codex); };
    const Write disable_codex = [&] { return remove_telemetry_config(daemon, SourceKind::Codex); };
    const Write settings_repair = [] { return patch_claude_code_settings_with_relay_base(kMachine, kBase); };
    const Write enable_claude = [&] { return apply_telemetry_config(daemon, SourceKind::ClaudeCode); };
    const Write disable_claude = [&] { return remove_telemetry_config(daemon, SourceKind::ClaudeCode); };
    const auto relays = [](const std::string& text) { return text.find("/v1/logs") != std::string::npos; };
    const auto unfenced = [](const std::string& text) { return text.find("# krelo:") == std::string::npos; };
    struct Row {
        const char* name;
        fs::path file;
        std::string before;
        Write write;
        std::string saved;   // the user's save: `before` with a change of theirs
        std::string change;  // that change, which the written file keeps
        std::function<bool(const std::string&)> done;  // the text shows the write's effect
        const char* backups;
    };
    const std::vector<Row> rows = {
        {"codex fix, in place", codex_config(), "[otel]\nenvironment = \"dev\"\n", codex_fix,
         "[otel]\nenvironment = \"dev\"\n\n[mcp_servers.docs]\ncommand = \"docs\"\n", "[mcp_servers.docs]", relays, "codex"},
        {"codex enable", codex_config(), "model = \"o3\"\n", enable_codex, "# the user's note\nmodel = \"o3\"\n",
         "# the user's note", relays, "codex"},
        {"codex disable", codex_config(), codex_block + "model = \"o3\"\n", disable_codex, codex_block + "model = \"o4\"\n",
         "model = \"o4\"", unfenced, "codex"},
        {"settings.json repair", claude_settings(), "{\"model\": \"opus\"}", settings_repair,
         "{\"model\": \"opus\", \"theme\": \"dark\"}", "\"theme\": \"dark\"", relays, "claude_code"},
        {".zshrc on enable", zshrc(), "alias ll='ls -l'\n", enable_claude, "export EDITOR=vim\nalias ll='ls -l'\n",
         "export EDITOR=vim", [](const std::string& t) { return t.find(kZshrcSourcingLine) != std::string::npos; },
         "claude_code"},
        {"environment file on enable", env_file, "export MINE='1'\n", enable_claude,
         "export MINE='1'\nexport ALSO='2'\n", "export ALSO='2'", relays, "claude_code"},
        {".zshrc on disable", zshrc(), zshrc_block + "alias ll='ls -l'\n", disable_claude,
         zshrc_block + "alias ll='ls -l'\nexport EDITOR=vim\n", "export EDITOR=vim", unfenced, "claude_code"},
        {"environment file on disable", env_file, "export MINE='1'\n# krelo:start\nexport X='1'\n# krelo:end\n",
         disable_claude, "export ALSO='2'\nexport MINE='1'\n# krelo:start\nexport X='1'\n# krelo:end\n",
         "export ALSO='2'", unfenced, "claude_code"},
    };
    struct Timing {
        const char* name;
        std::vector<int> save_at;  // calls of the seam: before the swap, after it, before the swap back, ...
        std::optional<std::size_t> in_backup;  // which save the refusal keeps aside; none: written
    };
    const std::vector<Timing> timings = {
        {"saved once, before the swap", {0}, std::nullopt},
        {"saved again before the first save could go back", {0, 1}, 0},
        {"saved again in the instant of the swap back", {0, 2}, 1},
    };
    for (const auto& row : rows) {
        for (const auto& timing : timings) {
            SCOPED_TRACE(std::string(row.name) + ", " + timing.name);
            write_bytes(row.file, row.before, 0600);
            std::expected<ConfigPatchOutcome, LocalApiError> outcome;
            std::vector<std::string> saves;
            {
                // One millisecond throughout: the backup the write took and a
                // version kept aside are taken at the same instant.
                core::ScopedClock clock([] { return std::int64_t{1767225600123} * 1000000; });
                ScopedSwapEditor editor(row.file, row.saved, timing.save_at);
                outcome = row.write();
                saves = SwapEditor::saves;
            }
            EXPECT_EQ(saves.size(), timing.save_at.size());
            const std::string text = read_bytes(row.file);
            if (!timing.in_backup) {
                EXPECT_TRUE(outcome) << outcome.error().debug();
                EXPECT_TRUE(outcome && outcome->changed);
                EXPECT_THAT(text, ::testing::HasSubstr(row.change));
                EXPECT_TRUE(row.done(text)) << text;
            } else if (saves.size() == 2) {
                EXPECT_FALSE(outcome) << "answered success";
                // The other save is the one in place.
                EXPECT_EQ(text, saves[1 - *timing.in_backup]);
                std::vector<fs::path> kept;
                for (const auto& name : names_in(backups(row.backups))) {
                    const fs::path copy = backups(row.backups) / name;
                    if (read_bytes(copy) == saves[*timing.in_backup]) kept.push_back(copy);
                }
                EXPECT_EQ(kept.size(), 1u) << "the save kept aside is in one backup";
                if (kept.size() == 1 && !outcome) {
                    EXPECT_EQ(mode_of(kept[0]), 0600u);
                    EXPECT_EQ(outcome.error().to_string(),
                              "local operation failed: failed to update " + row.file.string() +
                                  ": the file changed while Krelo was editing it; the version saved meanwhile is kept "
                                  "in " + kept[0].string());
                    EXPECT_TRUE(outcome.error().retryable());
                }
            }
            expect_no_temporary_files();
            for (const auto& name : names_in(home() / ".krelo")) EXPECT_THAT(name, ::testing::Not(::testing::HasSubstr("krelo-tmp")));
            fs::remove_all(home());
            fs::create_directories(home());
            fs::remove_all(support());
        }
    }
}

// A file a new file may not stand in for: two names, made read-only, or
// another user's. Each writer refuses it before anything is written, naming
// the file and the reason, the same through a link or not.
TEST_F(UserConfigFiles, AFileKreloMayNotRewriteInPlaceIsRefusedThroughALinkOrNot) {
    const uid_t other = ::geteuid() == 65534 ? 65533 : 65534;
    struct Case {
        const char* name;
        std::function<bool(const fs::path& file)> make;  // false: cannot be made here
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"two hard links",
         [&](const fs::path& f) {
             fs::create_directories(dotfiles());
             fs::create_hard_link(f, dotfiles() / "second-name");
             return true;
         },
         "has 2 hard links"},
        {"read-only", [](const fs::path& f) { return ::chmod(f.c_str(), 0444) == 0; },
         "not writable by its owner (mode 0444)"},
        {"another user's", [&](const fs::path& f) { return ::chown(f.c_str(), other, other) == 0; },
         "owned by another user (uid " + std::to_string(other) + ")"},
    };
    // Beside the writers of the table above, the environment file the
    // Claude Code enable writes first.
    std::vector<Writer> all = writers();
    all.push_back({"the environment file", "export MINE='1'\n",
                   [](const UserConfigFiles& t) { return t.home() / ".krelo" / "claude-telemetry.env"; },
                   [](UserConfigFiles& t) { return t.apply_zshrc(); }, nullptr, "claude_code", "", ""});
    for (const auto& c : cases) {
        for (bool linked : {false, true}) {
            for (const auto& w : all) {
                SCOPED_TRACE(std::string(c.name) + (linked ? ", through a link, " : ", ") + w.name);
                const fs::path at = w.link_at(*this);
                const fs::path file = linked ? dotfiles() / ("kept-" + at.filename().string()) : at;
                write_bytes(file, w.before, 0644);
                if (linked) link(at, file, Shape::Absolute);
                if (!c.make(file)) GTEST_SKIP() << "only root can give a file away";
                struct stat before{};
                ASSERT_EQ(::lstat(file.c_str(), &before), 0);

                auto refused = w.write(*this);
                EXPECT_FALSE(refused) << "written";
                if (!refused) {
                    EXPECT_THAT(map_local_api_error(refused.error()).message,
                                ::testing::HasSubstr(at.string() + ": " + (linked ? file.string() + ": " : "") + c.reason));
                }
                struct stat after{};
                ASSERT_EQ(::lstat(file.c_str(), &after), 0);
                EXPECT_EQ(after.st_ino, before.st_ino);
                EXPECT_EQ(after.st_nlink, before.st_nlink);
                EXPECT_EQ(after.st_uid, before.st_uid);
                EXPECT_EQ(after.st_mode, before.st_mode);
                EXPECT_EQ(read_bytes(file), w.before);
                EXPECT_EQ(fs::is_symlink(at), linked);
                // Nothing written anywhere: no backup, no wrapper script, no
                // other file.
                EXPECT_FALSE(fs::exists(support() / "config-backups"));
                EXPECT_FALSE(fs::exists(wrapper()));
                for (const fs::path& other_file : {home() / ".krelo" / "claude-telemetry.env", zshrc()}) {
                    if (other_file != at) {
                        EXPECT_FALSE(config_path_exists(other_file)) << other_file;
                    }
                }
                expect_no_temporary_files();
                fs::remove_all(home());
                fs::create_directories(home());
                fs::remove_all(dotfiles());
                fs::remove_all(support());
            }
        }
    }
}

}  // namespace
}  // namespace krelo::service::testing
