// The agents' configuration files as users keep them: symbolic links into a
// dotfiles repository (read, checked and written through, the links staying
// links) and new files made with the user's umask.
#include "krelo-service/sources/claude_settings.h"
#include "krelo-service/sources/codex_toml.h"
#include "krelo-service/sources/config_state.h"
#include "krelo-service/sources/telemetry_env.h"
#include "service/sources/sources_fixture.h"

namespace krelo::service::testing {
namespace {

using protocol::SourceKind;

enum class Shape { Absolute, Relative, Chain };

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

    // A link at `at` to `file` (which is not created here), in the shape given;
    // a chain passes through a second link inside the dotfiles repository.
    void link(const fs::path& at, const fs::path& file, Shape shape) const {
        fs::create_directories(at.parent_path());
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
        }
    }

    // No temporary file was left in the folders a write touched.
    void expect_no_temporary_files() const {
        for (const auto& dir : {home(), home() / ".codex", home() / ".claude", dotfiles(), dotfiles() / "links"}) {
            for (const auto& name : names_in(dir)) EXPECT_EQ(name.find(".tmp."), std::string::npos) << dir / name;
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
};

std::vector<Writer> writers() {
    return {
        {"codex through the fence", "model = \"o3\"\n", [](const UserConfigFiles& t) { return t.codex_config(); },
         [](UserConfigFiles&) { return patch_codex_config_with_relay_base(kBase); },
         [](const std::string& text) { return codex_config_relay_port(text) == 43119 && text.ends_with("model = \"o3\"\n"); },
         "codex"},
        {"codex in place", "[otel]\nenvironment = \"dev\"\n", [](const UserConfigFiles& t) { return t.codex_config(); },
         [](UserConfigFiles&) { return patch_codex_config_with_relay_base(kBase); },
         [](const std::string& text) { return codex_config_relay_port(text) == 43119; }, "codex"},
        {"claude code settings", "{\"model\": \"opus\"}", [](const UserConfigFiles& t) { return t.claude_settings(); },
         [](UserConfigFiles&) { return patch_claude_code_settings_with_relay_base(config_machine().machine_id, kBase); },
         [](const std::string& text) {
             return claude_code_settings_relay_port(text) == 43119 && text.find("\"opus\"") != std::string::npos;
         },
         "claude_code"},
        {".zshrc", "alias ll='ls -l'\n", [](const UserConfigFiles& t) { return t.home() / ".zshrc"; },
         [](UserConfigFiles& t) { return t.apply_zshrc(); },
         [](const std::string& text) {
             return text.find(kZshrcSourcingLine) != std::string::npos && text.ends_with("alias ll='ls -l'\n");
         },
         "claude_code"},
    };
}

TEST_F(UserConfigFiles, EveryWriterWritesThroughTheLinkAndTheLinkStays) {
    for (Shape shape : {Shape::Absolute, Shape::Relative, Shape::Chain}) {
        for (const auto& w : writers()) {
            SCOPED_TRACE(std::string(w.name) + ", shape " + std::to_string(static_cast<int>(shape)));
            const fs::path at = w.link_at(*this);
            const fs::path file = dotfiles() / (std::string("kept-") + at.filename().string());
            write_bytes(file, w.before, 0640);
            link(at, file, shape);
            const fs::path link_value = fs::read_symlink(at);

            auto outcome = w.write(*this);
            ASSERT_TRUE(outcome) << outcome.error().debug();
            EXPECT_TRUE(outcome->changed);
            EXPECT_TRUE(outcome->backup_created);
            EXPECT_TRUE(fs::is_symlink(at));
            EXPECT_EQ(fs::read_symlink(at), link_value);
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
            fs::remove(at);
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
    ASSERT_TRUE(patch_claude_code_settings_with_relay_base(config_machine().machine_id, kBase));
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
            EXPECT_NE(message.find(at.string() + ": " + c.reason), std::string::npos) << message;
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
        EXPECT_NE(message.find(at.string() + ": " + file.string() + ": owned by another user (uid " +
                               std::to_string(other) + ")"),
                  std::string::npos)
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

}  // namespace
}  // namespace krelo::service::testing
