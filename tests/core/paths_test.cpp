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

TEST_F(PathsFixture, HomeUnsetUsesAPrivateTemporaryDirectory) {
    env.unset("HOME");
    const auto tmp = dir.path() / "tmp";
    const auto runtime = dir.path() / "run";
    const auto fallback = std::filesystem::path("/tmp/krelo-" + std::to_string(::geteuid()));
    std::filesystem::create_directory(tmp);
    std::filesystem::create_directory(runtime);
    ::chmod(runtime.c_str(), 0700);
    struct Case {
        const char* name;
        std::optional<std::string> home;
        std::optional<std::string> tmpdir;
        mode_t tmp_mode;
        std::optional<std::string> runtime_dir;
        std::filesystem::path expected;
    };
    const Case cases[] = {
        {"private TMPDIR", std::nullopt, tmp.string(), 0700, runtime.string(), tmp},
        {"shared TMPDIR falls to the runtime dir", std::nullopt, tmp.string(), 01777, runtime.string(), runtime},
        {"group-writable TMPDIR is not used", std::nullopt, tmp.string(), 0770, std::nullopt, fallback},
        {"TMPDIR=/tmp is not used", std::nullopt, std::string("/tmp"), 0700, std::nullopt, fallback},
        {"relative TMPDIR is not used", std::nullopt, std::string("t"), 0700, std::nullopt, fallback},
        {"no TMPDIR", std::nullopt, std::nullopt, 0700, runtime.string(), runtime},
        {"empty HOME counts as unset", std::string(""), tmp.string(), 0700, std::nullopt, tmp},
        {"relative HOME counts as unset", std::string("home/ada"), std::nullopt, 0700, runtime.string(), runtime},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::chmod(tmp.c_str(), c.tmp_mode);
        for (auto [name, value] : {std::pair{"HOME", c.home}, {"TMPDIR", c.tmpdir}, {"XDG_RUNTIME_DIR", c.runtime_dir}})
            value ? env.set(name, *value) : env.unset(name);
        EXPECT_EQ(default_support_dir(), c.expected / "Krelo");
        EXPECT_EQ(per_user_temp_dir(), c.expected);
        if (!c.home || !c.home->starts_with('/')) {
            env.unset("KRELO_SERVICE_SOCKET");
            EXPECT_EQ(default_socket_path(), c.expected / "krelo-service.sock");
        }
    }
    // A runtime directory others can enter is not used either.
    env.unset("TMPDIR");
    env.set("XDG_RUNTIME_DIR", runtime.string());
    ::chmod(runtime.c_str(), 0755);
    EXPECT_EQ(default_support_dir(), fallback / "Krelo");
    EXPECT_TRUE(is_private_directory(fallback));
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
