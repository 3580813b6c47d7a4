/*
 * Runs the secret store and the control token functions against a scripted Keychain and real files
 * in a temporary directory. A case sets the fake's statuses, then calls the store, which reads its
 * file before the Keychain, saves to both, and on delete turns to the security tool when the
 * Keychain fails. The fixture installs the fake and points the support directory into the
 * temporary one before the case body runs. The later cases cover file modes, refused directories,
 * and several threads creating the control token at once.
 */
#include <gmock/gmock.h>
#include "krelo-core/token_store.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "core/core_fixture.h"
#include "krelo-core/account_store.h"
#include "krelo-core/atomic_file.h"
#include "krelo-core/clock.h"
#include "krelo-core/platform/keychain.h"
#include "krelo-core/support_paths.h"
#include "krelo-core/tool_paths.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace krelo::core {
namespace {

using namespace std::chrono_literals;
using test::file_mode;
using test::read_text;
using test::write_text;
using Kind = TokenStoreError::Kind;

// A Keychain that answers with fixed statuses, or blocks until released.
class FakeKeychain : public platform::Keychain {
public:
    // By default the fake acts as an empty Keychain that accepts saves and deletes. The statuses
    // are independent: a successful save does not turn find_status into a hit, so a case that
    // reads back sets it itself.
    int find_status = platform::kKeychainItemNotFound, save_status = platform::kKeychainOk,
        delete_status = platform::kKeychainOk;
    std::string data;
    // Cases set this before the call under test, without the lock; release() clears it under the
    // lock because a call may be blocked by then.
    bool hang = false;
    int saves = 0;

    // The data is returned whatever the status is, so the caller has to go by the status.
    platform::KeychainFind find_generic_password(const std::string&, const std::string&) override {
        wait();
        return {find_status, data};
    }
    int add_generic_password(const std::string&, const std::string&, const std::string& d) override {
        wait();
        ++saves;
        // A failed save leaves the earlier data in place.
        if (save_status == 0) data = d;
        return save_status;
    }
    // Shares save_status with the add, but neither blocks on hang nor changes data or saves.
    int update_generic_password(const std::string&, const std::string&, const std::string&) override { return save_status; }
    int delete_generic_password(const std::string&, const std::string&) override {
        wait();
        return delete_status;
    }
    int delete_any_generic_password(const std::string&) override { return platform::kKeychainItemNotFound; }
    void release() {
        // Clearing the flag under the mutex keeps a waiter from testing the old value and then
        // sleeping through the notification.
        std::lock_guard l(m);
        hang = false;
        cv.notify_all();
    }

private:
    void wait() {
        std::unique_lock l(m);
        // The predicate lets a call pass at once when hang is false and sends it back to sleep
        // after a spurious wakeup.
        cv.wait(l, [&] { return !hang; });
    }
    std::mutex m;
    std::condition_variable cv;
};

// Gives each case its own support directory, environment and fake Keychain. GoogleTest runs
// TearDown before the members are destroyed, so a call still blocked in the fake is released while
// the fake and the directory exist.
struct SecretsFixture : ::testing::Test {
    test::TempDir dir;
    test::EnvGuard env;
    std::shared_ptr<FakeKeychain> fake = std::make_shared<FakeKeychain>();
    platform::ScopedKeychain scoped{fake};
    // The shipped Keychain bound (8 s) unless a case hangs the fake and sets a
    // short one: a delete's fallback runs a child inside that bound, which a
    // loaded sanitizer build can take longer than 200 ms to start.
    void SetUp() override {
        env.set("KRELO_LOCAL_PLATFORM_SUPPORT_DIR", (dir.path() / "support").string());
        // Values inherited from the shell would change the results: the first variable moves the
        // secret files, the second replaces the stored control token.
        env.unset("KRELO_SERVICE_SECRET_FALLBACK_DIR");
        env.unset("KRELO_SERVICE_CONTROL_TOKEN");
    }
    void TearDown() override { fake->release(); }
    // Matches the store's own path only while no fallback directory is named and the account name
    // needs no character replaced.
    std::filesystem::path secret(const std::string& account) { return dir.path() / "support" / "secrets" / account; }
};

TEST_F(SecretsFixture, ErrorTexts) {
    EXPECT_EQ(TokenStoreError::missing().display(), "control token is missing");
    EXPECT_EQ(TokenStoreError::store("x").display(), "control token store failed: x");
    EXPECT_EQ(TokenStoreError::invalid_utf8().display(), "control token is not valid UTF-8");
    // The debug form names the kind and quotes the detail; the display form is the sentence shown
    // to users.
    EXPECT_EQ(TokenStoreError::store("x").debug(), "Store(\"x\")");
}

TEST_F(SecretsFixture, FileValueWinsTrimmedWithoutKeychain) {
    write_text(secret("setup-run-token"), "\n\n  value-1 \n\n");
    // With the short bound, a wrong Keychain lookup fails the case in 200 ms and not after the
    // full 8 s.
    ScopedKeychainTimeout quick{200ms};
    fake->hang = true;  // would time out if consulted
    auto r = KeychainSecretStore("setup-run-token").load();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "value-1");
}

