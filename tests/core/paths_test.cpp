/*
 * Checks how the support, sources, socket and temporary directories and the API base URL are
 * worked out from the environment, and how directories are then accepted, created or refused. Each
 * test sets variables, and where needed builds real directories with exact modes, then calls the
 * resolvers and compares paths, modes and error messages. The environment and the umask belong to
 * the whole process, so tests and loop rows must set up their own state before calling anything.
 * Absolute HOME paths are compared only as text; permission checks run on directories under the
 * fixture's temporary directory, or on the per-user fallback in /tmp.
 */
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/core_fixture.h"
#include "krelo-core/account_store.h"
#include "krelo-core/local_client.h"
#include "krelo-core/support_paths.h"

using ::testing::HasSubstr;

namespace krelo::core {
namespace {

struct PathsFixture : ::testing::Test {
    test::EnvGuard env;
    test::TempDir dir;
    void SetUp() override {
        // These would redirect the results, so values from the machine running the tests are
        // cleared first. A test that needs one sets it itself.
        for (auto n : {"KRELO_LOCAL_PLATFORM_SUPPORT_DIR", "KRELO_SERVICE_SOCKET", "KRELO_API_BASE_URL", "TMPDIR",
                       "XDG_RUNTIME_DIR"})
            env.unset(n);
        env.set("HOME", "/Users/ada");
    }
};

TEST_F(PathsFixture, OverrideMovesSupportButNotSocket) {
    // The trailing blank is part of the directory's name and must survive: paths are not trimmed,
    // while the API base URL is.
    env.set("KRELO_LOCAL_PLATFORM_SUPPORT_DIR", "/srv/k ");
    EXPECT_EQ(default_support_dir(), std::filesystem::path("/srv/k "));
    EXPECT_EQ(default_sources_dir(), std::filesystem::path("/srv/k /sources"));
    // The socket stays under HOME although the support directory has moved; only its own variable,
    // set next, moves it.
    EXPECT_EQ(default_socket_path(), std::filesystem::path("/Users/ada/Library/Application Support/Krelo/krelo-service.sock"));
    env.set("KRELO_SERVICE_SOCKET", "/run/s.sock");
    EXPECT_EQ(default_socket_path(), std::filesystem::path("/run/s.sock"));
    // A lone 0xFF byte is not valid UTF-8, so the override is ignored and the directory under HOME
    // comes back.
    env.set("KRELO_LOCAL_PLATFORM_SUPPORT_DIR", "\xff");
    EXPECT_EQ(default_support_dir(), std::filesystem::path("/Users/ada/Library/Application Support/Krelo"));
    EXPECT_EQ(source_state_file_name("claude_code"), "claude_code-state.json");
}

// Without a usable HOME the candidates are tried in order: a private TMPDIR, then a private
// XDG_RUNTIME_DIR, then a directory in /tmp named after the effective user id.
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
        // Applied to the shared tmp directory for each row, even when the row's TMPDIR is unset or
        // names something else.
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
        // An absent value must unset the variable rather than skip it, or the previous row's
        // setting would leak into this one.
        for (auto [name, value] : {std::pair{"HOME", c.home}, {"TMPDIR", c.tmpdir}, {"XDG_RUNTIME_DIR", c.runtime_dir}})
            value ? env.set(name, *value) : env.unset(name);
        // In the 01777 row, for example, tmp is open to other users, so the runtime directory is
        // chosen and the result is run/Krelo.
        EXPECT_EQ(default_support_dir(), c.expected / "Krelo");
        EXPECT_EQ(per_user_temp_dir(), c.expected);
        if (!c.home || !c.home->starts_with('/')) {
            env.unset("KRELO_SERVICE_SOCKET");
            // The socket sits directly in the temporary directory, without the Krelo level that
            // the support directory adds.
            EXPECT_EQ(default_socket_path(), c.expected / "krelo-service.sock");
        }
    }
    // A runtime directory others can enter is not used either.
    env.unset("TMPDIR");
    env.set("XDG_RUNTIME_DIR", runtime.string());
    ::chmod(runtime.c_str(), 0755);
    EXPECT_EQ(default_support_dir(), fallback / "Krelo");
    // The check is false for a missing path, so this also asserts that the fallback exists by now.
    EXPECT_TRUE(is_private_directory(fallback));
}

