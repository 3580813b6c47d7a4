// What the user set on an agent's file besides its bytes and mode: the
// group it is shared through, extended attributes and the ACL. Every writer
// replaces the file with a new one, which keeps all three; a group this user
// may not give a file is refused before anything is written.
#include <grp.h>

#include <gmock/gmock.h>

#include "krelo-service/sources/claude_settings.h"
#include "krelo-service/sources/codex_toml.h"
#include "krelo-service/sources/telemetry_env.h"
#include "service/sources/sources_fixture.h"
#include "support/group_records.h"
#include "support/posix_acl.h"

using ::testing::HasSubstr;

namespace krelo::service::testing {
namespace {

using protocol::SourceKind;

using krelo::testing::file_attribute;
using krelo::testing::posix_acl_bytes;
using krelo::testing::posix_acl_entry;
using krelo::testing::set_file_attribute;

gid_t group_of(const fs::path& file) {
    struct stat st{};
    ::lstat(file.c_str(), &st);
    return st.st_gid;
}

class KeptFileAttributes : public SourcesHome {
protected:
    fs::path env_file() const { return home() / ".krelo" / "claude-telemetry.env"; }
    fs::path zshrc() const { return home() / ".zshrc"; }

    LocalDaemon daemon{config_machine(), "token", "2026-01-01T00:00:00Z"};
};

using Write = std::function<std::expected<ConfigPatchOutcome, LocalApiError>()>;

struct Writer {
    const char* name;
    fs::path file;
    std::string before;
    mode_t mode;
    Write write;
    std::function<bool(const std::string&)> written;  // the text shows the write's effect
    bool keeps_mode;                                  // else the writer sets its own (owner only)
};

std::vector<Writer> writers(const fs::path& home, LocalDaemon& daemon) {
    const fs::path codex = home / ".codex" / "config.toml";
    const std::string codex_block = "# krelo:start\n" + render_codex_relay_toml_block_for_base(kBase) + "\n# krelo:end\n";
    const auto relays = [](const std::string& text) { return text.find("/v1/logs") != std::string::npos; };
    const auto zshrc_line = [](const std::string& text) { return text.find(kZshrcSourcingLine) != std::string::npos; };
    return {
        {"the Codex fix", codex, "model = \"o3\"\n", 0640, [] { return patch_codex_config_with_relay_base(kBase); },
         relays, true},
        {"the Codex enable", codex, "model = \"o3\"\n", 0640,
         [&daemon] { return apply_telemetry_config(daemon, SourceKind::Codex); }, relays, true},
        {"the Codex disable", codex, codex_block + "model = \"o3\"\n", 0640,
         [&daemon] { return remove_telemetry_config(daemon, SourceKind::Codex); },
         [](const std::string& text) { return text == "model = \"o3\"\n"; }, true},
        {"the settings.json repair", home / ".claude" / "settings.json", "{\"model\": \"opus\"}", 0640,
         [] { return patch_claude_code_settings_with_relay_base(kMachine, kBase); }, relays, true},
        {"the .zshrc fence", home / ".zshrc", "alias ll='ls -l'\n", 0640,
         [&daemon] { return apply_telemetry_config(daemon, SourceKind::ClaudeCode); }, zshrc_line, true},
        {"the environment file", home / ".krelo" / "claude-telemetry.env", "export MINE='1'\n", 0600,
         [&daemon] { return apply_telemetry_config(daemon, SourceKind::ClaudeCode); }, relays, false},
    };
}

TEST_F(KeptFileAttributes, EveryWriterKeepsTheGroupTheAttributesAndTheAcl) {
    const gid_t other_group = krelo::testing::group_with_another_member().value_or(65534);
    ASSERT_NE(other_group, ::getegid());
    const uid_t reader = ::geteuid() == 65534 ? 65533 : 65534;
    struct Kept {
        const char* name;
        std::function<bool(const fs::path&, mode_t)> set;  // false: not possible here
        std::function<std::string(const fs::path&, const Writer&)> check;  // empty when it is still there
    };
    const std::vector<Kept> kept = {
        {"another group", [&](const fs::path& f, mode_t) { return ::chown(f.c_str(), ::geteuid(), other_group) == 0; },
         [&](const fs::path& f, const Writer&) {
             return group_of(f) == other_group ? "" : "the group became " + std::to_string(group_of(f));
         }},
        {"a user attribute", [](const fs::path& f, mode_t) { return set_file_attribute(f, "user.mine", "keep-me"); },
         [](const fs::path& f, const Writer&) {
             return file_attribute(f, "user.mine") == "keep-me" ? "" : std::string("user.mine is gone");
         }},
        {"an ACL entry",
         [&](const fs::path& f, mode_t mode) {
             return set_file_attribute(f, "system.posix_acl_access", posix_acl_bytes(mode, reader, 4));
         },
         [&](const fs::path& f, const Writer& w) -> std::string {
             auto acl = file_attribute(f, "system.posix_acl_access");
             if (!acl || posix_acl_entry(*acl, krelo::testing::kAclUser, reader) != 4u) return "the ACL entry is gone";
             // Where the writer keeps the mode, the ACL is exactly as it was.
             if (w.keeps_mode && *acl != posix_acl_bytes(w.mode, reader, 4)) return "the ACL changed";
             // Where it sets its own, that mode holds: the mask lets no one else in.
             if (!w.keeps_mode && posix_acl_entry(*acl, krelo::testing::kAclMask) != 0u)
                 return "the ACL lets others in past the writer's mode";
             return "";
         }},
    };
    for (const auto& k : kept) {
        for (const auto& w : writers(home(), daemon)) {
            SCOPED_TRACE(std::string(k.name) + ", " + w.name);
            write_bytes(w.file, w.before, w.mode);
            if (!k.set(w.file, w.mode)) GTEST_SKIP() << k.name << " cannot be set on this filesystem";
            const mode_t mode = mode_of(w.file);

            auto outcome = w.write();
            ASSERT_TRUE(outcome) << outcome.error().debug();
            EXPECT_TRUE(outcome->changed);
            EXPECT_TRUE(w.written(read_bytes(w.file))) << read_bytes(w.file);
            EXPECT_EQ(k.check(w.file, w), "");
            EXPECT_EQ(mode_of(w.file), w.keeps_mode ? mode : 0600u);
            fs::remove_all(home());
            fs::create_directories(home());
            fs::remove_all(support());
        }
    }
}

// A file of the user's in a group the user is not in (root gave it that
// group): a new file could not have it, so the file is refused, unchanged,
// before anything is written. Run as another account, in a child that drops
// to it, with a home of its own.
TEST_F(KeptFileAttributes, AGroupTheUserMayNotGiveIsRefusedAndTheFileKept) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another account's in a group it is not in";
    constexpr uid_t kNobody = 65534;
    constexpr gid_t kForeignGroup = 0;  // root's group, which the account is not in
    std::string t = (fs::temp_directory_path() / "krelo-nobody-XXXXXX").string();
    const fs::path root = ::mkdtemp(t.data());
    const fs::path home = root / "home";
    const fs::path support = root / "support";
    LocalDaemon other_daemon{config_machine(), "token", "2026-01-01T00:00:00Z"};
    for (const auto& w : writers(home, other_daemon)) {
        SCOPED_TRACE(w.name);
        const fs::path file = w.file;
        write_bytes(file, w.before, w.mode);
        // Everything the account's own: its home, the file's folder and the file.
        for (fs::path p = file; p != root.parent_path(); p = p.parent_path())
            ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0) << p;
        ::chmod(root.c_str(), 0700);
        ASSERT_EQ(::chown(file.c_str(), kNobody, kForeignGroup), 0);
        struct stat before{};
        ASSERT_EQ(::lstat(file.c_str(), &before), 0);

        const std::string report = in_child([&]() -> std::string {
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
                return "could not drop to the other account";
            ::setenv("HOME", home.c_str(), 1);
            ::setenv("KRELO_LOCAL_PLATFORM_SUPPORT_DIR", support.c_str(), 1);
            auto refused = w.write();
            if (refused) return "written";
            const std::string message = map_local_api_error(refused.error()).message;
            const std::string reason = "its group (gid 0) is not one of this user's groups";
            if (message.find(file.string() + ": " + reason) == std::string::npos) return "unexpected message " + message;
            return "";
        });
        EXPECT_EQ(report, "");
        struct stat after{};
        ASSERT_EQ(::lstat(file.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_gid, kForeignGroup);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(read_bytes(file), w.before);
        EXPECT_EQ(names_in(file.parent_path()), std::set<std::string>{file.filename().string()});
        EXPECT_FALSE(fs::exists(support / "config-backups"));
        fs::remove_all(home);
        fs::remove_all(support);
    }
    fs::remove_all(root);
}

}  // namespace
}  // namespace krelo::service::testing