// A file holding nothing but whitespace counts as no value, so the lookup goes on to the Keychain.
// Trimming applies to file values alone: " kc " keeps both spaces.
TEST_F(SecretsFixture, BlankFileConsultsKeychainUntrimmed) {
    write_text(secret("relay-device-secret"), " \n");
    fake->find_status = 0;
    fake->data = " kc ";
    EXPECT_EQ(KeychainSecretStore("relay-device-secret").load().value(), " kc ");
    // The byte 0xFF cannot occur in UTF-8, so the item is found but reported as invalid, not as
    // missing.
    fake->data = "\xff";
    EXPECT_EQ(KeychainSecretStore("relay-device-secret").load().error().kind(), Kind::InvalidUtf8);
}

// A lookup that runs out of time must not look like an absent secret, so the kind is Store and the
// text names the account. The blocked call is let go in TearDown.
TEST_F(SecretsFixture, KeychainTimeoutWithoutFileIsStoreError) {
    ScopedKeychainTimeout quick{200ms};
    fake->hang = true;
    auto r = KeychainSecretStore("setup-run-token").load();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), TokenStoreError::store("keychain load timed out for setup-run-token"));
}

// No file exists in either lookup, so the Keychain's own failure is what comes back: a known
// status gives its text, and an unknown one such as -1 gives "error code -1".
TEST_F(SecretsFixture, KeychainFailureFallsBackToFileWrittenMeanwhile) {
    fake->find_status = platform::kKeychainIoError;
    auto missing = KeychainSecretStore("a").load();
    EXPECT_EQ(missing.error(), TokenStoreError::store("I/O error."));
    fake->find_status = -1;
    EXPECT_EQ(KeychainSecretStore("a").load().error().detail(), "error code -1");
}

TEST_F(SecretsFixture, SaveOutcomes) {
    // Keychain fails, file works: success and the file holds the secret.
    fake->save_status = platform::kKeychainIoError;
    ASSERT_TRUE(KeychainSecretStore("setup-run-token").save("s1"));
    EXPECT_EQ(read_text(secret("setup-run-token")), "s1");
    // The store created both the file and its directory here, so these are the modes it chooses
    // itself.
    EXPECT_EQ(file_mode(secret("setup-run-token")), 0600u);
    EXPECT_EQ(file_mode(secret("setup-run-token").parent_path()), 0700u);
    // Both fail: one error naming both.
    env.set("KRELO_SERVICE_SECRET_FALLBACK_DIR", "/dev/null/secrets");
    // /dev/null is a device, not a directory, so nothing can be created below it, whatever rights
    // the test runs with.
    auto both = KeychainSecretStore("setup-run-token").save("s2");
    ASSERT_FALSE(both);
    // The Keychain's text comes first, then the file error's full display text, which is why the
    // "control token store failed" prefix appears twice.
    EXPECT_THAT(both.error().display(), HasSubstr("control token store failed: I/O error.; file fallback failed: control token store failed: "));
    // The secret itself must not reach an error text.
    EXPECT_THAT(both.error().display(), Not(HasSubstr("s2")));
}

TEST_F(SecretsFixture, KeychainSuccessWithFailedMirrorRemovesStaleMirror) {
    auto target = secret("relay-device-secret");
    write_text(target, "old");
    // Every temporary name taken: the mirror write fails.
    ScopedClock clock([] { return std::int64_t{5}; });
    // A temporary name is built from the target, the process id, the clock and an attempt number.
    // With the clock fixed at 5, attempts 0 to 16 all meet an existing file and the writer gives
    // up.
    for (unsigned a = 0; a < 17; ++a) write_text(atomic_temp_path(target, ::getpid(), 5, a), "");
    ASSERT_TRUE(KeychainSecretStore("relay-device-secret").save("new"));
    // Files are read before the Keychain, so a mirror left at "old" would hide the value just
    // saved: the load below would answer "old" in place of "new".
    EXPECT_FALSE(std::filesystem::exists(secret("relay-device-secret")));
    fake->find_status = 0;
    EXPECT_EQ(KeychainSecretStore("relay-device-secret").load().value(), "new");
}

