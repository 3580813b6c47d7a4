// Input the writers must refuse: a file that is not TOML or JSON, a
// directory, FIFO or link where a file belongs, a read-only file system and
// a full disk. Each gives its error, leaves the original byte-identical and
// leaves no temporary file behind.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <functional>

#include "krelo-service/sources/claude_settings.h"
#include "krelo-service/sources/codex_toml.h"
#include "krelo-service/sources/fence.h"
#include "service/sources/sources_fixture.h"

namespace krelo::service::testing {
namespace {

constexpr const char* kBase = "http://127.0.0.1:43119";
using Patch = std::function<std::expected<ConfigPatchOutcome, LocalApiError>()>;

Patch codex_patch() {
    return [] { return patch_codex_config_with_relay_base(kBase); };
}
Patch claude_patch() {
    return [] { return patch_claude_code_settings_with_relay_base("krm_x", kBase); };
}

// Runs `check` in a child process (whose limits and mounts are its own) and
// returns what it reported: empty when every expectation held.
std::string in_child(const std::function<std::string()>& check) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string report = check();
        if (::write(fds[1], report.data(), report.size()) < 0) ::_exit(2);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string report;
    char buffer[512];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) report += " (child not waited for)";
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) report += " (child ended abnormally)";
    return report;
}

class BadInput : public SourcesHome {
protected:
    struct Target {
        const char* name;
        fs::path path;
        Patch patch;
        LocalApiErrorKind kind;  // what an unreadable or unwritable file gives
    };
    std::vector<Target> targets() const {
        return {{"codex", codex_config(), codex_patch(), LocalApiErrorKind::LocalOperationFailed},
                {"claude", claude_settings(), claude_patch(), LocalApiErrorKind::StatePoisoned}};
    }
};

TEST_F(BadInput, FilesThatDoNotParseAreLeftAlone) {
    struct Case {
        fs::path path;
        Patch patch;
        std::string text;
        LocalApiErrorKind kind;
    };
    const std::vector<Case> cases = {
        {codex_config(), codex_patch(), "model = \"o3\nmore = 1\n", LocalApiErrorKind::LocalOperationFailed},
        {codex_config(), codex_patch(), "a = 1\na = 2\n", LocalApiErrorKind::LocalOperationFailed},
        {codex_config(), codex_patch(), "[otel]\nx = 1\n[otel]\n", LocalApiErrorKind::LocalOperationFailed},
        {claude_settings(), claude_patch(), "{\"env\": {\"A\": 1,}}", LocalApiErrorKind::StatePoisoned},
        {claude_settings(), claude_patch(), "{\"a\": \"\xff\"}", LocalApiErrorKind::StatePoisoned},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write_bytes(c.path, c.text);
        auto refused = c.patch();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), c.kind);
        EXPECT_EQ(read_bytes(c.path), c.text);
        EXPECT_EQ(count_in(c.path.parent_path()), 1u);
        EXPECT_FALSE(fs::exists(support() / "config-backups"));
    }
}

TEST_F(BadInput, DirectoryFifoOrLinkWhereAFileBelongsIsRefused) {
    for (const auto& t : targets()) {
        SCOPED_TRACE(t.name);
        // A directory.
        fs::create_directories(t.path / "inside");
        auto dir = t.patch();
        ASSERT_FALSE(dir);
        EXPECT_EQ(dir.error().kind(), t.kind);
        if (t.kind == LocalApiErrorKind::LocalOperationFailed) {
            EXPECT_EQ(dir.error().text(), "failed to update " + t.path.string() + ": Is a directory (os error 21)");
        }
        EXPECT_TRUE(fs::is_directory(t.path / "inside"));
        fs::remove_all(t.path);

        // A FIFO: refused at once, never waited on.
        ASSERT_EQ(::mkfifo(t.path.c_str(), 0600), 0);
        auto fifo = t.patch();
        ASSERT_FALSE(fifo);
        EXPECT_EQ(fifo.error().kind(), t.kind);
        EXPECT_TRUE(fs::is_fifo(fs::symlink_status(t.path)));
        fs::remove(t.path);

        // A link to a real file: neither the link nor its file changes.
        const fs::path real = root() / (std::string(t.name) + "-dotfile");
        write_bytes(real, "model = 1\n");
        fs::create_symlink(real, t.path);
        auto link = t.patch();
        ASSERT_FALSE(link);
        EXPECT_EQ(link.error().kind(), t.kind);
        EXPECT_TRUE(fs::is_symlink(t.path));
        EXPECT_EQ(read_bytes(real), "model = 1\n");
        EXPECT_EQ(count_in(t.path.parent_path()), 1u);
        fs::remove(t.path);
        EXPECT_FALSE(fs::exists(support() / "config-backups"));
    }
    // The fence writer refuses them alike.
    const fs::path zshrc = home() / ".zshrc";
    ASSERT_EQ(::mkfifo(zshrc.c_str(), 0600), 0);
    auto fifo = upsert_fence(zshrc, "x");
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error().display(), "failed to update " + zshrc.string() + ": not a regular file");
}

