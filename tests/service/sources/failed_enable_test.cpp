// An enable of telemetry control that fails part-way leaves every file it
// touched as it was: a file it made is gone, a file it changed has its old
// bytes and mode back, and the backups it took are gone with them. The key is
// deleted after a failed configuration write and kept after a failed marker.
// A disable that fails leaves every file and the key as they were.
#include <map>

#include <gmock/gmock.h>

#include "krelo-core/atomic_file.h"
#include "krelo-service/sources/keychain.h"
#include "krelo-service/sources/telemetry_control.h"
#include "krelo-service/sources/telemetry_env.h"
#include "service/sources/install_fixture.h"
#include "support/base64url_encode.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace krelo::service::testing {
namespace {

using protocol::SourceKind;
using protocol::TelemetryControlAction;

// The fake clock below is pinned to this second and the control token expires 300 seconds after
// it, so the real date never decides whether the token is still valid.
constexpr std::int64_t kNow = 1767225600;  // 2026-01-01T00:00:00Z

// The temporary file beside one chosen file fails its fsync as a full disk
// would; every other write goes through.
std::string& failing_file_name() {
    // A static because the fsync hook is a plain function pointer and can capture nothing. While
    // the name is empty, no write is made to fail.
    static std::string name;
    return name;
}
// The hook receives only a descriptor, so it asks `/proc/self/fd` which file that is. This ties
// the test to Linux.
int full_disk_for_one_file(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    char path[4096];
    const ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
    // `readlink` writes no terminating zero, so the view takes its length from the result. If the
    // link cannot be read the view is empty, matches nothing, and the call falls through to the
    // real fsync.
    const std::string_view target(path, n > 0 ? static_cast<std::size_t>(n) : 0);
    // The match is on the temporary name, not the final one: `config.toml` is looked for as
    // `/.config.toml.krelo-tmp-`, and `.zshrc`, with its own dot, as `/..zshrc.krelo-tmp-`.
    if (!failing_file_name().empty() && target.find("/." + failing_file_name() + ".krelo-tmp-") != std::string_view::npos) {
        // ENOSPC is 28 on Linux, which is the "os error 28" the first test expects to find in the
        // error text.
        errno = ENOSPC;
        return -1;
    }
    return ::fsync(fd);
}

class FailedEnable : public InstallHome {
protected:
    FailedEnable() {
        env.set("KRELO_API_BASE_URL", backend.base_url());
        env.set("KRELO_TELEMETRY_KEY_STORE_DIR", keys().string());
        backend.route("POST", "/api/v1/apps/control-token/validate", FakeReply::json(R"({"organization_id":"org_1"})"));
        backend.route("POST", "/v1/metrics", FakeReply::json("{}"));
        install_agents({"codex", "claude"});
        previous_fsync_ = core::set_fsync_for_testing(full_disk_for_one_file);
    }
    // The hook and the name are process-wide, so both are put back here; this also covers a test
    // that an ASSERT ended early.
    ~FailedEnable() override {
        core::set_fsync_for_testing(previous_fsync_);
        failing_file_name().clear();
    }

    fs::path keys() const { return root() / "keys"; }
    // The store keeps one folder per source and one file per key id, for example
    // `krelo-telemetry-key-claude_code/k1`. The `k1` has to agree with the key id set in
    // `command`.
    fs::path key_file(SourceKind source) const {
        return keys() / ("krelo-telemetry-key-" + std::string(protocol::wire_name(source))) / "k1";
    }
    fs::path env_file() const { return home() / ".krelo" / "claude-telemetry.env"; }
    fs::path zshrc() const { return home() / ".zshrc"; }

