// `~/.krelo`, from which the user's shell sources the environment file, as
// an earlier install or another account may have left it: the user's folder
// at 0775, 0777 or 0700, or another user's; the file in it the user's at
// 0600, another account's, or the user's at 0666. Each row through the
// daemon's own entry points: its start, an enable, a repair and verify.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "krelo-core/account_store.h"
#include "krelo-core/clock.h"
#include "krelo-core/token_store.h"
#include "krelo-service/control/request_handler.h"
#include "krelo-service/sources/claude_settings.h"
#include "krelo-service/sources/config_state.h"
#include "krelo-service/sources/telemetry_control.h"
#include "krelo-service/sources/telemetry_env.h"
#include "protocol/json/reader.h"
#include "protocol/json/writer.h"
#include "service/sources/install_fixture.h"
#include "support/base64url_encode.h"
#include "support/daemon_process.h"
#include "support/posix_acl.h"

using ::testing::HasSubstr;

namespace krelo::service::testing {
namespace {

namespace json = protocol::json;
using protocol::SourceKind;

// A uid that is never the one the tests run as: 65534 for most accounts, root included, and 65533
// when the run itself is 65534. The ownership rows need this, since a file given to the running
// account would not count as another user's.
const uid_t kOtherAccount = ::geteuid() == 65534 ? 65533 : 65534;
const std::string kOtherAccountUid = std::to_string(kOtherAccount);

// One state of the folder with what verify should say of it. An empty `drift` means no exposure is
// to be reported. `another_users` changes the owner only, so `mode` still applies to a folder that
// was given away.
struct EnvFolderRow {
    const char* name;
    mode_t mode;
    bool another_users;
    std::optional<std::string> drift;  // what verify observes
    // The permissions an ACL entry gives another account, if any.
    std::optional<unsigned> acl_for_another = std::nullopt;
};
// The same for the file. The enable and repair tests read `drift` a second time, as the mark of a
// file whose old content may not be carried over, so a row's drift decides both what is reported
// and what survives.
struct EnvFileRow {
    const char* name;
    mode_t mode;
    bool another_users;
    std::optional<std::string> drift;
    std::optional<unsigned> acl_for_another = std::nullopt;
};

// Crossed with every file row below, so 5 folders by 4 files give 20 cases per test. The ACL row
// has the mode of the plain 0700 row and differs by its entry alone, where 7 is rwx.
const std::vector<EnvFolderRow> kEnvFolders = {
    {"the user's ~/.krelo at 0775", 0775, false, "writable_by_others"},
    {"the user's ~/.krelo at 0777", 0777, false, "writable_by_others"},
    {"the user's ~/.krelo at 0700", 0700, false, std::nullopt},
    {"another user's ~/.krelo", 0755, true, "owned_by_another_user"},
    {"the user's ~/.krelo at 0700 with an ACL giving another account rwx", 0700, false, "writable_by_others", 7},
};
// The ACL row pairs a private 0600 with an entry of 6, rw-, and so expects the same drift as 0666.
// The tests that need to tell the two apart look at the exposure's reason instead.
const std::vector<EnvFileRow> kEnvFiles = {
    {"the user's file at 0600", 0600, false, std::nullopt},
    {"another account's file", 0644, true, "owned_by_another_user"},
    {"the user's file at 0666", 0666, false, "writable_by_others"},
    {"the user's file at 0600 with an ACL giving another account rw-", 0600, false, "writable_by_others", 6},
};

// Built with the service's own renderer, so expected bytes differ from laid-out bytes only by
// `base`. The text ends in a newline, which lets a caller append an outside line directly and
// compare whole files.
std::string env_block_for(const std::string& base) {
    return "# krelo:start\n" + render_export_block(claude_code_relay_env_with_base(kMachine, base)) + "\n# krelo:end\n";
}
// A line outside the block: the user's own in the user's file, something
// planted in another account's.
const std::string kOutsideLine = "export MINE='1'\n";

// The folder and the file of one row below `home`; false when this account
// cannot give them away.
bool lay_out_row(const fs::path& home, const EnvFolderRow& folder, const EnvFileRow& file, const std::string& text) {
    const fs::path dir = home / ".krelo";
    write_bytes(dir / "claude-telemetry.env", text, file.mode);
    // Changing an owner takes root on Linux. For another account the call fails, this returns
    // false and the caller skips; GTEST_SKIP returns from the whole test body, so the first row
    // that gives something away also ends the loops over the remaining rows.
    if (file.another_users && ::chown((dir / "claude-telemetry.env").c_str(), kOtherAccount, kOtherAccount) != 0) return false;
    if (::chmod(dir.c_str(), folder.mode) != 0) return false;
    if (folder.another_users && ::chown(dir.c_str(), kOtherAccount, kOtherAccount) != 0) return false;
    // A row without an entry counts as done. The ACLs are set after every chmod because on Linux a
    // chmod of a file with an extended ACL rewrites its mask: a later chmod to 0700 would leave
    // the mask empty and the other account's entry without effect.
    const auto give_acl = [](const fs::path& at, mode_t mode, std::optional<unsigned> perm) {
        return !perm || krelo::testing::set_file_attribute(at, "system.posix_acl_access",
                                                           krelo::testing::posix_acl_bytes(mode, kOtherAccount, *perm));
    };
    return give_acl(dir / "claude-telemetry.env", file.mode, file.acl_for_another) &&
           give_acl(dir, folder.mode, folder.acl_for_another);
}

// The reason an ACL entry gives, beside the mode bits, which on Linux also
// show the mask.
const std::string kAclWriterReason = "writable by another user (uid " + kOtherAccountUid + ") through its ACL";

// One entry of a folder: who owns it and how.
struct EnvEntry {
    // The inode is part of the comparison so that a file replaced by one with the same owner and
    // mode still compares as different.
    ino_t ino;
    uid_t uid;
    mode_t mode;
    friend bool operator==(const EnvEntry&, const EnvEntry&) = default;
};
// Uses lstat, so a symbolic link would be described itself and not its target. The mask drops the
// file type and keeps the permission bits with setuid, setgid and sticky.
EnvEntry env_entry_of(const fs::path& p) {
    struct stat st{};
    ::lstat(p.c_str(), &st);
    return {st.st_ino, st.st_uid, st.st_mode & 07777};
}

// The file a name stood for, held open: what it holds afterwards shows
// whether anything was written into it, even once its name is gone.
class HeldEnvFile {
public:
    // Has to be opened before the call under test, while the name still leads to the old file. The
    // open descriptor also keeps that inode allocated, so a replacement cannot be given the same
    // number and pass for the original in an EnvEntry comparison.
    explicit HeldEnvFile(const fs::path& p) : fd_(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~HeldEnvFile() { ::close(fd_); }
    // A copy would close the same descriptor a second time, so copying is ruled out.
    HeldEnvFile(const HeldEnvFile&) = delete;
    HeldEnvFile& operator=(const HeldEnvFile&) = delete;
    // Reads by explicit offset from 0, so the descriptor's own position never moves and each call
    // returns the whole content again. A read error ends the loop as the end of the file does.
    std::string bytes() const {
        std::string out;
        char buffer[4096];
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(fd_, buffer, sizeof buffer, at);
            if (n <= 0) return out;
            out.append(buffer, static_cast<std::size_t>(n));
            at += n;
        }
    }
    // Asks the descriptor and not the name, so it still describes the original file after another
    // one has taken its place.
    EnvEntry entry() const {
        struct stat st{};
        ::fstat(fd_, &st);
        return {st.st_ino, st.st_uid, st.st_mode & 07777};
    }

private:
    int fd_;
};

// The drift entries that speak of who can change the folder or the file:
// key, then observed.
std::vector<std::pair<std::string, std::string>> env_exposures_in(const json::Value& drift) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& d : drift.as_array()) {
        const std::string key = d.find("key")->as_string();
        if (key != "claude_code.telemetry_env_dir" && key != "claude_code.telemetry_env_file") continue;
        // The same two keys may carry drift of another kind. Only entries that expected "private"
        // speak of access, and the rest is dropped so that a row does not depend on it.
        if (d.find("expected")->as_string() != "private") continue;
        out.emplace_back(key, d.find("observed")->as_string());
    }
    return out;
}
// The callers compare vectors, so order counts: folder first, then file. A 0775 folder with a 0666
// file gives two pairs, both "writable_by_others"; a 0700 folder with a 0600 file gives none.
std::vector<std::pair<std::string, std::string>> expected_env_exposures(const std::optional<std::string>& folder,
                                                                    const std::optional<std::string>& file) {
    std::vector<std::pair<std::string, std::string>> out;
    if (folder) out.emplace_back("claude_code.telemetry_env_dir", *folder);
    if (file) out.emplace_back("claude_code.telemetry_env_file", *file);
    return out;
}