TEST_F(BadInput, FullDiskLeavesTheOriginalAndNoTemporaryFile) {
    const std::string codex_text = "model = \"o3\"\n[otel]\nenvironment = \"dev\"\n";
    // Large enough that the wrapper script fits under the limit and the
    // settings write is what fails.
    const std::string claude_text = "{\"model\":\"opus\",\"notes\":\"" + std::string(700, 'n') + "\"}";
    write_bytes(codex_config(), codex_text);
    write_bytes(claude_settings(), claude_text);
    struct Case {
        fs::path path;
        Patch patch;
        std::string text;
    };
    for (const auto& c : {Case{codex_config(), codex_patch(), codex_text}, Case{claude_settings(), claude_patch(), claude_text}}) {
        std::string report = in_child([&]() -> std::string {
            // Room for the backup copy, not for the new file.
            ::signal(SIGXFSZ, SIG_IGN);
            rlimit limit{c.text.size() + 8, c.text.size() + 8};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return "setrlimit failed";
            auto result = c.patch();
            if (result) return "the patch succeeded on a full disk";
            if (result.error().kind() != LocalApiErrorKind::StatePoisoned) return "unexpected error " + result.error().debug();
            return "";
        });
        EXPECT_EQ(report, "") << c.path;
        EXPECT_EQ(read_bytes(c.path), c.text);
        EXPECT_EQ(count_in(c.path.parent_path()), 1u) << c.path;
    }
    EXPECT_TRUE(fs::exists(wrapper()));  // settled before the settings write failed
    // The fence way on a full disk: its own error names the file.
    fs::remove(codex_config());
    std::string report = in_child([&]() -> std::string {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{16, 16};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto result = patch_codex_config_with_relay_base(kBase);
        if (result) return "the patch succeeded on a full disk";
        if (result.error().text() != "failed to update " + codex_config().string() + ": File too large (os error 27)")
            return "unexpected error " + result.error().debug();
        return "";
    });
    EXPECT_EQ(report, "");
    EXPECT_EQ(names_in(codex_config().parent_path()), std::set<std::string>{});
}

TEST_F(BadInput, ReadOnlyFileSystemLeavesTheOriginal) {
    write_bytes(codex_config(), "model = \"o3\"\n");
    write_bytes(claude_settings(), "{}");
    for (const auto& t : targets()) {
        const fs::path dir = t.path.parent_path();
        std::string report = in_child([&]() -> std::string {
            // A private mount namespace with the agent's directory bound read-only.
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
                return "skip";
            auto result = t.patch();
            if (result) return "the patch succeeded on a read-only file system";
            if (t.kind == LocalApiErrorKind::LocalOperationFailed &&
                result.error().text() != "failed to update " + t.path.string() + ": Read-only file system (os error 30)")
                return "unexpected error " + result.error().debug();
            return "";
        });
        if (report == "skip") GTEST_SKIP() << "no private mount namespace here";
        EXPECT_EQ(report, "") << t.name;
        EXPECT_EQ(count_in(dir), 1u);
    }
    EXPECT_EQ(read_bytes(codex_config()), "model = \"o3\"\n");
    EXPECT_EQ(read_bytes(claude_settings()), "{}");
}

}  // namespace
}  // namespace krelo::service::testing
