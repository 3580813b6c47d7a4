/*
 * Exercises the file-backed device, account, connection and source-state stores against real files
 * in a temporary directory. The fixture points the support directory there through an environment
 * variable, so default-constructed stores and the tests' own reads and writes meet at the same
 * paths. Tests either plant raw text and load or reset it, or save a record and compare the bytes
 * on disk. Store failures are matched by the start of their message, which carries the action and
 * the path. The last test checks the identifier predicates and touches no file.
 */
#include <gmock/gmock.h>
#include "krelo-core/account_store.h"

#include "core/core_fixture.h"

using ::testing::HasSubstr;

namespace krelo::core {
namespace {

using test::read_text;
using test::write_text;

struct StoresFixture : ::testing::Test {
    test::TempDir dir;
    test::EnvGuard env;
    void SetUp() override {
        env.set("KRELO_LOCAL_PLATFORM_SUPPORT_DIR", (dir.path() / "support").string());
        // Cleared so that a base URL set in the developer's shell cannot reach a test that does
        // not set its own.
        env.unset("KRELO_API_BASE_URL");
    }
    std::filesystem::path at(const char* name) { return dir.path() / "support" / name; }
};

TEST_F(StoresFixture, DeviceSaveFormatModesAndRoundTrip) {
    FileDeviceStore store;
    // SetUp names the support directory without creating it, so this save has to make it, with the
    // 0700 mode checked below.
    ASSERT_TRUE(store.save({"dev_1", std::nullopt, {}}));
    // The exact bytes matter: two-space indent, an explicit null for the absent machine id and no
    // newline at the end.
    EXPECT_EQ(read_text(at("device.json")), "{\n  \"device_id\": \"dev_1\",\n  \"machine_id\": null,\n  \"sources\": []\n}");
    EXPECT_EQ(test::file_mode(at("device.json")), 0600u);
    EXPECT_EQ(test::file_mode(at("device.json").parent_path()), 0700u);
    LocalDeviceBinding b{"dev_2", "krm_é", {"codex", "pi"}};
    ASSERT_TRUE(store.save(b));
    // Non-ASCII text goes to disk as it is, not as an escape sequence.
    EXPECT_THAT(read_text(at("device.json")), HasSubstr("krm_é"));
    EXPECT_EQ(store.load().value(), b);
}

TEST_F(StoresFixture, NullAndMissingFiles) {
    // For a device, null with trailing whitespace is a valid way to say there is no record; the
    // account store rejects null as a parse error.
    write_text(at("device.json"), "null \n");
    EXPECT_EQ(FileDeviceStore().load().value(), std::nullopt);
    write_text(at("account.json"), "null");
    auto acct = FileAccountStore().load();
    ASSERT_FALSE(acct);
    EXPECT_TRUE(acct.error().message().starts_with("parse account binding " + at("account.json").string() + ": "));
    // No connection.json was written: a missing file loads and resets as an empty optional, not as
    // an error.
    EXPECT_EQ(FileConnectionStore().load().value(), std::nullopt);
    EXPECT_EQ(FileConnectionStore().reset().value(), std::nullopt);
}

TEST_F(StoresFixture, ParseErrorsAndResetKeepsCorruptFile) {
    struct Case {
        std::string text, message;
    } cases[] = {
        {"{\"device_id\":\"a\"}", "missing field `sources` at line 1 column 16"},
        {"{\"device_id\":\"a\",\"device_id\":\"b\",\"sources\":[]}", "duplicate field `device_id`"},
        {"{\"device_id\":\"a\",\"sources\":[1]}", "invalid type"},
        {"{\"device_id\":\"a\",\"sources\":[]} x", "trailing"},
    };
    for (const auto& c : cases) {
        write_text(at("device.json"), c.text);
        // Reset has to parse the record it would return, so unreadable text fails before the
        // removal and the file stays for inspection.
        auto r = FileDeviceStore().reset();
        ASSERT_FALSE(r) << c.text;
        EXPECT_TRUE(r.error().message().starts_with("parse device binding " + at("device.json").string())) << r.error().message();
        // Only the first eight characters are matched, such as "duplicat" or "trailing", which is
        // enough to tell the kinds of error apart.
        EXPECT_THAT(r.error().message(), HasSubstr(c.message.substr(0, 8))) << r.error().message();
        EXPECT_TRUE(std::filesystem::exists(at("device.json")));
    }
    // The byte 0xff is never valid UTF-8, so this fails while reading, with a different prefix
    // from the parse errors above.
    write_text(at("device.json"), "\xff");
    EXPECT_TRUE(FileDeviceStore().load().error().message().starts_with("read device binding "));
}

TEST_F(StoresFixture, ConnectionBaseUrlDefaultsAtReadAndClaimCodeOmitted) {
    write_text(at("connection.json"), "{\"setup_run_id\":\"r\",\"setup_run_token_expires_at\":\"t\",\"extra\":1}");
    // The spaces and the trailing slash are there to be stripped when the default is filled in.
    env.set("KRELO_API_BASE_URL", " https://x.test/ ");
    auto c = FileConnectionStore().load().value();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->api_base_url, "https://x.test");
    ASSERT_TRUE(FileConnectionStore().save(*c));
    // The default taken at load is now stored, and the unknown "extra" key was accepted on load
    // but is not written back.
    EXPECT_EQ(read_text(at("connection.json")),
              "{\n  \"setup_run_id\": \"r\",\n  \"setup_run_token_expires_at\": \"t\",\n  \"machine_id\": null,\n"
              "  \"api_base_url\": \"https://x.test\"\n}");
    // A null URL is not the same as a missing key: no default is applied, and load and reset both
    // fail.
    write_text(at("connection.json"), "{\"setup_run_id\":\"r\",\"setup_run_token_expires_at\":\"t\",\"api_base_url\":null}");
    EXPECT_FALSE(FileConnectionStore().load());
    auto removed = FileConnectionStore().reset();
    EXPECT_FALSE(removed);
}

TEST_F(StoresFixture, ResetReturnsRemovedRecord) {
    protocol::LocalAccountBinding a;
    ASSERT_TRUE(FileAccountStore().save(a));
    EXPECT_EQ(FileAccountStore().reset().value(), a);
    EXPECT_FALSE(std::filesystem::exists(at("account.json")));
    FileSourceStateStore s(dir.path() / "support" / "sources" / source_state_file_name("pi"));
    ASSERT_TRUE(s.save({"2026-01-01T00:00:00Z", std::nullopt}));
    EXPECT_EQ(read_text(s.path), "{\n  \"first_seen_at\": \"2026-01-01T00:00:00Z\",\n  \"last_health\": null\n}");
    EXPECT_EQ(s.reset().value()->first_seen_at, "2026-01-01T00:00:00Z");
}

TEST_F(StoresFixture, SaveErrorsCarryContext) {
    // A regular file stands where a parent directory is needed, so the save fails at creating the
    // directory and the message names that directory.
    write_text(dir.path() / "file", "x");
    FileDeviceStore s(dir.path() / "file" / "sub" / "device.json");
    auto r = s.save({"d", {}, {}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("create secret dir " + (dir.path() / "file" / "sub").string() + ": "));
}

TEST_F(StoresFixture, PersistentIdentifiers) {
    // At least 16 characters must follow the prefix: 15 fail, and padding with spaces does not
    // make up the difference. The prefix is case-sensitive, and each of the two prefixes satisfies
    // one predicate only.
    struct Case {
        std::string id;
        bool machine, installation;
    } cases[] = {
        {"krm_" + std::string(15, 'a'), false, false},
        {"krm_" + std::string(16, 'a'), true, false},
        {"  krm_" + std::string(15, 'a') + "  ", false, false},
        {"KRM_" + std::string(16, 'a'), false, false},
        {"kri_" + std::string(16, 'a'), false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_persistent_machine_id(c.id), c.machine) << c.id;
        EXPECT_EQ(is_persistent_installation_id(c.id), c.installation) << c.id;
    }
}

}  // namespace
}  // namespace krelo::core
