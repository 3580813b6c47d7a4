#include <sys/stat.h>
#include <unistd.h>

#include "core/core_fixture.h"
#include "krelo-core/account_store.h"
#include "krelo-core/local_client.h"
#include "krelo-core/support_paths.h"

namespace krelo::core {
namespace {

struct PathsFixture : ::testing::Test {
    test::EnvGuard env;
    test::TempDir dir;
    void SetUp() override {
        for (auto n : {"KRELO_LOCAL_PLATFORM_SUPPORT_DIR", "KRELO_SERVICE_SOCKET", "KRELO_API_BASE_URL", "TMPDIR",
                       "XDG_RUNTIME_DIR"})
            env.unset(n);
        env.set("HOME", "/Users/ada");
    }
};

TEST_F(PathsFixture, OverrideMovesSupportButNotSocket) {
    env.set("KRELO_LOCAL_PLATFORM_SUPPORT_DIR", " /srv/k ");
    EXPECT_EQ(default_support_dir(), std::filesystem::path(" /srv/k "));
    EXPECT_EQ(default_sources_dir(), std::filesystem::path(" /srv/k /sources"));
    EXPECT_EQ(default_socket_path(), std::filesystem::path("/Users/ada/Library/Application Support/Krelo/krelo-service.sock"));
    env.set("KRELO_SERVICE_SOCKET", "/run/s.sock");
    EXPECT_EQ(default_socket_path(), std::filesystem::path("/run/s.sock"));
    env.set("KRELO_LOCAL_PLATFORM_SUPPORT_DIR", "\xff");
    EXPECT_EQ(default_support_dir(), std::filesystem::path("/Users/ada/Library/Application Support/Krelo"));
    EXPECT_EQ(source_state_file_name("claude_code"), "claude_code-state.json");
}

TEST_F(PathsFixture, HomeUnsetUsesTmpdirThenPrivateRuntimeDir) {
    env.unset("HOME");
    env.set("TMPDIR", "/var/tmp/t");
    EXPECT_EQ(default_support_dir(), std::filesystem::path("/var/tmp/t/Krelo"));
    EXPECT_EQ(default_socket_path(), std::filesystem::path("/var/tmp/t/krelo-service.sock"));
    env.unset("TMPDIR");
    auto runtime = dir.path() / "run";
    std::filesystem::create_directory(runtime);
    ::chmod(runtime.c_str(), 0700);
    env.set("XDG_RUNTIME_DIR", runtime.string());
    EXPECT_EQ(default_support_dir(), runtime / "Krelo");
    // A runtime directory others can enter is not used.
    ::chmod(runtime.c_str(), 0755);
    auto fallback = default_support_dir();
    EXPECT_NE(fallback, runtime / "Krelo");
    EXPECT_EQ(fallback, std::filesystem::path("/tmp/krelo-" + std::to_string(::geteuid())) / "Krelo");
    EXPECT_TRUE(is_private_directory(fallback.parent_path()));
}

TEST_F(PathsFixture, PrivateDirectoryCheck) {
    auto d = dir.path() / "d";
    std::filesystem::create_directory(d);
    ::chmod(d.c_str(), 0700);
    EXPECT_TRUE(is_private_directory(d));
    auto link = dir.path() / "link";
    std::filesystem::create_directory_symlink(d, link);
    EXPECT_FALSE(is_private_directory(link));
    ::chmod(d.c_str(), 0770);
    EXPECT_FALSE(is_private_directory(d));
    EXPECT_FALSE(is_private_directory(dir.path() / "missing"));
}

TEST_F(PathsFixture, ApiBaseUrlDefault) {
    const std::string builtin = builtin_api_host_base_url();
    EXPECT_TRUE(builtin.starts_with("https://"));
    EXPECT_FALSE(builtin.ends_with("/"));
    struct Case {
        const char* env;
        std::string want;
    } cases[] = {
        {nullptr, builtin},
        {"", builtin},
        {"  ///  ", builtin},
        {"  https://x.test/// ", "https://x.test"},
        {"https://x.test/ ", "https://x.test"},
        {"https://x.test /", "https://x.test "},
    };
    for (const auto& c : cases) {
        if (c.env)
            env.set("KRELO_API_BASE_URL", c.env);
        else
            env.unset("KRELO_API_BASE_URL");
        EXPECT_EQ(default_connection_api_base_url(), c.want) << (c.env ? c.env : "(unset)");
    }
}

}  // namespace
}  // namespace krelo::core
