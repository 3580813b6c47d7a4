/*
 * Exercises a telemetry key store in its two modes: with the flag false the secret is the content
 * of a file named by the escaped key id; with it true the secret goes to a Keychain and that file
 * is only an empty index entry. The tests save keys in a temporary folder, then read the files,
 * the Keychain items and the store's own answers back. Keychain mode runs on an in-memory map, or
 * on a file-backed platform Keychain with a shell script in place of the security tool. The
 * failure tests check the error text and that the secret is absent from it.
 */
#include "krelo-service/sources/keychain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "service/sources/sources_fixture.h"

using namespace krelo::service;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Declare it before whatever uses the folder: locals are destroyed in reverse order, so the folder
// then goes last.
struct TempDir {
    fs::path dir;
    TempDir() {
        // mkdtemp writes the final name over the XXXXXX, so the template has to be a string of our
        // own that can be modified.
        std::string t = (fs::temp_directory_path() / "krelo-keys-XXXXXX").string();
        dir = ::mkdtemp(t.data());
    }
    ~TempDir() { fs::remove_all(dir); }
};

// A Keychain in memory, with a failure that can be forced for removals.
class MemoryKeychain : public TelemetryKeychain {
public:
    // Keyed by service, then account, so the items of one service sit next to each other.
    std::map<std::pair<std::string, std::string>, std::string> items;
    // While set, remove() reports Failed with this text and leaves the items alone; add() and
    // remove_any() take no notice of it.
    std::optional<std::string> forced_remove_failure;
    // An empty optional means success. A second add for the same service and account is refused
    // and the first secret stays.
    std::optional<std::string> add(const std::string& s, const std::string& a, const std::string& secret) override {
        if (items.count({s, a})) return "duplicate";
        items[{s, a}] = secret;
        return std::nullopt;
    }
    KeychainRemoval remove(const std::string& s, const std::string& a) override {
        if (forced_remove_failure) return {KeychainRemoval::Outcome::Failed, *forced_remove_failure};
        // Erasing by key returns how many items went, 0 or 1, which decides between Missing and
        // Removed.
        return {items.erase({s, a}) ? KeychainRemoval::Outcome::Removed : KeychainRemoval::Outcome::Missing, {}};
    }
    // Takes one item of the service per call, whatever its account, so emptying a service means
    // calling until Missing comes back. Returning straight after the erase matters: the loop's
    // iterator is no longer valid then.
    KeychainRemoval remove_any(const std::string& s) override {
        for (auto it = items.begin(); it != items.end(); ++it)
            if (it->first.first == s) {
                items.erase(it);
                return {KeychainRemoval::Outcome::Removed, {}};
            }
        return {KeychainRemoval::Outcome::Missing, {}};
    }
};

// A file that cannot be opened reads as an empty string, just as an empty file does.
std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Unwraps a result the test expects to succeed. On an error the expectation prints its text, then
// std::get throws and ends the test. The reference points into the argument, so a caller passing a
// temporary must copy the value within the same statement, as "auto refs = ok(...)" does.
template <class T>
const T& ok(const KeyResult<T>& r) {
    EXPECT_TRUE(std::holds_alternative<T>(r)) << std::get<TelemetryKeychainError>(r).display();
    return std::get<T>(r);
}

}  // namespace

// Only a leading dot is escaped, so "k.1" stays as it is while ".." becomes "%2E." and can no
// longer mean the parent folder. Other characters are escaped byte by byte in UTF-8, which gives
// "é" two escapes, and "%" is escaped itself so that decoding is unambiguous.
TEST(TelemetryKeyEscaping, RoundTripsEveryKeyId) {
    struct Case { std::string id, file; };
    for (const auto& c : std::vector<Case>{{"a/b c", "a%2Fb%20c"},
                                           {".hidden", "%2Ehidden"},
                                           {"k.1", "k.1"},
                                           {"..", "%2E."},
                                           {"é", "%C3%A9"},
                                           {"%", "%25"}}) {
        EXPECT_EQ(escape_key_id(c.id), c.file);
        EXPECT_EQ(unescape_key_id(c.file), c.id);
    }
    // Decoding never fails: a cut-off or non-hex escape stays as text, while a valid one after it
    // is still decoded, lower-case digits included.
    EXPECT_EQ(unescape_key_id("a%2"), "a%2");
    EXPECT_EQ(unescape_key_id("%zz%2f"), "%zz/");
    // The byte FF alone is not valid UTF-8, so it comes back as the replacement character U+FFFD,
    // three bytes long.
    EXPECT_EQ(unescape_key_id("%FF"), "\xEF\xBF\xBD");
}

