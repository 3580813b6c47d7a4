// The tool search path the daemon uses for the agents' programs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "krelo-service/collect/command_env.h"

namespace {

namespace fs = std::filesystem;
using krelo::service::executable_search_dirs_from;

std::vector<std::string> texts(const std::vector<fs::path>& dirs) {
    std::vector<std::string> out;
    for (const auto& d : dirs) out.push_back(d.string());
    return out;
}

TEST(DaemonCommandEnv, SearchDirectories) {
    struct Case {
        const char* name;
        std::optional<std::string> list;
        std::optional<std::string> home;
        bool fixed;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"duplicates keep their first place", "/usr/bin:/opt/homebrew/bin", "/Users/a", true,
         {"/usr/bin", "/opt/homebrew/bin", "/Users/a/.local/bin", "/usr/local/bin", "/bin", "/usr/sbin", "/sbin"}},
        {"override alone", "/tmp/tools", std::nullopt, false, {"/tmp/tools"}},
        // Empty and relative entries would name the working directory.
        {"empty override names no directory", "", std::nullopt, false, {}},
        {"empty entries skipped", ":/a::/b:", std::nullopt, false, {"/a", "/b"}},
        {"relative entries skipped", ".:bin:./x:../y:~/z:/a: /b", std::nullopt, false, {"/a"}},
        {"empty home adds nothing", std::nullopt, "", true,
         {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}},
        {"relative home adds nothing", "/a", "home", false, {"/a"}},
        {"equal as paths", "/a/b:/a//b", std::nullopt, false, {"/a/b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(texts(executable_search_dirs_from(c.list, c.home, c.fixed)), c.expected);
    }
}

class DaemonCommandEnvLookup : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/krelo-env-XXXXXX";
        root = ::mkdtemp(pattern);
        fs::create_directories(root / "one" / "tool");  // a directory named like the program
        fs::create_directories(root / "two");
        std::ofstream(root / "real") << "#!/bin/sh\n";
        fs::create_symlink(root / "real", root / "two" / "tool");
        if (const char* v = std::getenv("KRELO_COMMAND_SEARCH_PATH")) saved = v;
    }
    void TearDown() override {
        if (saved) ::setenv("KRELO_COMMAND_SEARCH_PATH", saved->c_str(), 1);
        else ::unsetenv("KRELO_COMMAND_SEARCH_PATH");
        fs::remove_all(root);
    }
    fs::path root;
    std::optional<std::string> saved;
};

TEST_F(DaemonCommandEnvLookup, SkipsDirectoriesAndFollowsLinks) {
    std::string list = (root / "one").string() + ":" + (root / "two").string();
    ::setenv("KRELO_COMMAND_SEARCH_PATH", list.c_str(), 1);
    EXPECT_EQ(krelo::service::executable_path("tool"), root / "two" / "tool");
    EXPECT_EQ(krelo::service::executable_path("absent"), std::nullopt);
    EXPECT_EQ(krelo::service::path_env(), list);
}

TEST_F(DaemonCommandEnvLookup, EmptyOrRelativeEntriesAreNeitherSearchedNorHandedOn) {
    // A relative entry that names a real directory holding the tool, from
    // where the test runs, is skipped all the same.
    const std::string relative = fs::relative(root / "two").string();
    ASSERT_FALSE(relative.starts_with('/'));
    for (const std::string& list : {std::string(""), std::string(":"), relative, ":" + relative + ":"}) {
        SCOPED_TRACE("KRELO_COMMAND_SEARCH_PATH=\"" + list + "\"");
        ::setenv("KRELO_COMMAND_SEARCH_PATH", list.c_str(), 1);
        EXPECT_EQ(krelo::service::executable_path("tool"), std::nullopt);
        EXPECT_EQ(krelo::service::path_env(), std::optional<std::string>(""));
    }
    const std::string list = ":" + relative + ":" + (root / "two").string() + ":";
    ::setenv("KRELO_COMMAND_SEARCH_PATH", list.c_str(), 1);
    EXPECT_EQ(krelo::service::executable_path("tool"), root / "two" / "tool");
    EXPECT_EQ(krelo::service::path_env(), (root / "two").string());
}

}  // namespace