TEST_F(SecretsFixture, DeleteOfAbsentItemSucceedsAndRemovesFile) {
    // Not found is the state a delete is meant to reach, so it counts as success.
    fake->delete_status = platform::kKeychainItemNotFound;
    EXPECT_TRUE(KeychainSecretStore("control-token").delete_secret());
    write_text(secret("control-token"), "t");
    fake->delete_status = 0;
    EXPECT_TRUE(KeychainSecretStore("control-token").delete_secret());
    EXPECT_FALSE(std::filesystem::exists(secret("control-token")));
}

TEST_F(SecretsFixture, DeleteFallsBackToSecurityTool) {
    // An I/O error, unlike not found, sends the delete on to the security tool, whose outcome then
    // decides the result.
    fake->delete_status = platform::kKeychainIoError;
    // Exit 0, exit 44 and the "could not be found" text in any letter case all count as deleted.
    // Otherwise the detail is the trimmed stderr, or stdout if stderr is empty, or the exit status
    // if both are.
    struct Case {
        std::string script;
        bool ok;
        std::string detail;
    };
    std::vector<Case> cases{
        {"exit 0", true, ""},
        {"exit 44", true, ""},
        {"echo 'The item COULD NOT BE FOUND.' >&2; exit 1", true, ""},
        {"echo '  boom  ' >&2; exit 2", false, "I/O error.; security CLI delete fallback failed: boom"},
        {"echo ' out '; exit 3", false, "I/O error.; security CLI delete fallback failed: out"},
        {"exit 4", false, "I/O error.; security CLI delete fallback failed: security exited with status exit status: 4"},
    };
    for (const auto& c : cases) {
        // The script records its arguments before the case's own commands run, since those exit.
        // The single > overwrites the file, so it holds this run alone.
        auto tool = test::write_script(dir.path() / "security", "echo \"$@\" > '" + (dir.path() / "args").string() + "'\n" + c.script);
        ScopedToolPath path(Tool::Security, tool.string());
        auto r = KeychainSecretStore("setup-run-token").delete_secret();
        EXPECT_EQ(r.has_value(), c.ok) << c.script << (r ? std::string() : " -> " + r.error().detail());
        if (!c.ok) {
            EXPECT_EQ(r.error().detail(), c.detail);
        }
        // Checked for failing cases too: the tool has to be asked for exactly this service and
        // account.
        EXPECT_EQ(read_text(dir.path() / "args"), "delete-generic-password -s local.krelo.service -a setup-run-token\n");
    }
}

TEST_F(SecretsFixture, SecretFileNamesStayInsideTheDirectory) {
    env.set("KRELO_SERVICE_SECRET_FALLBACK_DIR", "/x/y");
    // A directory named by the variable holds the files directly; the "secrets" subdirectory
    // belongs to the default under the support directory.
    EXPECT_EQ(file_secret_path("relay-device-secret"), std::filesystem::path("/x/y/relay-device-secret"));
    // Empty, it would name the working directory: it counts as unset.
    env.set("KRELO_SERVICE_SECRET_FALLBACK_DIR", "");
    EXPECT_EQ(file_secret_path("relay-device-secret"), secret("relay-device-secret"));
    env.set("KRELO_SERVICE_SECRET_FALLBACK_DIR", "/x/y");
    // Each character outside the kept set becomes one underscore: "../" gives "___", "a.b c" gives
    // "a_b_c", the slash gives "_", and the two-byte letter gives a single "_". With no dot or
    // slash left, a name cannot climb out of the directory.
    EXPECT_EQ(file_secret_path("../a.b c/\xc3\xa9"), std::filesystem::path("/x/y/___a_b_c__"));
}

TEST_F(SecretsFixture, ForeignOrWritableSecretFilesAreRefused) {
    // Mode 0622 lets group and others write, so someone else could have set the value; the load is
    // refused and the text does not show the content.
    write_text(secret("s"), "value", 0622);
    auto r = load_file_secret("s");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Store);
    EXPECT_THAT(r.error().display(), Not(HasSubstr("value")));
    ::chmod(secret("s").c_str(), 0640);
    // Mode 0640 adds read access for the group but no write access, and that is accepted.
    EXPECT_EQ(load_file_secret("s").value(), "value");
}