    // The middle part of the token is built from the same source and action as the command, so the
    // two agree whichever pair a test asks for.
    static protocol::command::TelemetryControl command(TelemetryControlAction action, SourceKind source) {
        protocol::command::TelemetryControl c;
        c.action = action;
        c.source = source;
        c.control_token = "eyJhbGciOiJub25lIn0." +
                          krelo::testing::base64url_unpadded(R"({"type":"apps_control","source":")" +
                                                             std::string(protocol::wire_name(source)) +
                                                             R"(","action":")" + std::string(protocol::wire_name(action)) +
                                                             R"(","exp":)" + std::to_string(kNow + 300) + "}") +
                          ".sig";
        c.key_id = "k1";
        return c;
    }
    // The endpoint is a parameter because it selects the failure: the backend's address lets the
    // marker through, while "/" makes the marker fail once the key and the configuration are
    // written.
    std::expected<protocol::ControlResult, LocalApiError> enable(SourceKind source, std::string endpoint) {
        protocol::command::TelemetryControl c = command(TelemetryControlAction::EnableTelemetry, source);
        c.organization_id = "org_1";
        c.otlp_endpoint = std::move(endpoint);
        c.ingest_key = "ingest-secret";
        return run_telemetry_control(daemon, c, {std::chrono::milliseconds(500), std::chrono::milliseconds(200)});
    }
    std::expected<protocol::ControlResult, LocalApiError> disable(SourceKind source) {
        return run_telemetry_control(daemon, command(TelemetryControlAction::DisableTelemetry, source));
    }

    // Every file an enable may touch, and the backups, as they stand.
    struct Files {
        // An absent file is stored as nullopt, so a file left behind empty still differs from one
        // that was never there. The mode is part of the value, so restoring the bytes alone is not
        // enough.
        std::map<fs::path, std::optional<std::pair<std::string, mode_t>>> agent;
        std::map<fs::path, std::string> backups;
        friend bool operator==(const Files&, const Files&) = default;
    };
    // The three agent paths are always present as keys, while the backups list just what exists. A
    // backup added, lost or rewritten therefore makes two snapshots unequal.
    Files files() const {
        Files out;
        for (const auto& p : {codex_config(), env_file(), zshrc()})
            out.agent[p] = fs::exists(p) ? std::optional(std::pair{read_bytes(p), mode_of(p)}) : std::nullopt;
        for (const char* source : {"codex", "claude_code"})
            for (const auto& name : names_in(backups(source))) out.backups[backups(source) / name] = read_bytes(backups(source) / name);
        return out;
    }

    // The clock counts in nanoseconds; 1767225600 times 10^9 is about 1.8 * 10^18, which still
    // fits a signed 64-bit integer.
    core::ScopedClock clock{[] { return kNow * 1'000'000'000; }};
    core::FsyncFunction previous_fsync_ = nullptr;
};

// Readable text for a failed comparison. Modes print in decimal, so 0640 appears as 416 and 0644
// as 420.
std::string describe(const std::map<fs::path, std::optional<std::pair<std::string, mode_t>>>& agent) {
    std::string out;
    for (const auto& [path, file] : agent)
        out += path.filename().string() + ": " + (file ? file->first + " (" + std::to_string(file->second) + ")" : "none") + "\n";
    return out;
}

TEST_F(FailedEnable, LeavesEveryFileAsItWasAndKeepsTheKeyOnlyAfterTheMarker) {
    struct Start {
        const char* name;
        // A function rather than ready-made files, because the home folder is wiped after each
        // failure point and the start has to be built again.
        std::function<void()> make;
    };
    const std::vector<Start> starts = {
        {"no files", [] {}},
        // The user's own files, one of them holding an older block of ours.
        {"the user's files", [this] {
             // The three files get three different modes, so one put back with a common default
             // mode would show up in the comparison.
             write_bytes(codex_config(), "model = \"o3\"\n", 0640);
             write_bytes(zshrc(), "alias ll='ls -l'\n", 0600);
             write_bytes(env_file(), "# krelo:start\nexport OLD='1'\n# krelo:end\nexport MINE='2'\n", 0644);
         }},
    };
    struct Point {
        const char* name;
        SourceKind source;
        std::string failing_file;  // the file whose write hits a full disk; none: the marker fails
        // True for the marker rows alone: by then the configuration is in place and the key stays,
        // whereas a failed configuration write takes the key with it.
        bool key_kept;
    };
    const std::vector<Point> points = {
        {"the environment file", SourceKind::ClaudeCode, "claude-telemetry.env", false},
        {".zshrc", SourceKind::ClaudeCode, ".zshrc", false},
        {"the Codex write", SourceKind::Codex, "config.toml", false},
        {"the marker to Claude Code's endpoint", SourceKind::ClaudeCode, "", true},
        {"the marker to Codex's endpoint", SourceKind::Codex, "", true},
    };
    for (const auto& start : starts) {
        for (const auto& point : points) {
            SCOPED_TRACE(std::string(start.name) + ", failing at " + point.name);
            start.make();
            // Earlier history in the backups stays as it was too.
            write_bytes(backups("claude_code") / "claude_code_config_1000.backup", "an older .zshrc");
            // Taken after the start files and the older backup are written, so both count as state
            // the failed enable must preserve.
            const Files before = files();
            // Armed for the enable alone and cleared before the assertions, so an early exit does
            // not leave the failure switched on.
            failing_file_name() = point.failing_file;
            auto r = enable(point.source, point.failing_file.empty() ? "/" : backend.base_url());
            failing_file_name().clear();
            ASSERT_FALSE(r);
            if (point.failing_file.empty()) {
                EXPECT_EQ(r.error().text(), "otlp_endpoint cannot be empty");
            } else {
                EXPECT_THAT(r.error().to_string(), HasSubstr("No space left on device (os error 28)"))
                    << r.error().to_string();
            }
            const Files after = files();
            EXPECT_EQ(after.agent, before.agent) << "before:\n" << describe(before.agent) << "after:\n" << describe(after.agent);
            EXPECT_EQ(after.backups, before.backups);
            EXPECT_EQ(fs::exists(key_file(point.source)), point.key_kept);
            // A failed write must also remove its temporary file, which the snapshots would miss
            // because they look at fixed paths and the backup folders.
            for (const auto& dir : {home(), home() / ".codex", home() / ".krelo"})
                for (const auto& name : names_in(dir)) EXPECT_THAT(name, Not(HasSubstr("krelo-tmp"))) << name;
            // Each combination starts from nothing; otherwise files, backups or a kept key from
            // one failure point would decide the result of the next.
            fs::remove_all(home());
            fs::create_directories(home());
            fs::remove_all(support());
            fs::remove_all(keys());
        }
    }
}

// Claude Code enabled, then a disable that cannot finish: what it removed
// from one file goes back when the next cannot be written, or when the key
// cannot be removed, so the environment file, `.zshrc` (kept in a dotfiles
// folder behind a link where that folder is the one made unwritable) and the
// key stay as they were.
TEST_F(FailedEnable, DisableThatFailsLeavesEveryFileAndTheKeyAsTheyWere) {
    const fs::path dotfiles = home() / "dotfiles";
    using Around = std::function<std::string(const std::function<std::string()>&)>;
    // `way` and `folder` are captured by value because the returned function is stored in a row
    // and called after the loop variable it came from is gone.
    auto in_folder = [](UnwritableFolder way, fs::path folder) -> Around {
        return [way, folder](const std::function<std::string()>& check) { return way.run(folder, check); };
    };
    const Around directly = [](const std::function<std::string()>& check) { return check(); };
    struct Row {
        std::string name;
        bool zshrc_in_dotfiles;
        // Runs between the enable and the snapshot, so damage done here belongs to the state the
        // disable must leave alone. The Latin-1 row needs this: 0xE9 followed by `=` is not valid
        // UTF-8, and it is added once the enable has finished with the file.
        std::function<void()> after_enable;
        Around around;
        std::string reason;
    };
    std::vector<Row> rows = {
        {".zshrc with a Latin-1 byte", false,
         [this] { write_bytes(zshrc(), read_bytes(zshrc()) + "alias caf\xe9='cd ~/caf\xe9'\n"); }, directly,
         "failed to update " + zshrc().string() + ": stream did not contain valid UTF-8"},
        {"the key store unwritable", false, [] {},
         in_folder(read_only_folder(), keys() / "krelo-telemetry-key-claude_code"), "telemetry key removal failed"},
    };
    // Two ways of blocking writes for each of two folders add four rows to the two above. In the
    // linked case the expected text names both the link and the file behind it.
    for (const UnwritableFolder& way : {read_only_mount(), read_only_folder()}) {
        rows.push_back({std::string(".zshrc's folder, ") + way.name, true, [] {}, in_folder(way, dotfiles),
                        "failed to update " + zshrc().string() + ": " + (dotfiles / ".zshrc").string() + ": " +
                            way.reason});
        rows.push_back({std::string("the environment file's folder, ") + way.name, false, [] {},
                        in_folder(way, env_file().parent_path()),
                        "failed to update " + env_file().string() + ": " + way.reason});
    }
    std::vector<std::string> skipped;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.zshrc_in_dotfiles) {
            write_bytes(dotfiles / ".zshrc", "alias ll='ls -l'\n", 0644);
            // The link exists before the enable, so both the enable and the disable have to work
            // through it instead of replacing it with a regular file.
            fs::create_symlink(dotfiles / ".zshrc", zshrc());
        } else {
            write_bytes(zshrc(), "alias ll='ls -l'\n", 0644);
        }
        auto enabled = enable(SourceKind::ClaudeCode, backend.base_url());
        ASSERT_TRUE(enabled) << enabled.error().debug();
        // Proves the enable really changed `.zshrc`; without that the disable would have nothing
        // to take out and the rollback would go untested.
        ASSERT_THAT(read_bytes(zshrc()), ::testing::HasSubstr(std::string(kZshrcSourcingLine)));
        row.after_enable();
        const Files before = files();

        // The outcome comes back as a string: empty when the disable failed for the expected
        // reason, otherwise what went wrong, or "skip" when the folder could not be made
        // unwritable this way.
        const std::string report = row.around([&]() -> std::string {
            auto r = disable(SourceKind::ClaudeCode);
            if (r) return "the disable succeeded";
            if (r.error().to_string().find(row.reason) == std::string::npos) return "failed with " + r.error().to_string();
            return "";
        });
        if (report == "skip") {
            skipped.push_back(row.name);
        } else {
            EXPECT_EQ(report, "");
            // Read after `around` has returned, so the comparison sees what remains once the
            // wrapped disable is over.
            const Files after = files();
            EXPECT_EQ(after.agent, before.agent) << "before:\n" << describe(before.agent) << "after:\n" << describe(after.agent);
            EXPECT_EQ(after.backups, before.backups);
            EXPECT_TRUE(fs::exists(key_file(SourceKind::ClaudeCode)));
            // Equal bytes would not reveal a link turned into a regular file, so the kind of file
            // is checked separately.
            EXPECT_EQ(fs::is_symlink(zshrc()), row.zshrc_in_dotfiles);
            for (const auto& dir : {home(), home() / ".krelo", dotfiles})
                for (const auto& name : names_in(dir)) EXPECT_THAT(name, ::testing::Not(::testing::HasSubstr("krelo-tmp")));
        }
        fs::remove_all(home());
        fs::create_directories(home());
        fs::remove_all(support());
        fs::remove_all(keys());
    }
    // Skipping waits until every row has run, so the rows that need no mount are still checked.
    // The message names just the first row skipped.
    if (!skipped.empty()) GTEST_SKIP() << "no private mount namespace here for " << skipped.front();
}

}  // namespace
}  // namespace krelo::service::testing
