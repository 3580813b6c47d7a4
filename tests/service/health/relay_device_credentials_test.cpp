// The relay device credentials: the binding and the secret from the support
// directory, and the relay-token request body built from the binding.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "krelo-core/token_store.h"
#include "krelo-service/health/relay_device_credentials.h"
#include "protocol/json/writer.h"
#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;
using krelo::service::load_snapshot_device_credentials;
using krelo::service::relay_token_request_payload;

// Points the credential loader at directories of the running test, one for the binding file and
// one for the secret, so each can be missing on its own.
class RelayDeviceCredentials : public ::testing::Test {
protected:
    void SetUp() override {
        // The test name keeps the files of one test away from the next. HOME must be set, since a
        // path cannot be built from a null pointer.
        root_ = fs::path(std::getenv("HOME")) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(root_ / "support");
        env_.set("KRELO_LOCAL_PLATFORM_SUPPORT_DIR", (root_ / "support").string());
        env_.set("KRELO_SERVICE_SECRET_FALLBACK_DIR", (root_ / "secrets").string());
    }
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is loaded.
    void write_binding(const std::string& text) { std::ofstream(root_ / "support" / "device.json") << text; }
    fs::path root_;
    krelo::testing::ScopedEnv env_;
};

// Binding and secret are both missing here, so the message shows which is checked first.
TEST_F(RelayDeviceCredentials, MissingBindingIsNamedBeforeTheSecret) {
    auto loaded = load_snapshot_device_credentials();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), "relay device binding is missing");
}

// A null machine id is accepted in the binding, so loading gets as far as the secret. The store's
// own message follows the prefix.
TEST_F(RelayDeviceCredentials, MissingSecretNamesTheStoreError) {
    write_binding(R"({"device_id":"dev-1","machine_id":null,"sources":["codex"]})");
    auto loaded = load_snapshot_device_credentials();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), "relay device secret is missing: control token is missing");
}

TEST_F(RelayDeviceCredentials, BindingAndSecretLoadTogether) {
    write_binding(R"({"device_id":"dev-1","machine_id":"m-1","sources":["codex","claude_code"]})");
    ASSERT_TRUE(krelo::core::KeychainSecretStore(krelo::core::kRelayDeviceSecretAccount).save("s3cret"));
    auto loaded = load_snapshot_device_credentials();
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->binding.device_id, "dev-1");
    EXPECT_EQ(loaded->device_secret, "s3cret");
}

// An absent, empty or blank machine id drops the key entirely, while "  m-1 " becomes "m-1". The
// device id does not appear in the body.
TEST(RelayTokenRequestPayload, MachineIdTrimmedOrLeftOutAndKeysSorted) {
    struct Case {
        std::optional<std::string> machine_id;
        const char* body;
    } cases[] = {
        {std::nullopt, R"({"client_name":"krelo-service","client_version":"0.1.42","platform":"macos","source":"codex"})"},
        {"", R"({"client_name":"krelo-service","client_version":"0.1.42","platform":"macos","source":"codex"})"},
        {" \t ", R"({"client_name":"krelo-service","client_version":"0.1.42","platform":"macos","source":"codex"})"},
        {"  m-1 ",
         R"({"client_name":"krelo-service","client_version":"0.1.42","machine_id":"m-1","platform":"macos","source":"codex"})"},
    };
    for (const auto& c : cases) {
        krelo::core::LocalDeviceBinding binding;
        binding.device_id = "dev-1";
        binding.machine_id = c.machine_id;
        auto body = relay_token_request_payload(binding, "codex");
        EXPECT_EQ(krelo::protocol::json::to_compact(body), c.body);
        // Both writers must give the same text, which holds when the keys already stand in sorted
        // order.
        EXPECT_EQ(krelo::protocol::json::to_sorted(body), c.body);
    }
}

}  // namespace