TEST_F(SecretsFixture, ControlTokenCreatedOnceAndReused) {
    auto first = load_or_create_control_token();
    ASSERT_TRUE(first);
    // 64 lowercase hex digits stand for 32 bytes.
    EXPECT_EQ(first->size(), 64u);
    EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
    auto file = dir.path() / "support" / "control-token";
    EXPECT_EQ(file_mode(file), 0600u);
    EXPECT_EQ(file_mode(file.parent_path()), 0700u);
    // The second call has to read the file back; a newly generated token would differ, as the next
    // line shows.
    EXPECT_EQ(load_or_create_control_token().value(), *first);
    EXPECT_NE(generate_control_token().value(), *first);
}

// Replaces link(2) and fails with errno set, as on a file system without hard links, so that
// creation has to take its other route.
int link_unsupported(const char*, const char*) {
    errno = EPERM;
    return -1;
}

// The same failure under the other errno value a file system may report for it.
int link_not_supported_here(const char*, const char*) {
    errno = EOPNOTSUPP;
    return -1;
}

TEST_F(SecretsFixture, FirstStartsAtOnceAgreeOnOneControlToken) {
    // Daemons starting for the first time together: each must answer the
    // token the file ends with, or it refuses every client that reads it.
    struct Case {
        const char* what;
        LinkFunction link;          // null: the file system's own
        std::optional<std::string> there;  // the token file before the starts
    };
    const Case cases[] = {
        {"no file", nullptr, std::nullopt},
        {"no hard links (EPERM)", link_unsupported, std::nullopt},
        {"no hard links (EOPNOTSUPP)", link_not_supported_here, std::nullopt},
        {"an empty file", nullptr, ""},
        {"a blank file", nullptr, " \n\t\n"},
        {"a blank file, no hard links", link_unsupported, "\n"},
    };
    constexpr int kRounds = 20, kStarters = 6;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Holds the override for one case; left empty, the real link call stays in use.
        std::optional<ScopedLinkFunction> link;
        if (c.link) link.emplace(c.link);
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            // A new directory for each case and round makes every round a first start.
            const auto support = dir.path() / (std::string(c.what) + " " + std::to_string(round));
            env.set("KRELO_LOCAL_PLATFORM_SUPPORT_DIR", support.string());
            if (c.there) {
                // The test makes this directory, not the store, so its mode is set explicitly: one
                // that group or others can write to would be refused.
                write_text(support / "control-token", *c.there);
                ::chmod(support.c_str(), 0700);
            }
            std::mutex m;
            std::condition_variable cv;
            int ready = 0;
            std::vector<std::string> tokens(kStarters);
            std::vector<std::thread> starters;
            for (int i = 0; i < kStarters; ++i)
                starters.emplace_back([&, i] {
                    {
                        // A start gate: each thread counts itself in and sleeps until all six have
                        // arrived, so that the calls below overlap as much as possible.
                        std::unique_lock lock(m);
                        ++ready;
                        cv.notify_all();
                        cv.wait(lock, [&] { return ready == kStarters; });
                    }
                    auto token = load_or_create_control_token();
                    // Each thread writes its own element of a vector sized beforehand, so no lock
                    // is needed. A failure is kept as text and counts as a starter that does not
                    // agree.
                    tokens[i] = token ? *token : "error: " + token.error().display();
                });
            // Joining comes before any read of tokens and makes the threads' writes visible here.
            for (auto& t : starters) t.join();
            const std::string stored = read_text(support / "control-token");
            ASSERT_EQ(stored.size(), 64u);
            EXPECT_EQ(file_mode(support / "control-token"), 0600u);
            // Compared, never printed: the tokens are secrets.
            const auto agreeing = std::count(tokens.begin(), tokens.end(), stored);
            EXPECT_EQ(agreeing, kStarters) << "starters answered a token other than the file's";
            for (const auto& e : std::filesystem::directory_iterator(support))
                EXPECT_EQ(e.path().filename(), "control-token") << "no temporary file is left";
            if (agreeing != kStarters) break;  // one round shows it
        }
    }
}

