// Whether telemetry is set up for a source: a stored telemetry key, else relay
// device credentials (binding and secret) that list the source.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "krelo-core/token_store.h"
#include "krelo-service/sources/telemetry_configuration.h"
#include "krelo-service/sources/keychain.h"
#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;
using krelo::protocol::SourceKind;
using namespace krelo::service;

// Builds a small on-disk state for each case and checks which sources count as having telemetry
// set up, asking both source by source and through one combined configuration. The fixture points
// three environment variables at folders under a root named after the running test, so they must
// be set before a helper writes anything. The helpers then add a device file, a device secret or a
// stored key, and reset() clears all three folders between cases.
class TelemetryConfigured : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::path(std::getenv("HOME")) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(root_ / "support");
        env_.set("KRELO_LOCAL_PLATFORM_SUPPORT_DIR", (root_ / "support").string());
        env_.set("KRELO_SERVICE_SECRET_FALLBACK_DIR", (root_ / "secrets").string());
        env_.set("KRELO_TELEMETRY_KEY_STORE_DIR", (root_ / "keys").string());
    }
    // Deletes whatever stands at the three paths, a plain file included, so no case inherits state
    // from the one before. Only support is made again, because device() opens a file inside it and
    // an output stream creates no folders.
    void reset() {
        for (const char* d : {"support", "secrets", "keys"}) fs::remove_all(root_ / d);
        fs::create_directories(root_ / "support");
    }
    // Takes the list as ready JSON text. The stream is a temporary, so the file is flushed and
    // closed before the helper returns.
    void device(const std::string& sources) {
        std::ofstream(root_ / "support" / "device.json") << R"({"device_id":"dev_1","sources":)" + sources + "}";
    }
    void device_secret() {
        ASSERT_TRUE(krelo::core::KeychainSecretStore(krelo::core::kRelayDeviceSecretAccount).save("dev-secret"));
    }
    // save() returns an optional that is empty on success, hence the check for no value.
    void key(SourceKind source) {
        EXPECT_FALSE(TelemetryKeyStore::production().save(source, "key_1", "otel-secret").has_value());
    }
    fs::path root_;
    krelo::testing::ScopedEnv env_;
};

TEST_F(TelemetryConfigured, KeyStoreFirstThenTheDeviceCredentials) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        bool codex;
        bool claude_code;
    };
    const Case cases[] = {
        {"nothing set up", [] {}, false, false},
        {"device binding without its secret does not count", [&] { device(R"(["codex","claude_code"])"); }, false,
         false},
        {"device credentials listing codex", [&] { device(R"(["codex"])"), device_secret(); }, true, false},
        {"only the exact wire name counts", [&] { device(R"(["claude-code"])"), device_secret(); }, false, false},
        {"a stored key without any device", [&] { key(SourceKind::ClaudeCode); }, false, true},
        {"a key and a device for the other source", [&] { key(SourceKind::Codex), device(R"(["claude_code"])"),
                                                              device_secret(); },
         true, true},
        {"an unreadable key store counts as no key",
         [&] {
             // A plain file sits where the key folder belongs. Codex must still come out true
             // through the device, and Claude Code false instead of an error.
             std::ofstream(root_ / "keys") << "not a directory";
             device(R"(["codex"])");
             device_secret();
         },
         true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        c.prepare();
        // The results are optionals: false means known and not set up, which differs from the
        // empty result expected for Pi.
        EXPECT_EQ(telemetry_configured_for_source(SourceKind::Codex), c.codex);
        EXPECT_EQ(telemetry_configured_for_source(SourceKind::ClaudeCode), c.claude_code);
        EXPECT_EQ(telemetry_configured_for_source(SourceKind::Pi), std::nullopt);
        const TelemetryConfiguration all = current_telemetry_configuration();
        EXPECT_EQ(all.for_source(SourceKind::Codex), c.codex);
        EXPECT_EQ(all.for_source(SourceKind::ClaudeCode), c.claude_code);
        EXPECT_EQ(all.for_source(SourceKind::Pi), std::nullopt);
    }
}

}  // namespace
