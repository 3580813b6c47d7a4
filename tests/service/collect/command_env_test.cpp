// The tool search path the daemon uses for the agents' programs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "krelo-service/collect/command_env.h"
#include "support/group_records.h"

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
        // The first spelling is kept; a child's PATH names each folder once.
        {"trailing slashes name the same folder", "/usr/bin/:/usr/bin:/a//:/a/:/a", std::nullopt, false,
         {"/usr/bin/", "/a//"}},
        {"a fixed folder written with a slash", "/usr/bin/:/sbin//", "/Users/a/", true,
         {"/usr/bin/", "/sbin//", "/Users/a/.local/bin", "/opt/homebrew/bin", "/usr/local/bin", "/bin", "/usr/sbin"}},
        {"the root folder stays itself", "/://:/bin", std::nullopt, false, {"/", "/bin"}},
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

// A tool another account could replace is never the one found: a folder or
// a file that another user owns, or that other users or a group with other
// members can write to, is passed over for the next folder holding the
// tool. The administrators' group and a group with no member but the user
// are no one else.
TEST_F(DaemonCommandEnvLookup, SkipsWhatAnotherUserCouldReplace) {
    const uid_t other = ::geteuid() == 65534 ? 65533 : 65534;
    const auto shared = krelo::testing::group_with_another_member();
    const auto private_group = krelo::testing::group_with_no_member_but_us();
    if (::geteuid() != 0 || !shared || !private_group) GTEST_SKIP() << "needs root and both kinds of group";
    struct Shape {
        const char* name;
        mode_t mode;
        bool another_users;
        std::optional<gid_t> group;
        bool trusted;
    };
    const Shape folders[] = {{"own folder", 0755, false, std::nullopt, true},
                             {"folder open to all", 0777, false, std::nullopt, false},
                             {"sticky folder open to all", 01777, false, std::nullopt, false},
                             {"folder writable by a shared group", 0775, false, shared, false},
                             {"folder writable by the administrators' group", 0775, false, 0, true},
                             {"folder writable by a group of the user alone", 0775, false, private_group, true},
                             {"another user's folder", 0755, true, std::nullopt, false}};
    const Shape files[] = {{"own file", 0755, false, std::nullopt, true},
                           {"file writable by a shared group", 0775, false, shared, false},
                           {"file writable by the administrators' group", 0775, false, 0, true},
                           {"another user's file", 0755, true, std::nullopt, false}};
    auto place = [&](const fs::path& at, const Shape& shape) {
        const uid_t owner = shape.another_users ? other : static_cast<uid_t>(-1);
        const gid_t group = shape.group.value_or(static_cast<gid_t>(-1));
        if ((shape.another_users || shape.group) && ::chown(at.c_str(), owner, group) != 0) return false;
        return ::chmod(at.c_str(), shape.mode) == 0;
    };
    const fs::path fallback = root / "fallback";
    fs::create_directory(fallback);
    std::ofstream(fallback / "codex") << "#!/bin/sh\n";
    ASSERT_TRUE(place(fallback, folders[0]) && place(fallback / "codex", files[0]));
    int n = 0;
    for (const auto& folder : folders)
        for (const auto& file : files) {
            SCOPED_TRACE(std::string(folder.name) + ", " + file.name);
            const fs::path dir = root / ("case-" + std::to_string(n++));
            fs::create_directory(dir);
            std::ofstream(dir / "codex") << "#!/bin/sh\n";
            ASSERT_TRUE(place(dir / "codex", file) && place(dir, folder));
            const std::string list = dir.string() + ":" + fallback.string();
            ::setenv("KRELO_COMMAND_SEARCH_PATH", list.c_str(), 1);
            EXPECT_EQ(krelo::service::executable_path("codex"), (folder.trusted && file.trusted ? dir : fallback) / "codex");
            // A child is handed only the folders the search may use.
            EXPECT_EQ(krelo::service::path_env(), folder.trusted ? list : fallback.string());
        }
}

// Where a tool really is counts, not only the folder it is listed in: a
// link into a folder open to all, or the user's folder inside one, is
// passed over; the user's link to a tool in a trusted folder is found, as
// the joined path.
TEST_F(DaemonCommandEnvLookup, JudgesTheWholeWayToTheTool) {
    const fs::path open = root / "open", own = root / "own", fallback = root / "fallback";
    for (const fs::path& tool : {open / "codex", open / "inner" / "codex", own / "codex", fallback / "codex"}) {
        fs::create_directories(tool.parent_path());
        std::ofstream(tool) << "#!/bin/sh\n";
        ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
    }
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    struct Row {
        const char* name;
        fs::path folder;  // holds the `codex` asked for, as a file or a link
        std::optional<fs::path> link_to;
        bool found;
    };
    const Row rows[] = {
        {"a link into a folder open to all", root / "links-open", open / "codex", false},
        {"the user's folder inside a folder open to all", open / "inner", std::nullopt, false},
        {"a link to a tool in a trusted folder", root / "links-own", own / "codex", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.link_to) {
            fs::create_directories(row.folder);
            fs::create_symlink(*row.link_to, row.folder / "codex");
        }
        const std::string list = row.folder.string() + ":" + fallback.string();
        ::setenv("KRELO_COMMAND_SEARCH_PATH", list.c_str(), 1);
        EXPECT_EQ(krelo::service::executable_path("codex"), (row.found ? row.folder : fallback) / "codex");
    }
}

// A script is found only where the interpreter it names passes too, `env
// NAME` looked for on the PATH a child gets, a refused `node` passed over
// for the next; a tool whose interpreter is missing is still found (its run
// fails as the kernel's would), one whose env line cannot be followed is not.
TEST_F(DaemonCommandEnvLookup, JudgesTheInterpreterAScriptNames) {
    const fs::path open = root / "open", first = root / "first", fallback = root / "fallback";
    auto script = [](const fs::path& at, const std::string& first_line) {
        fs::create_directories(at.parent_path());
        std::ofstream(at) << first_line << "\n";
        ASSERT_EQ(::chmod(at.c_str(), 0755), 0);
    };
    script(open / "node", "#!/bin/sh");
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    script(fallback / "codex", "#!/bin/sh");
    struct Row {
        const char* name;
        std::string first_line;
        bool node_link_into_open;  // first/node leads into the folder open to all
        bool node_in_fallback;
        bool found_first;
    };
    const Row rows[] = {
        {"a #! line into a folder open to all", "#!" + (open / "node").string(), false, false, false},
        {"env node, node only a link into a folder open to all", "#!/usr/bin/env node", true, false, false},
        {"env node, a refused node passed over for the next", "#!/usr/bin/env node", true, true, true},
        {"a missing interpreter", "#!" + (first / "missing").string(), false, false, true},
        {"env with an option it cannot follow", "#!/usr/bin/env -S node \"x\"", false, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(first);
        fs::remove(fallback / "node");
        script(first / "codex", row.first_line);
        if (row.node_link_into_open) fs::create_symlink(open / "node", first / "node");
        if (row.node_in_fallback) script(fallback / "node", "#!/bin/sh");
        const std::string list = first.string() + ":" + fallback.string();
        ::setenv("KRELO_COMMAND_SEARCH_PATH", list.c_str(), 1);
        EXPECT_EQ(krelo::service::executable_path("codex"), (row.found_first ? first : fallback) / "codex");
    }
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