TEST(TelemetryKeyStoreFileMode, SavePrunesAndListsEveryKey) {
    TempDir t;
    TelemetryKeyStore store(t.dir / "keys", false);
    // save() returns an error or nothing, so a false value is success. The spaces around the id
    // are trimmed: the file below is named "k1".
    ASSERT_FALSE(store.save(SourceKind::Codex, " k1 ", "secret-one"));
    auto path = t.dir / "keys/krelo-telemetry-key-codex/k1";
    EXPECT_EQ(slurp(path), "secret-one");
    struct stat st {};
    ::stat(path.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ::stat((t.dir / "keys").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A leading "." is escaped, so the key is listed and prunes the older one.
    ASSERT_FALSE(store.save(SourceKind::Codex, ".k2", "secret-two"));
    ASSERT_FALSE(store.save(SourceKind::ClaudeCode, "c1", "secret-three"));
    auto refs = ok(store.indexed_refs());
    // Three saves leave two keys, because a save prunes the older key of its own source only:
    // ".k2" replaced "k1", and "c1" left Codex alone.
    ASSERT_EQ(refs.size(), 2u);
    EXPECT_EQ(refs[0], (TelemetryKeyRef{".k2", SourceKind::Codex}));
    EXPECT_EQ(refs[0].label(), "keychain://krelo-telemetry-key-codex/.k2");
    EXPECT_EQ(ok(store.latest_key_id(SourceKind::Codex)), std::optional<std::string>(".k2"));
    EXPECT_TRUE(ok(store.remove(SourceKind::Codex, ".k2")));
    // Removing a key that is already gone is a plain false, not an error.
    EXPECT_FALSE(ok(store.remove(SourceKind::Codex, ".k2")));
    EXPECT_EQ(ok(store.latest_key_id(SourceKind::Codex)), std::nullopt);
}

TEST(TelemetryKeyStoreFileMode, RefusalsNeverCarryTheSecret) {
    TempDir t;
    { std::ofstream(t.dir / "file") << "x"; }
    // The root lies below a regular file, so creating it must fail with "Not a directory". The
    // blank id and the unsupported source are still reported as such, ahead of that disk error.
    TelemetryKeyStore store(t.dir / "file" / "keys", false);
    struct Case { SourceKind source; std::string id; std::string display; };
    for (const auto& c : std::vector<Case>{
             {SourceKind::Codex, "  ", "telemetry key id is required"},
             {SourceKind::Pi, "k", "telemetry key storage is unsupported for Pi"},
             {SourceKind::Codex, "k", "telemetry key file operation failed for " + (t.dir / "file/keys").string() +
                                           ": Not a directory (os error 20)"}}) {
        auto e = store.save(c.source, c.id, "TOPSECRET");
        ASSERT_TRUE(e);
        EXPECT_EQ(e->display(), c.display);
        EXPECT_THAT(e->display(), Not(HasSubstr("TOPSECRET")));
    }
}

TEST(TelemetryKeyStoreFileMode, ConcurrentSavesLeaveExactlyOneKey) {
    for (int round = 0; round < 20; ++round) {
        TempDir t;
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([&, i] {
                // Each thread has a store of its own on the same folder, so whatever keeps saves
                // apart must work across store objects. Saves that interleaved could leave several
                // keys, or none if each pruned the other's.
                TelemetryKeyStore store(t.dir, false);
                EXPECT_FALSE(store.save(SourceKind::Codex, "k" + std::to_string(i), "s"));
            });
        for (auto& th : threads) th.join();
        TelemetryKeyStore store(t.dir, false);
        EXPECT_EQ(ok(store.indexed_refs()).size(), 1u) << "round " << round;
    }
}

TEST(TelemetryKeyStoreKeychainMode, SecretInKeychainEmptyIndexAndSweep) {
    TempDir t;
    auto kc = std::make_shared<MemoryKeychain>();
    TelemetryKeyStore store(t.dir / "telemetry-keys", true, kc);
    ASSERT_FALSE(store.save(SourceKind::Codex, "k1", "s1"));
    ASSERT_FALSE(store.save(SourceKind::ClaudeCode, ".c1", "s2"));
    EXPECT_EQ(slurp(t.dir / "telemetry-keys/krelo-telemetry-key-codex/k1"), "");
    EXPECT_EQ((kc->items[{"krelo-telemetry-key-codex", "k1"}]), "s1");
    // An index entry without its Keychain item, and unindexed leftovers.
    kc->items.erase({"krelo-telemetry-key-codex", "k1"});
    // With k1 gone from both places, Codex is left with k9, an index file without an item, and
    // "old", an item without an index file.
    fs::remove(t.dir / "telemetry-keys/krelo-telemetry-key-codex/k1");
    { std::ofstream(t.dir / "telemetry-keys/krelo-telemetry-key-codex/k9"); }
    kc->items[{"krelo-telemetry-key-codex", "old"}] = "x";
    kc->items[{"krelo.telemetry.device-secret", "d"}] = "x";
    kc->items[{"krelo.telemetry.device-secret", "e"}] = "x";

    auto sweep = ok(store.sweep_all());
    // An index file alone still counts as removed.
    EXPECT_EQ(sweep.removed,
              (std::vector<TelemetryKeyRef>{{"k9", SourceKind::Codex}, {".c1", SourceKind::ClaudeCode}}));
    EXPECT_TRUE(sweep.missing.empty());
    // The number in brackets counts the items removed for that service beyond the indexed ones:
    // "old" gives 1, "d" and "e" give 2.
    EXPECT_EQ(sweep.unindexed_removed,
              (std::vector<std::string>{"krelo-telemetry-key-codex/* (1)", "krelo.telemetry.device-secret/* (2)"}));
    EXPECT_TRUE(sweep.errors.empty());
    EXPECT_TRUE(kc->items.empty());
    EXPECT_FALSE(fs::exists(t.dir / "telemetry-keys"));

    ASSERT_FALSE(store.save(SourceKind::Codex, "k2", "s"));
    // The sweep itself still returns a result; the refused removal is listed in its errors.
    kc->forced_remove_failure = "status -36";
    auto failing = ok(store.sweep_all());
    ASSERT_EQ(failing.errors.size(), 1u);
    EXPECT_EQ(failing.errors[0], "failed to remove telemetry key: telemetry key store operation failed: status -36");
}

#include <sys/stat.h>

#include "krelo-core/platform/keychain.h"
#include "krelo-core/tool_paths.h"


// Exit code 44 is enough without any text. With another code the words decide, in any letter case.
// A tool ended by a signal does not count as missing, even though its code is 0.
TEST(SecurityToolMissing, RecognisesTheToolsWords) {
    struct Case { bool exited; int code; std::string err; bool missing; };
    for (const auto& c : std::vector<Case>{{true, 44, "", true},
                                           {true, 1, "The specified item could NOT BE FOUND in the keychain.", true},
                                           {true, 1, "security: Item not found", true},
                                           {true, 1, "denied", false},
                                           {false, 0, "", false}}) {
        krelo::core::ExitStatus status;
        status.exited = c.exited;
        status.code = c.code;
        status.signal = c.exited ? 0 : 9;
        EXPECT_EQ(security_cli_delete_reports_missing(status, c.err), c.missing) << c.err;
    }
}

TEST(TelemetryKeyStoreKeychainMode, PlatformKeychainAndSecurityToolStandIn) {
    TempDir t;
    krelo::platform::ScopedKeychain scoped(std::make_shared<krelo::platform::FileKeychain>(t.dir / "kc"));
    auto tool = t.dir / "security";
    // Logs its calls and always reports the item missing.
    std::ofstream(tool) << "#!/bin/sh\necho \"$*\" >> \"" << (t.dir / "calls").string()
                        << "\"\necho 'The specified item could not be found in the keychain.' >&2\nexit 44\n";
    ::chmod(tool.c_str(), 0755);
    krelo::core::ScopedToolPath security(krelo::core::Tool::Security, tool.string());

    TelemetryKeyStore store(t.dir / "telemetry-keys", true, platform_telemetry_keychain());
    ASSERT_FALSE(store.save(SourceKind::Codex, "k1", "s1"));
    auto found = krelo::platform::keychain()->find_generic_password("krelo-telemetry-key-codex", "k1");
    EXPECT_EQ(found.status, 0);
    EXPECT_EQ(found.data, "s1");
    EXPECT_EQ(slurp(t.dir / "telemetry-keys/krelo-telemetry-key-codex/k1"), "");

    auto sweep = ok(store.sweep_all());
    EXPECT_EQ(sweep.removed, (std::vector<TelemetryKeyRef>{{"k1", SourceKind::Codex}}));
    EXPECT_TRUE(sweep.errors.empty());
    EXPECT_TRUE(sweep.unindexed_removed.empty());
    // The lookup that gave status 0 after the save now gives another, so the item itself is gone,
    // not just its index file.
    EXPECT_EQ(krelo::platform::keychain()->find_generic_password("krelo-telemetry-key-codex", "k1").status, -25300);
    // One call for each service and none naming k1's account: the Keychain removed that item
    // without the tool. The tool's first "could not be found" ends the search in a service.
    EXPECT_EQ(slurp(t.dir / "calls"),
              "delete-generic-password -s krelo-telemetry-key-codex\n"
              "delete-generic-password -s krelo-telemetry-key-claude_code\n"
              "delete-generic-password -s krelo.telemetry.device-secret\n");
}

namespace {

using krelo::service::testing::UnwritableFolder;

// A failure in a folder the store may not write names the file or folder and
// the system's reason, in Keychain mode (the stand-in's items are files) as
// in file mode, and never carries the secret.
void key_store_failure_names_the_path(const UnwritableFolder& way) {
    using ::testing::AllOf;
    using ::testing::EndsWith;
    using ::testing::StartsWith;
    struct Case {
        const char* name;
        bool use_keychain;
        bool save;               // else the removal of a key saved before
        fs::path unwritable;     // below the support folder
        ::testing::Matcher<const std::string&> display;
    };
    TempDir t;
    const fs::path support = t.dir / "support";
    const fs::path kc = support / "keychain";
    const fs::path root = support / "telemetry-keys";
    const fs::path codex_index = root / "krelo-telemetry-key-codex";
    const std::string reason = way.reason;
    // A save has to create folders, so the support folder itself is made unwritable. Deleting a
    // file needs write access to the folder that holds it, so the removals name that folder
    // instead.
    const std::vector<Case> cases = {
        {"keychain mode, save", true, true, "",
         EndsWith("telemetry key store operation failed: failed to create " + kc.string() + ": " + reason)},
        {"keychain mode, removal", true, false, "keychain",
         AllOf(StartsWith("telemetry key store operation failed: failed to remove " + kc.string() + "/"),
               EndsWith(": " + reason + "; security CLI delete fallback failed: denied"))},
        {"file mode, save", false, true, "",
         EndsWith("telemetry key file operation failed for " + root.string() + ": " + reason)},
        {"file mode, removal", false, false, "telemetry-keys/krelo-telemetry-key-codex",
         EndsWith("telemetry key file operation failed for " + (codex_index / "k1").string() + ": " + reason)},
    };
    // The fallback for a deletion the Keychain refuses, refusing too.
    const fs::path tool = t.dir / "security";
    // "denied" with exit 1 is not read as a missing item, so the fallback counts as failed and its
    // words join the message.
    std::ofstream(tool) << "#!/bin/sh\necho denied >&2\nexit 1\n";
    ::chmod(tool.c_str(), 0755);
    krelo::core::ScopedToolPath security(krelo::core::Tool::Security, tool.string());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(support);
        fs::create_directories(support);
        krelo::platform::ScopedKeychain scoped(std::make_shared<krelo::platform::FileKeychain>(kc));
        TelemetryKeyStore store(root, c.use_keychain, c.use_keychain ? platform_telemetry_keychain() : nullptr);
        if (!c.save) {
            // Saved while the folder can still be written, so the removal is the one step left to
            // fail.
            ASSERT_FALSE(store.save(SourceKind::Codex, "k1", "TOPSECRET"));
        }
        // The result comes back as text. "saved" or "removed" means the operation went through,
        // and matches none of the expected messages.
        const std::string display = way.run(support / c.unwritable, [&]() -> std::string {
            if (c.save) {
                auto failed = store.save(SourceKind::Codex, "k1", "TOPSECRET");
                return failed ? failed->display() : "saved";
            }
            auto removed = store.remove(SourceKind::Codex, "k1");
            if (auto* e = std::get_if<TelemetryKeychainError>(&removed)) return e->display();
            return "removed";
        });
        if (display == "skip") {
            GTEST_SKIP() << "no private mount namespace here";
        }
        EXPECT_THAT(display, AllOf(c.display, Not(HasSubstr("TOPSECRET"))));
    }
}

}  // namespace

TEST(TelemetryKeyStoreFailures, ReadOnlyFolderNamesThePathAndTheReason) {
    key_store_failure_names_the_path(krelo::service::testing::read_only_folder());
}

// Runs the same four cases; only the way the folder is made unwritable, and the reason expected
// with it, differ.
TEST(TelemetryKeyStoreFailures, ReadOnlyFileSystemNamesThePathAndTheReason) {
    key_store_failure_names_the_path(krelo::service::testing::read_only_mount());
}
