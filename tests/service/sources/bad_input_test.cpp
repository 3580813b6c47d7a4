// Input the writers must refuse: a file that is not TOML or JSON, a
// directory, FIFO or link where a file belongs, a read-only file system and
// a full disk. Each gives its error, leaves the original byte-identical and
// leaves no temporary file behind.
#include <signal.h>
#include <sys/resource.h>

#include <functional>

#include "krelo-service/sources/claude_settings.h"
#include "krelo-service/sources/codex_toml.h"
#include "krelo-service/sources/fence.h"
#include "service/sources/sources_fixture.h"

namespace krelo::service::testing {
namespace {

using Patch = std::function<std::expected<ConfigPatchOutcome, LocalApiError>()>;

// Wraps the Codex patch in a call without arguments, the shape the tables below store, so that one
// loop can drive both writers. The result type is the same for both, which is what lets a single
// `Patch` hold either.
Patch codex_patch() {
    return [] { return patch_codex_config_with_relay_base(kBase); };
}
Patch claude_patch() {
    return [] { return patch_claude_code_settings_with_relay_base("krm_x", kBase); };
}

class BadInput : public SourcesHome {
protected:
    struct Target {
        const char* name;
        fs::path path;
        Patch patch;
        LocalApiErrorKind kind;  // what an unreadable or unwritable file gives
    };
    // Pairs each writer with the error kind it gives for the same fault: Codex answers
    // LocalOperationFailed and Claude StatePoisoned. The paths come from the fixture, so the list
    // is built per test and cannot be a constant.
    std::vector<Target> targets() const {
        return {{"codex", codex_config(), codex_patch(), LocalApiErrorKind::LocalOperationFailed},
                {"claude", claude_settings(), claude_patch(), LocalApiErrorKind::StatePoisoned}};
    }
    // Shared body of the last two tests. `way` decides how the folder becomes unwritable and
    // supplies the reason text that must end the answered message.
    void unwritable_folder_leaves_the_original(const UnwritableFolder& way);
};

TEST_F(BadInput, FilesThatDoNotParseAreLeftAloneAndTheErrorSaysWhy) {
    struct Case {
        fs::path path;
        Patch patch;
        std::string text;
        LocalApiErrorKind kind;
        std::string message_start;  // of the answered message
    };
    const std::string settings = claude_settings().string();
    // The Codex rows break TOML with an unclosed string, a key set twice and a table header given
    // twice. The Claude rows break JSON with a trailing comma, an empty file and a byte that is
    // not UTF-8; that last one fails while reading, so its message differs from the parse
    // failures.
    const std::vector<Case> cases = {
        {codex_config(), codex_patch(), "model = \"o3\nmore = 1\n", LocalApiErrorKind::LocalOperationFailed,
         "local operation failed: proposed config for " + codex_config().string() + " is invalid: "},
        {codex_config(), codex_patch(), "a = 1\na = 2\n", LocalApiErrorKind::LocalOperationFailed, "local operation failed: "},
        {codex_config(), codex_patch(), "[otel]\nx = 1\n[otel]\n", LocalApiErrorKind::LocalOperationFailed,
         "local operation failed: "},
        {claude_settings(), claude_patch(), "{\"env\": {\"A\": 1,}}", LocalApiErrorKind::StatePoisoned,
         settings + " is not valid JSON: "},
        {claude_settings(), claude_patch(), "", LocalApiErrorKind::StatePoisoned, settings + " is not valid JSON: "},
        {claude_settings(), claude_patch(), "{\"a\": \"\xff\"}", LocalApiErrorKind::StatePoisoned,
         "failed to read " + settings + ": stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write_bytes(c.path, c.text);
        auto refused = c.patch();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), c.kind);
        const protocol::CliError answered = map_local_api_error(refused.error());
        EXPECT_EQ(answered.code, protocol::CliErrorCode::Internal);
        EXPECT_TRUE(answered.message.starts_with(c.message_start)) << answered.message;
        EXPECT_FALSE(answered.retryable) << "the same file fails the same way again";
        EXPECT_EQ(read_bytes(c.path), c.text);
        // The one entry is the settings file itself; a temporary file left behind would make it
        // two.
        EXPECT_EQ(count_in(c.path.parent_path()), 1u);
        // Nothing clears the backup folder between rows, so a backup taken for any earlier row
        // would show up here too.
        EXPECT_FALSE(fs::exists(support() / "config-backups"));
    }
}

TEST_F(BadInput, DirectoryOrFifoWhereAFileBelongsIsRefused) {
    for (const auto& t : targets()) {
        SCOPED_TRACE(t.name);
        // The wording follows the writer: Codex speaks of the update that failed, Claude of the
        // read. The rest of the message is the same for both.
        const std::string failed = t.kind == LocalApiErrorKind::LocalOperationFailed ? "failed to update " : "failed to read ";
        // A directory.
        fs::create_directories(t.path / "inside");
        auto dir = t.patch();
        ASSERT_FALSE(dir);
        EXPECT_EQ(dir.error().kind(), t.kind);
        EXPECT_EQ(dir.error().text(), failed + t.path.string() + ": Is a directory (os error 21)");
        // The inner directory proves that the path was neither emptied nor replaced.
        EXPECT_TRUE(fs::is_directory(t.path / "inside"));
        // The path must be free before mkfifo can use it, and the directory is not empty, so a
        // plain remove would fail.
        fs::remove_all(t.path);

        // A FIFO: refused at once, never waited on.
        ASSERT_EQ(::mkfifo(t.path.c_str(), 0600), 0);
        // A plain blocking open for reading waits for a writer, and this FIFO has none. A patch
        // that opened it that way would hang the test instead of failing it.
        auto fifo = t.patch();
        ASSERT_FALSE(fifo);
        EXPECT_EQ(fifo.error().kind(), t.kind);
        EXPECT_EQ(fifo.error().text(), failed + t.path.string() + ": not a regular file");
        EXPECT_TRUE(fs::is_fifo(fs::symlink_status(t.path)));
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
    // The `[otel]` table sends the Codex patch down its in-place way, which is why both rows
    // expect StatePoisoned. The fence way gets its own check at the end.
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
        // The size limit and the ignored signal hold for a whole process, so they are set in the
        // child and do not reach later tests. The lambda tells its result as a string, empty for
        // success.
        std::string report = in_child([&]() -> std::string {
            // Room for the backup copy, not for the new file.
            ::signal(SIGXFSZ, SIG_IGN);
            // The Codex text is 40 bytes, so its limit is 48: an exact copy fits, the text with
            // the relay block added does not. The Claude text is 727 bytes and gets 735. With
            // SIGXFSZ ignored, a write beyond the limit fails with an error instead of ending the
            // process.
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
        // No file exists now, so no backup needs room, and the new file is the fenced block alone.
        // Sixteen bytes hold its 14-byte start marker line and hardly more, so the write must
        // fail.
        rlimit limit{16, 16};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto result = patch_codex_config_with_relay_base(kBase);
        if (result) return "the patch succeeded on a full disk";
        if (result.error().text() != "failed to update " + codex_config().string() + ": File too large (os error 27)")
            return "unexpected error " + result.error().debug();
        return "";
    });
    EXPECT_EQ(report, "");
    // The file did not exist before, so the folder must end up empty: no half-written config and
    // no temporary file.
    EXPECT_EQ(names_in(codex_config().parent_path()), std::set<std::string>{});
}

// The unwritable folder holds the file; backups and the wrapper script go
// elsewhere and may be written.
void BadInput::unwritable_folder_leaves_the_original(const UnwritableFolder& way) {
    struct Case {
        const char* name;
        fs::path path;
        std::string text;
        Patch patch;
        LocalApiErrorKind kind;
    };
    // The first two rows differ in whether the text has an `otel` table. That picks the fence way
    // or the in-place way, and the two report the same failed write under different kinds.
    const std::vector<Case> cases = {
        {"codex, fence way", codex_config(), "model = \"o3\"\n", codex_patch(), LocalApiErrorKind::LocalOperationFailed},
        {"codex, in place", codex_config(), "[otel]\nenvironment = \"dev\"\n", codex_patch(), LocalApiErrorKind::StatePoisoned},
        {"claude", claude_settings(), "{}", claude_patch(), LocalApiErrorKind::StatePoisoned},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(c.path, c.text);
        const fs::path dir = c.path.parent_path();
        std::string report = way.run(dir, [&]() -> std::string {
            auto result = c.patch();
            if (result) return "the patch succeeded in an unwritable folder";
            if (result.error().kind() != c.kind) return "unexpected error " + result.error().debug();
            const protocol::CliError answered = map_local_api_error(result.error());
            // Only the end is compared, because a LocalOperationFailed message is answered with
            // "local operation failed: " in front and a StatePoisoned one is not.
            const std::string expected = "failed to update " + c.path.string() + ": " + way.reason;
            if (!answered.message.ends_with(expected)) return "unexpected message " + answered.message;
            if (answered.retryable) return "answered as retryable";
            return "";
        });
        // The skip returns from this helper only. That is enough as long as the tests calling it
        // do nothing afterwards.
        if (report == "skip") GTEST_SKIP() << "no private mount namespace here";
        EXPECT_EQ(report, "");
        EXPECT_EQ(count_in(dir), 1u);
        EXPECT_EQ(read_bytes(c.path), c.text);
    }
}

TEST_F(BadInput, ReadOnlyFileSystemLeavesTheOriginalAndTheErrorNamesTheFile) {
    unwritable_folder_leaves_the_original(read_only_mount());
}

// Needs no mount privilege, so it runs on every machine, as root or not.
TEST_F(BadInput, ReadOnlyFolderLeavesTheOriginalAndTheErrorNamesTheFile) {
    unwritable_folder_leaves_the_original(read_only_folder());
}

}  // namespace
}  // namespace krelo::service::testing