TEST_F(PathsFixture, PrivateDirectoryCheck) {
    auto d = dir.path() / "d";
    std::filesystem::create_directory(d);
    ::chmod(d.c_str(), 0700);
    EXPECT_TRUE(is_private_directory(d));
    auto link = dir.path() / "link";
    std::filesystem::create_directory_symlink(d, link);
    // The link's target passes the check just above, so the refusal is for the link itself: the
    // check does not follow it.
    EXPECT_FALSE(is_private_directory(link));
    ::chmod(d.c_str(), 0770);
    EXPECT_FALSE(is_private_directory(d));
    EXPECT_FALSE(is_private_directory(dir.path() / "missing"));
}

TEST_F(PathsFixture, OneRuleForHomeAndEmptyOverridesCountAsUnset) {
    struct Case {
        const char* what;
        std::optional<std::string> home;
        std::optional<std::string> dir;     // home_dir()
        std::optional<std::string> text;    // absolute_home()
    };
    const Case cases[] = {
        {"unset", std::nullopt, std::nullopt, std::nullopt},
        {"empty", "", std::nullopt, std::nullopt},
        {"relative", "home/ada", std::nullopt, std::nullopt},
        {"dot", ".", std::nullopt, std::nullopt},
        {"absolute, blanks kept", "/Users/ada ", "/Users/ada ", "/Users/ada "},
        {"absolute, not UTF-8: a path, not text", "/Users/\xff", "/Users/\xff", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.home ? env.set("HOME", *c.home) : env.unset("HOME");
        auto got = home_dir();
        // Comparing native strings keeps the test on the exact bytes, which matters for the
        // trailing blank and for the 0xFF name.
        EXPECT_EQ(got ? std::optional(got->native()) : std::nullopt, c.dir);
        // The last row separates the two functions: the same HOME gives a path but no text,
        // because the text form has to be UTF-8.
        EXPECT_EQ(absolute_home(), c.text);
    }
    // An empty support-directory override would put the control token and
    // machine.json in the working directory.
    env.set("HOME", "/Users/ada");
    env.set("KRELO_LOCAL_PLATFORM_SUPPORT_DIR", "");
    EXPECT_EQ(default_support_dir(), std::filesystem::path("/Users/ada/Library/Application Support/Krelo"));
    EXPECT_EQ(default_sources_dir(), std::filesystem::path("/Users/ada/Library/Application Support/Krelo/sources"));
}

TEST_F(PathsFixture, RelativeNamedDirectoriesAreRefusedNamingTheVariable) {
    namespace fs = std::filesystem;
    struct Case {
        const char* value;
        bool refused;
    };
    // Only a leading slash makes a value absolute. A leading blank or a tilde therefore leaves it
    // relative, while dots further in and a trailing blank are accepted. Empty counts as unset and
    // is not refused.
    const Case cases[] = {
        {"support", true}, {".", true},         {"./k", true},      {"../k", true},
        {"~/k", true},     {" /srv/k", true},   {"/srv/k", false},  {"/srv/../k ", false},
        {"", false},
    };
    for (const char* variable : {kSupportDirVariable, kSecretFallbackDirVariable, kXpcServiceDirVariable}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(variable) + "=\"" + c.value + "\"");
            env.set(variable, c.value);
            auto named = named_directory(variable);
            // This call takes no variable and looks at them together, so the expected message
            // holds only while the other named directories are acceptable.
            auto checked = check_named_directories();
            if (!c.refused) {
                ASSERT_TRUE(named) << named.error().message();
                EXPECT_EQ(*named, *c.value ? std::optional<fs::path>(c.value) : std::nullopt);
                EXPECT_EQ(named_directory_or_refused(variable), *named);
                EXPECT_TRUE(checked) << checked.error().message();
                continue;
            }
            const std::string refusal = "refusing " + std::string(variable) + " " + c.value + ": not an absolute path";
            ASSERT_FALSE(named);
            EXPECT_TRUE(named.error().is(PrivateDirectoryStep::Refuse));
            EXPECT_EQ(named.error().message(), refusal);
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().message(), refusal);
            // What the resolvers hand on instead can hold nothing.
            auto stand_in = named_directory_or_refused(variable);
            ASSERT_TRUE(stand_in);
            // /dev/null is not a directory, so nothing can be created below it. The variable's
            // name in the last component lets a later failure show which setting caused it.
            EXPECT_EQ(stand_in->parent_path(), fs::path("/dev/null"));
            EXPECT_THAT(stand_in->native(), HasSubstr(variable));
        }
        // Left set, the last value would still be seen by the joint check when the next variable's
        // turn comes.
        env.unset(variable);
    }
    // The support directory alone is read as text: not UTF-8, it counts as unset.
    env.set(kSupportDirVariable, "s\xff");
    EXPECT_EQ(named_directory(kSupportDirVariable).value(), std::nullopt);
    EXPECT_EQ(default_support_dir(), std::filesystem::path("/Users/ada/Library/Application Support/Krelo"));
    env.set(kSecretFallbackDirVariable, "s\xff");
    // The same bytes are refused here: this variable is read as a path, and the value is relative.
    EXPECT_FALSE(check_named_directories());
    env.unset(kSecretFallbackDirVariable);
    env.set(kSupportDirVariable, "support");
    EXPECT_EQ(default_support_dir().parent_path(), std::filesystem::path("/dev/null"));
    EXPECT_EQ(default_sources_dir().parent_path().parent_path(), std::filesystem::path("/dev/null"));
}