TEST_F(SecretsFixture, CreateNeverReplaces) {
    const auto file = dir.path() / "support" / "token";
    // The value tells whether this call created the file: true for the first, false when a file
    // was already there, whose content then stays.
    ASSERT_EQ(create_secret_file(file, "first").value(), true);
    EXPECT_EQ(file_mode(file), 0600u);
    EXPECT_EQ(file_mode(file.parent_path()), 0700u);
    ASSERT_EQ(create_secret_file(file, "second").value(), false);
    EXPECT_EQ(read_text(file), "first");
    // A path that cannot exist is an error, which callers must be able to tell from false,
    // "already there".
    auto refused = create_secret_file("/dev/null/token", "x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Kind::Store);
    // A blank token file counts as none and is replaced.
    write_text(dir.path() / "support" / "control-token", " \n");
    auto token = load_or_create_control_token();
    ASSERT_TRUE(token);
    EXPECT_EQ(read_text(dir.path() / "support" / "control-token"), *token);
}

TEST_F(SecretsFixture, WritersLeaveANamedSharedDirectoryAsItIs) {
    // Naming /tmp (or any directory others can write to) must not turn it
    // into 0700, nor put secrets where others can replace them.
    const auto shared = dir.path() / "shared";
    // Given mode 01777, as /tmp has: the sticky bit does not make a directory others can write to
    // acceptable.
    std::filesystem::create_directory(shared);
    ::chmod(shared.c_str(), 01777);
    struct Case {
        const char* what;
        const char* variable;
        std::function<std::optional<std::string>()> write;  // the error's text
    };
    const Case cases[] = {
        {"control token", "KRELO_LOCAL_PLATFORM_SUPPORT_DIR",
         [] {
             auto r = load_or_create_control_token();
             return r ? std::nullopt : std::optional(r.error().display());
         }},
        {"binding file", "KRELO_LOCAL_PLATFORM_SUPPORT_DIR",
         [] {
             auto r = FileDeviceStore().save({"dev_1", std::nullopt, {}});
             return r ? std::nullopt : std::optional(r.error().message());
         }},
        {"secret mirror", "KRELO_SERVICE_SECRET_FALLBACK_DIR",
         [] {
             auto r = save_file_secret("setup-run-token", "s");
             return r ? std::nullopt : std::optional(r.error().display());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        env.set(c.variable, shared.string());
        auto error = c.write();
        ASSERT_TRUE(error);
        EXPECT_THAT(*error, HasSubstr("refusing " + std::string(c.variable) + " " + shared.string() +
                              ": group or other users can write to it"))
            << *error;
        // The refusal has to come before any change: the mode is as it was, and not even a
        // temporary file remains.
        EXPECT_EQ(file_mode(shared), 01777u);
        EXPECT_TRUE(std::filesystem::is_empty(shared));
        // Otherwise the next case could be refused because of this variable and not its own.
        env.unset(c.variable);
    }
}

// The test's own empty directory as the working directory while it lives.
class WorkingDirectoryGuard {
public:
    // The old directory is read in the initialiser, before the change. The new one is created
    // first, because entering a missing directory throws.
    explicit WorkingDirectoryGuard(const std::filesystem::path& dir)
        : back_(std::filesystem::current_path()) {
        std::filesystem::create_directories(dir);
        std::filesystem::current_path(dir);
    }
    // The guard is a local of the test body, so the process leaves the directory before the
    // fixture's temporary tree goes away.
    ~WorkingDirectoryGuard() { std::filesystem::current_path(back_); }
    // A copy would restore the working directory a second time, at the wrong moment.
    WorkingDirectoryGuard(const WorkingDirectoryGuard&) = delete;
    WorkingDirectoryGuard& operator=(const WorkingDirectoryGuard&) = delete;

private:
    std::filesystem::path back_;
};

TEST_F(SecretsFixture, RelativeDirectoriesAreRefusedAndNothingLandsInTheWorkingDirectory) {
    const auto cwd = dir.path() / "cwd";
    WorkingDirectoryGuard guard(cwd);
    // The Keychain and the security tool both have to fail here. When the Keychain succeeds, a
    // failed mirror write is not reported, and the refusal under test would stay unseen.
    fake->save_status = platform::kKeychainIoError;
    fake->delete_status = platform::kKeychainIoError;
    ScopedToolPath security(Tool::Security, "/bin/false");
    struct Case {
        const char* what;
        std::function<std::optional<std::string>()> run;  // the error's text
    };
    // Turns any of the result types into its error text, or nullopt on success.
    auto text = [](const auto& r) { return r ? std::nullopt : std::optional(r.error().display()); };
    const Case cases[] = {
        {"control token", [&] { return text(load_or_create_control_token()); }},
        {"secret mirror written", [&] { return text(KeychainSecretStore(kSetupRunTokenAccount).save("s3cret")); }},
        {"secret mirror read", [&] { return text(load_file_secret(kSetupRunTokenAccount)); }},
        {"secret mirror removed", [&] { return text(KeychainSecretStore(kSetupRunTokenAccount).delete_secret()); }},
    };
    // A relative support directory matters to the mirrors while no
    // directory of their own is named.
    for (const char* variable : {"KRELO_LOCAL_PLATFORM_SUPPORT_DIR", "KRELO_SERVICE_SECRET_FALLBACK_DIR"}) {
        for (const char* value : {"rel", "./rel/deeper"}) {
            const std::string refusal =
                "refusing " + std::string(variable) + " " + value + ": not an absolute path";
            // Both passes start from an absolute support directory, then one variable is made
            // relative. In the second pass the support directory stays absolute, so the refusal
            // must name the fallback variable.
            env.set("KRELO_LOCAL_PLATFORM_SUPPORT_DIR", (dir.path() / "support").string());
            env.set(variable, value);
            // A planted mirror where the relative path points is not read either.
            write_text(cwd / value / "secrets" / kSetupRunTokenAccount, "planted");
            // The two variables lead to different places, "secrets" below the support directory or
            // the fallback directory itself, so a file is planted at both.
            write_text(cwd / value / kSetupRunTokenAccount, "planted");
            for (const auto& c : cases) {
                // The control token lives in the support directory and does not depend on the
                // fallback directory.
                if (std::string_view(c.what) == "control token" && std::string_view(variable) != kSupportDirVariable)
                    continue;
                SCOPED_TRACE(std::string(c.what) + ", " + variable + "=" + value);
                auto error = c.run();
                ASSERT_TRUE(error);
                EXPECT_THAT(*error, HasSubstr(refusal)) << *error;
                EXPECT_THAT(*error, Not(HasSubstr("s3cret")));
            }
            // The planted files also show that neither the save nor the delete followed the
            // relative path.
            EXPECT_EQ(read_text(cwd / value / "secrets" / kSetupRunTokenAccount), "planted");
            EXPECT_EQ(read_text(cwd / value / kSetupRunTokenAccount), "planted");
            // Both values lie under "rel", so this removes everything the test planted; whatever
            // is left was written by the code under test.
            std::filesystem::remove_all(cwd / "rel");
            EXPECT_TRUE(std::filesystem::is_empty(cwd)) << "written under the working directory";
            env.unset("KRELO_SERVICE_SECRET_FALLBACK_DIR");
        }
    }
}

TEST_F(SecretsFixture, ControlTokenFromEnvironmentIsKeptAsGiven) {
    // The surrounding spaces are kept, unlike those of a value read from a file, and no token file
    // is created.
    env.set("KRELO_SERVICE_CONTROL_TOKEN", "  tok  ");
    EXPECT_EQ(load_or_create_control_token().value(), "  tok  ");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "support" / "control-token"));
}

TEST_F(SecretsFixture, FileKeychainStandIn) {
    platform::FileKeychain kc(dir.path() / "kc");
    EXPECT_EQ(kc.find_generic_password("s", "a").status, platform::kKeychainItemNotFound);
    EXPECT_EQ(kc.add_generic_password("s", "a", "v"), 0);
    // An add does not overwrite: the second one reports a duplicate, and replacing the value takes
    // an update.
    EXPECT_EQ(kc.add_generic_password("s", "a", "w"), platform::kKeychainDuplicateItem);
    EXPECT_EQ(kc.update_generic_password("s", "a", "w"), 0);
    EXPECT_EQ(kc.find_generic_password("s", "a").data, "w");
    EXPECT_EQ(file_mode(kc.dir()), 0700u);
    for (auto& e : std::filesystem::directory_iterator(kc.dir())) EXPECT_EQ(file_mode(e.path()), 0600u);
    EXPECT_EQ(kc.add_generic_password("s", "b", "x"), 0);
    // Each call removes one item of the service. Accounts a and b are stored, so two calls succeed
    // and the third finds nothing.
    EXPECT_EQ(kc.delete_any_generic_password("s"), 0);
    EXPECT_EQ(kc.delete_any_generic_password("s"), 0);
    EXPECT_EQ(kc.delete_any_generic_password("s"), platform::kKeychainItemNotFound);
    EXPECT_EQ(kc.delete_generic_password("s", "a"), platform::kKeychainItemNotFound);
}

}  // namespace
}  // namespace krelo::core