// Makes a failed comparison readable: 0700 prints as "0700" and not as decimal 448. Permission
// bits up to 07777 need four digits, which fit the buffer with the terminator.
std::string mode_text(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
    return text;
}

constexpr std::int64_t kEnvFolderNow = 1767225600;  // 2026-01-01T00:00:00Z

// Calls the daemon's request handling inside the test process, against a fake backend. One
// instance serves all the rows of a test, so each row has to call reset() before it lays anything
// out.
class TelemetryEnvFolder : public InstallHome {
protected:
    TelemetryEnvFolder() {
        env.set("KRELO_API_BASE_URL", backend.base_url());
        // The key store sits beside the home and not in it, which is why reset() removes it
        // separately.
        env.set("KRELO_TELEMETRY_KEY_STORE_DIR", (root() / "keys").string());
        backend.route("POST", "/api/v1/apps/control-token/validate", FakeReply::json(R"({"organization_id":"org_1"})"));
        backend.route("POST", "/v1/metrics", FakeReply::json("{}"));
        install_agents({"claude"});
    }
    fs::path dir() const { return home() / ".krelo"; }
    fs::path env_file() const { return dir() / "claude-telemetry.env"; }

    std::expected<protocol::ControlResult, LocalApiError> enable() const {
        protocol::command::TelemetryControl c;
        c.action = protocol::TelemetryControlAction::EnableTelemetry;
        c.source = SourceKind::ClaudeCode;
        // The token's payload names the same source and action as the command, and its expiry is
        // 300 seconds after the pinned clock: 1767225600 + 300 = 1767225900. Changing the
        // command's action or the clock means changing the payload with it.
        c.control_token = "eyJhbGciOiJub25lIn0." +
                          krelo::testing::base64url_unpadded(
                              R"({"type":"apps_control","source":"claude_code","action":"enable_telemetry","exp":)" +
                              std::to_string(kEnvFolderNow + 300) + "}") +
                          ".sig";
        c.key_id = "k1";
        // The same organization as the fake backend's reply to the token validation.
        c.organization_id = "org_1";
        c.otlp_endpoint = backend.base_url();
        c.ingest_key = "ingest-secret";
        return run_telemetry_control(daemon, c, {std::chrono::milliseconds(5000), std::chrono::milliseconds(2000)});
    }
    // `fields` is spliced in as raw JSON members, without braces or a leading comma, after the
    // request id, protocol version and token that each request here shares.
    json::Value control(const std::string& fields) const {
        const std::string text = R"({"request_id":"e","protocol_version":15,"token":")" + std::string(kInstallToken) +
                                 R"(",)" + fields + "}";
        return parsed_json(handle_request_json_with_peer(daemon, text, std::nullopt, "req_socket_invalid"));
    }
    // An answer without an error object comes back whole, so a request that was wrongly accepted
    // shows its full reply in the failed comparison.
    static std::string refusal_of(const json::Value& answer) {
        const json::Value* error = answer.find("error");
        return error != nullptr && error->is_object() ? error->find("message")->as_string() : json::to_compact(answer);
    }
    // Every case starts from an empty home.
    void reset() {
        // Settings, backups or keys left by the previous row would change what the next one finds.
        // Only the home is made again; the other two folders stay absent until something creates
        // them.
        fs::remove_all(home());
        fs::create_directories(home());
        fs::remove_all(support());
        fs::remove_all(root() / "keys");
    }

    // Pins the time in nanoseconds, as the factor of a billion shows; the product, about 1.77e18,
    // fits a signed 64-bit integer. As a member it is in place before the constructor's body runs.
    core::ScopedClock clock{[] { return kEnvFolderNow * 1'000'000'000; }};
};

TEST_F(TelemetryEnvFolder, VerifyReportsAFolderOrFileAnotherAccountCouldChange) {
    for (const auto& folder : kEnvFolders)
        for (const auto& file : kEnvFiles) {
            SCOPED_TRACE(std::string(folder.name) + ", " + file.name);
            reset();
            // Everything else routes to the relay: only who can change the
            // files differs.
            ASSERT_TRUE(patch_claude_code_settings_with_relay_base(kMachine, kBase));
            if (!lay_out_row(home(), folder, file, env_block_for(kBase))) GTEST_SKIP() << "only root can give a file away";
            // Taken after the layout, since the owner, mode and ACL steps change the very fields
            // that are compared at the end.
            const EnvEntry folder_before = env_entry_of(dir());

            const json::Value answer = control(R"("command":"verify","source":"claude_code","repair":false)");
            const json::Value* payload = answer.find("payload");
            ASSERT_TRUE(payload != nullptr && payload->is_object()) << json::to_compact(answer);
            const auto expected = expected_env_exposures(folder.drift, file.drift);
            EXPECT_EQ(env_exposures_in(*payload->find("config")->find("drift")), expected);
            // The drift reads "writable_by_others" for mode bits and ACL entries alike, so these
            // rows also check the reason, which must name the account and the ACL. The value_or
            // turns a missing exposure into an unequal reason instead of an access to an empty
            // optional.
            if (folder.acl_for_another) {
                EXPECT_EQ(telemetry_env_dir_exposure().value_or(TelemetryEnvExposure{}).reason, kAclWriterReason);
            }
            if (file.acl_for_another) {
                EXPECT_EQ(telemetry_env_file_exposure().value_or(TelemetryEnvExposure{}).reason, kAclWriterReason);
            }
            // Checked one way only: a row without exposures is not required to be free of other
            // messages.
            if (!expected.empty()) {
                EXPECT_EQ(payload->find("message")->find("code")->as_string(), "config_drift");
            }
            EXPECT_EQ(env_entry_of(dir()), folder_before) << "verify only looks";
        }
}

TEST_F(TelemetryEnvFolder, AnEnableNarrowsTheUsersFolderAndRefusesWhatAnotherAccountOwns) {
    for (const auto& folder : kEnvFolders)
        for (const auto& file : kEnvFiles) {
            SCOPED_TRACE(std::string(folder.name) + ", " + file.name);
            reset();
            // The old port makes a rewritten block tell itself from an untouched one, and the line
            // after the block shows whether content outside it was kept.
            const std::string before = env_block_for("http://127.0.0.1:50000") + kOutsideLine;
            if (!lay_out_row(home(), folder, file, before)) GTEST_SKIP() << "only root can give a file away";
            const EnvEntry folder_before = env_entry_of(dir());
            const HeldEnvFile held(env_file());
            const EnvEntry file_before = held.entry();

            auto enabled = enable();
            // Holds for the rows that succeed as well: the new text has to arrive in a new file
            // under the same name, and the old inode keeps its bytes.
            EXPECT_EQ(held.bytes(), before) << "nothing is written into the file that was there";
            // The folder is judged before the file. With both owned by another account the error
            // names the folder, and neither the file, a leftover temporary name nor the shell's
            // startup file may show a trace of the attempt.
            if (folder.another_users) {
                ASSERT_FALSE(enabled);
                EXPECT_EQ(enabled.error().text(),
                          "failed to update " + dir().string() + ": owned by another user (uid " + kOtherAccountUid + ")");
                EXPECT_EQ(env_entry_of(dir()), folder_before);
                EXPECT_EQ(names_in(dir()), std::set<std::string>{"claude-telemetry.env"});
                EXPECT_EQ(env_entry_of(env_file()), file_before);
                EXPECT_FALSE(fs::exists(home() / ".zshrc"));
                continue;
            }
            // Expected before the file's owner is looked at, so the folder is narrowed even in the
            // rows where the enable is then refused. For the ACL row 0700 also means that the
            // mask, shown in the group bits, grants nothing any more.
            EXPECT_EQ(mode_text(mode_of(dir())), "0700");
            // An enable refuses another account's file and leaves it in place, whereas the repair
            // below replaces it.
            if (file.another_users) {
                ASSERT_FALSE(enabled);
                EXPECT_EQ(enabled.error().text(),
                          "failed to update " + env_file().string() + ": owned by another user (uid " + kOtherAccountUid + ")");
                EXPECT_EQ(env_entry_of(env_file()), file_before);
                continue;
            }
            ASSERT_TRUE(enabled) << enabled.error().to_string();
            EXPECT_EQ(enabled->status, protocol::ControlResultStatus::Accepted);
            const EnvEntry after = env_entry_of(env_file());
            EXPECT_EQ(after.uid, ::geteuid());
            EXPECT_EQ(mode_text(after.mode), "0600");
            // The user's private file is edited; one others could write to
            // is replaced: what it held may not be the user's.
            EXPECT_EQ(read_bytes(env_file()), env_block_for(kBase) + (file.drift ? "" : kOutsideLine));
        }
}

TEST_F(TelemetryEnvFolder, ARepairNarrowsTheUsersFolderReplacesAnExposedFileAndRefusesAnotherUsersFolder) {
    for (const auto& folder : kEnvFolders)
        for (const auto& file : kEnvFiles) {
            SCOPED_TRACE(std::string(folder.name) + ", " + file.name);
            reset();
            const std::string before = env_block_for("http://127.0.0.1:50000") + kOutsideLine;
            if (!lay_out_row(home(), folder, file, before)) GTEST_SKIP() << "only root can give a file away";
            const EnvEntry folder_before = env_entry_of(dir());
            const HeldEnvFile held(env_file());
            const EnvEntry file_before = held.entry();

            const json::Value answer = control(R"("command":"repair","source":"claude_code","dry_run":false)");
            EXPECT_EQ(held.bytes(), before) << "nothing is written into the file that was there";
            if (folder.another_users) {
                // The request handler puts "local operation failed: " before the text that the
                // enable test compares without it.
                EXPECT_EQ(refusal_of(answer),
                          "local operation failed: failed to update " + dir().string() + ": owned by another user (uid " + kOtherAccountUid + ")");
                EXPECT_EQ(env_entry_of(dir()), folder_before);
                EXPECT_EQ(names_in(dir()), std::set<std::string>{"claude-telemetry.env"});
                EXPECT_EQ(env_entry_of(env_file()), file_before);
                EXPECT_FALSE(fs::exists(claude_settings())) << "refused before anything is written";
                continue;
            }
            const json::Value* plan = answer.find("payload");
            ASSERT_TRUE(plan != nullptr && plan->is_object()) << json::to_compact(answer);
            EXPECT_EQ(plan->find("status")->as_string(), "succeeded") << json::to_compact(answer);
            EXPECT_EQ(mode_text(mode_of(dir())), "0700");
            const EnvEntry after = env_entry_of(env_file());
            EXPECT_EQ(after.uid, ::geteuid());
            EXPECT_EQ(mode_text(after.mode), "0600");
            // Covers another account's file too, since a repair replaces that one and goes on to
            // succeed.
            const bool exposed = file.drift.has_value();
            EXPECT_EQ(read_bytes(env_file()), env_block_for(kBase) + (exposed ? "" : kOutsideLine));
            // The user's own bytes are kept among the backups; another
            // account's are not copied anywhere.
            std::vector<std::string> backed_up;
            for (const auto& name : names_in(backups("claude_code")))
                backed_up.push_back(read_bytes(backups("claude_code") / name));
            // The check goes by owner and not by exposure: a 0666 file of the user's loses its
            // outside line in the new file, but its old bytes must still be found in a backup.
            if (file.another_users) {
                EXPECT_THAT(backed_up, ::testing::Not(::testing::Contains(before)));
            } else {
                EXPECT_THAT(backed_up, ::testing::Contains(before));
            }
            // A second look through verify shows that the repair left neither folder nor file
            // exposed, ACL entries included, whatever the row began with.
            const json::Value verified = control(R"("command":"verify","source":"claude_code","repair":false)");
            EXPECT_THAT(env_exposures_in(*verified.find("payload")->find("config")->find("drift")), ::testing::IsEmpty());
        }
}

// An enable and a repair that find no `~/.krelo` make it 0700, whatever
// the umask; one that is no folder at all is refused, and not followed.
TEST_F(TelemetryEnvFolder, AMissingFolderIsMadePrivateAndOneThatIsNoFolderIsRefused) {
    for (const char* way : {"enable", "repair"}) {
        SCOPED_TRACE(way);
        // Gives an empty string on success and the message otherwise. The enable uses to_string()
        // here, not text() as above, so that both ways can be compared with one prefixed message.
        auto run = [&]() -> std::string {
            // `way` is a plain pointer, so the string_view is what makes this compare characters
            // and not addresses.
            if (std::string_view(way) == "enable") {
                auto enabled = enable();
                return enabled ? "" : enabled.error().to_string();
            }
            const json::Value answer = control(R"("command":"repair","source":"claude_code","dry_run":false)");
            return answer.find("ok")->as_bool() ? "" : refusal_of(answer);
        };
        reset();
        {
            // With a umask of 000 nothing is masked out of a requested mode, so a folder or file
            // made with wider bits would show them in the checks below.
            ScopedUmask wide(000);
            EXPECT_EQ(run(), "");
        }
        EXPECT_EQ(mode_text(mode_of(dir())), "0700");
        EXPECT_EQ(mode_text(mode_of(env_file())), "0600");

        // Narrowing only takes bits away: a folder the user made read-only
        // stays read-only (root writes into it all the same).
        reset();
        fs::create_directories(dir());
        ::chmod(dir().c_str(), 0555);
        EXPECT_EQ(run(), "");
        // 0555 & 0700 = 0500: group and others lose their bits, and the owner does not gain the
        // write bit that a plain chmod to 0700 would add.
        EXPECT_EQ(mode_text(mode_of(dir())), "0500");

        reset();
        // Lies outside the home, so reset() removes the link but not this folder, and the second
        // way meets it again. Creating it twice is harmless, and the mode is set anew each time.
        fs::create_directories(root() / "elsewhere");
        ::chmod((root() / "elsewhere").c_str(), 0777);
        fs::create_directory_symlink(root() / "elsewhere", dir());
        EXPECT_EQ(run(), "local operation failed: failed to update " + dir().string() + ": a symbolic link, not a folder");
        EXPECT_EQ(mode_text(mode_of(root() / "elsewhere")), "0777") << "the link is not followed";
        // The unchanged mode shows that no chmod went through the link; the empty folder shows
        // that no file was written through it.
        EXPECT_TRUE(names_in(root() / "elsewhere").empty());
    }
}

// The real daemon at its start: the user's folder is narrowed, another
// user's is left as it is and said so, and `status` shows what another
// account could change as drift of Claude Code.
TEST(TelemetryEnvFolderAtStart, TheUsersFolderIsNarrowedAndTheRestShowsAsDrift) {
    krelo::testing::FakeBackend backend;
    for (const auto& folder : kEnvFolders)
        for (const auto& file : kEnvFiles) {
            SCOPED_TRACE(std::string(folder.name) + ", " + file.name);
            // A new process with its own root for each row, so no reset is needed. The backend
            // above is shared by them all.
            krelo::testing::DaemonProcess daemon;
            daemon.env()["KRELO_API_BASE_URL"] = backend.base_url();
            const fs::path home = daemon.root() / "home";
            const fs::path dir = home / ".krelo";
            {
                // The account, and a relay device for Claude Code, so that
                // the daemon keeps its health.
                krelo::testing::ScopedEnv env;
                // The stores below run in the test process, so its environment points at the
                // daemon's folders while they save. The block ends before the start, which puts
                // the test's own environment back.
                env.set("HOME", home.string());
                env.set("KRELO_LOCAL_PLATFORM_SUPPORT_DIR", daemon.support_dir().string());
                protocol::LocalAccountBinding account;
                account.state = protocol::LocalAccountState::Connected;
                account.user = protocol::LocalAccountUser{"usr_1", "dev@example.com", std::nullopt};
                ASSERT_TRUE(core::FileAccountStore().save(account));
                ASSERT_TRUE(core::FileDeviceStore().save({"dev_1", std::nullopt, {"claude_code"}}));
            }
            // No endpoint in any file: the start records drift that names
            // another relay port, so none may stand in for what is looked at.
            const std::string before = kOutsideLine;
            if (!lay_out_row(home, folder, file, before)) GTEST_SKIP() << "only root can give a file away";
            const EnvEntry folder_before = env_entry_of(dir);
            const EnvEntry file_before = env_entry_of(dir / "claude-telemetry.env");

            ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
            const auto status = parsed_json(daemon.request(R"({"request_id":"s","protocol_version":15,"token":")" +
                                                           daemon.control_token() + R"(","command":"status"})"));
            const json::Value* payload = status.find("payload");
            ASSERT_TRUE(payload != nullptr && payload->is_object()) << json::to_compact(status);
            // Stays empty when no source is "claude_code", which keeps a missing source apart from
            // one whose drift list is empty.
            std::optional<json::Value> drift;
            for (const auto& h : payload->find("sources")->as_array())
                if (h.find("source")->as_string() == "claude_code") drift = *h.find("config")->find("drift");
            ASSERT_TRUE(drift) << json::to_compact(*payload);

            EXPECT_EQ(env_entry_of(dir / "claude-telemetry.env"), file_before) << "the start only narrows the folder";
            EXPECT_EQ(read_bytes(dir / "claude-telemetry.env"), before);
            if (folder.another_users) {
                EXPECT_EQ(env_entry_of(dir), folder_before);
                // The refusal is a warning here and not an error: the daemon has started and
                // answered `status` although the folder was left alone.
                EXPECT_THAT(daemon.stderr_text(), HasSubstr("warning: failed to update " + dir.string() +
                                                            ": owned by another user (uid " + kOtherAccountUid + ")"));
            } else {
                // The narrowing happens before `status` is answered, so a folder that began at
                // 0775 is no longer drift: with a 0666 file beside it, just the file's entry is
                // expected.
                EXPECT_EQ(mode_text(mode_of(dir)), "0700");
            }
            // The folder drifts only when it is still not the user's alone.
            EXPECT_EQ(env_exposures_in(*drift),
                      expected_env_exposures(folder.another_users ? folder.drift : std::nullopt, file.drift));
            daemon.stop();
        }
}

}  // namespace
}  // namespace krelo::service::testing