TEST_F(PathsFixture, NamedDirectoriesAreCheckedNeverChmodded) {
    namespace fs = std::filesystem;
    const fs::path named = dir.path() / "named";
    enum Kind { Dir, File, Missing };
    struct Case {
        const char* what;
        Kind kind;
        mode_t mode;
        const char* refusal;  // null: accepted
        // The exact mode expected after the call. For a refused entry it equals the starting mode,
        // which proves that nothing was changed before the refusal.
        mode_t after;
    };
    const Case cases[] = {
        {"missing: created 0700", Missing, 0, nullptr, 0700},
        {"private", Dir, 0700, nullptr, 0700},
        {"readable by others but not writable: kept as it is", Dir, 0755, nullptr, 0755},
        {"shared and sticky, like /tmp", Dir, 01777, "group or other users can write to it", 01777},
        {"group-writable", Dir, 0770, "group or other users can write to it", 0770},
        {"writable by others only", Dir, 0703, "group or other users can write to it", 0703},
        {"a file", File, 0600, "not a directory", 0600},
    };
    for (const char* variable : {"KRELO_LOCAL_PLATFORM_SUPPORT_DIR", "KRELO_SERVICE_SECRET_FALLBACK_DIR",
                                 "KRELO_XPC_SERVICE_DIR"}) {
        env.set(variable, named.string());
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(variable) + ": " + c.what);
            // The rows share one path, and its kind and mode must not carry over from the row
            // before.
            fs::remove_all(named);
            if (c.kind == Dir) fs::create_directory(named);
            if (c.kind == File) test::write_text(named, "x");
            // An explicit chmod is needed because the umask cuts the mode a new directory gets.
            if (c.kind != Missing) ::chmod(named.c_str(), c.mode);
            // A path that does not exist yet is not reported as named, even though the variable
            // holds exactly that path.
            EXPECT_EQ(c.kind == Missing ? std::nullopt : std::optional<std::string>(variable), naming_variable(named));
            auto r = ensure_private_directory(named);
            if (c.refusal) {
                ASSERT_FALSE(r);
                EXPECT_TRUE(r.error().is(PrivateDirectoryStep::Refuse));
                // The advice to name another directory follows only the complaints about a
                // directory's mode; for a file the message ends at "not a directory".
                EXPECT_EQ(r.error().message(), "refusing " + std::string(variable) + " " + named.string() + ": " +
                                                   c.refusal + (c.kind == Dir ? "; name a directory only you can write to" : ""));
            } else {
                EXPECT_TRUE(r) << r.error().message();
            }
            // A named directory at 0755 stays at 0755, unlike the unnamed one further down, which
            // is narrowed to 0700.
            EXPECT_EQ(test::file_mode(named), c.after);
        }
        // The same directory reached by another spelling is still the named one.
        fs::remove_all(named);
        fs::create_directory(named);
        ::chmod(named.c_str(), 01777);
        // This spells the path as "./named/" below the temporary directory, so comparing the raw
        // text with the variable would miss it.
        EXPECT_FALSE(ensure_private_directory(dir.path() / "." / "named" / ""));
        EXPECT_EQ(test::file_mode(named), 01777u);
        env.unset(variable);
    }
    // Owned by another user: refused even when closed to others.
    if (::geteuid() == 0) {
        // Only root can give a directory away. Mode 0700 rules out the complaint about writers,
        // leaving ownership as the one reason to refuse.
        env.set("KRELO_LOCAL_PLATFORM_SUPPORT_DIR", named.string());
        ::chmod(named.c_str(), 0700);
        ASSERT_EQ(::chown(named.c_str(), 65534, 65534), 0);
        auto r = ensure_private_directory(named);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "refusing KRELO_LOCAL_PLATFORM_SUPPORT_DIR " + named.string() + ": owned by another user");
        env.unset("KRELO_LOCAL_PLATFORM_SUPPORT_DIR");
    }
    // A directory of our own (not named) is narrowed, a missing one created
    // 0700 with its parents.
    const fs::path own = dir.path() / "own";
    fs::create_directory(own);
    ::chmod(own.c_str(), 0755);
    ASSERT_TRUE(ensure_private_directory(own));
    EXPECT_EQ(test::file_mode(own), 0700u);
    ASSERT_TRUE(ensure_private_directory(own / "a" / "b"));
    EXPECT_EQ(test::file_mode(own / "a" / "b"), 0700u);
    test::write_text(dir.path() / "plain", "x");
    auto not_dir = ensure_private_directory(dir.path() / "plain");
    ASSERT_FALSE(not_dir);
    // No variable names this path, so a file in the way is a failed creation, not a refusal.
    EXPECT_TRUE(not_dir.error().is(PrivateDirectoryStep::Create));
}

TEST_F(PathsFixture, CreatedFoldersAreNeverWiderThan0755WhateverTheUmask) {
    const std::filesystem::path existing = dir.path() / "existing";
    ASSERT_EQ(::mkdir(existing.c_str(), 0777), 0);
    // Set separately because the umask may have reduced the mode given to mkdir.
    ASSERT_EQ(::chmod(existing.c_str(), 0775), 0);
    for (mode_t mask : {0000, 0002, 0022, 0077}) {
        // The mask is printed in decimal, so 0022 gives "u18"; a separate tree per mask keeps the
        // folders newly created.
        const auto top = existing / ("u" + std::to_string(mask));
        // The umask is restored before the assertions, since a failing ASSERT leaves the test at
        // once and would pass the changed mask on.
        const mode_t before = ::umask(mask);
        const int err = make_directories(top / "a" / "b");
        // Repeating the call on folders that already exist must succeed as well.
        const int again = make_directories(top / "a" / "b");
        ::umask(before);
        ASSERT_EQ(err, 0) << mask;
        EXPECT_EQ(again, 0) << mask;
        // Masks 0000, 0002 and 0022 all give 0755, and 0077 gives 0700: the umask can narrow the
        // folders but never widen them.
        for (const auto& p : {top, top / "a", top / "a" / "b"}) EXPECT_EQ(test::file_mode(p), 0755 & ~mask) << p;
    }
    EXPECT_EQ(test::file_mode(existing), 0775u) << "an existing folder keeps its mode";
    test::write_text(dir.path() / "file", "x");
    // The failure comes back as an errno value, not as an exception.
    EXPECT_EQ(make_directories(dir.path() / "file" / "below"), ENOTDIR);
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
