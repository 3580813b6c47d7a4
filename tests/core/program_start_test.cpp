// A script's interpreter is part of the program: its "#!" line is read as
// the kernel reads it, the interpreter judged by the trust rule (for `env
// NAME`, NAME where the child's PATH leads), and the judged interpreter run
// with the script, so that another account's file never runs in its place.
#include "krelo-core/program_start.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/core_fixture.h"
#include "krelo-core/atomic_file.h"
#include "krelo-core/path_trust.h"
#include "krelo-core/process_runner.h"

namespace krelo::core {
namespace {

namespace fs = std::filesystem;

TEST(ProgramStart, ReadsTheFirstLineAsTheKernelDoes) {
    struct Row {
        const char* name;
        std::string bytes;
        std::optional<InterpreterLine> line;  // none: no script
        bool fails = false;                   // "Exec format error"
    };
    const std::string long_argument(300, 'x');
    const Row rows[] = {
        {"a plain line", "#!/bin/sh\necho hi\n", InterpreterLine{"/bin/sh", std::nullopt}},
        {"blanks around both", "#!  /usr/bin/env \t node  \t\nrest", InterpreterLine{"/usr/bin/env", "node"}},
        {"one argument, inner blanks kept", "#!/usr/bin/python3 -u -X dev\n", InterpreterLine{"/usr/bin/python3", "-u -X dev"}},
        {"a carriage return is kept", "#!/bin/sh\r\n", InterpreterLine{"/bin/sh\r", std::nullopt}},
        {"a carriage return after the argument", "#!/usr/bin/env node\t\r\n", InterpreterLine{"/usr/bin/env", "node\t\r"}},
        {"a short file without a newline", "#!/bin/sh", InterpreterLine{"/bin/sh", std::nullopt}},
        {"a NUL ends the line", std::string("#!/bin/sh -e\0-x\n", 16), InterpreterLine{"/bin/sh", "-e"}},
        // The kernel reads 256 bytes: without a newline in them the
        // argument is cut at the 255th, and a path cut inside is no start.
        {"an argument cut at the bytes read", "#!/bin/sh " + long_argument, InterpreterLine{"/bin/sh", std::string(245, 'x')}},
        {"a path cut inside", "#!/" + std::string(300, 'a'), std::nullopt, true},
        {"a newline in the last byte read", "#!/" + std::string(252, 'a') + "\n",
         InterpreterLine{"/" + std::string(252, 'a'), std::nullopt}},
        {"no interpreter named", "#!\n", std::nullopt, true},
        {"only blanks", "#!  \t \nx", std::nullopt, true},
        {"a binary", "\x7f" "ELF\x02\x01\x01", std::nullopt},
        {"an empty file", "", std::nullopt},
        {"one byte", "#", std::nullopt},
        {"a comment, not a #! line", "# !/bin/sh\n", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto parsed = parse_interpreter_line(std::string_view(row.bytes).substr(0, kInterpreterLineBytes));
        if (row.fails) {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().message(), os_error_text(ENOEXEC));
            EXPECT_TRUE(parsed.error().is(PathTrustError::Unresolved));
            continue;
        }
        ASSERT_TRUE(parsed) << parsed.error().message();
        EXPECT_EQ(*parsed, row.line);
    }
}

// A folder of the user's (`own`), one open to all (`open`) holding another
// account's `krelo-interp`, which leaves a mark when it runs, and the
// user's links into it (`links`).
struct InterpreterFolders {
    test::TempDir dir;
    fs::path own = dir.path() / "own", open = dir.path() / "open", links = dir.path() / "links";
    fs::path planted_ran = dir.path() / "planted-ran";

    InterpreterFolders() {
        // Shows how it was started: its own $0, then every argument.
        test::write_script(own / "krelo-interp", "printf '[%s]' \"$0\" \"$@\"");
        test::write_script(open / "krelo-interp", ": > '" + planted_ran.string() + "'; printf planted");
        test::write_script(open / "env", ": > '" + planted_ran.string() + "'; printf planted");
        EXPECT_EQ(::chmod(open.c_str(), 0777), 0);
        fs::create_directories(links);
        fs::create_symlink(open / "krelo-interp", links / "krelo-interp");
    }
    // The tool, with the given first line and a body of its own.
    std::string tool(const std::string& first_line) const {
        test::write_text(own / "tool", first_line + "\nprintf tool-body\n", 0700);
        return (own / "tool").string();
    }
};

TEST(ProgramStart, TheInterpreterJudgedIsTheInterpreterRun) {
    InterpreterFolders f;
    const std::string own = f.own.string(), open = f.open.string(), links = f.links.string();
    const std::string tool = (f.own / "tool").string();
    // A chain of scripts, each the next one's interpreter.
    test::write_text(f.own / "level-1", "#!" + own + "/krelo-interp\n", 0700);
    for (int i = 2; i <= 4; ++i)
        test::write_text(f.own / ("level-" + std::to_string(i)), "#!" + own + "/level-" + std::to_string(i - 1) + "\n", 0700);
    struct Row {
        const char* name;
        std::string first_line;
        std::string child_path;
        std::string out;    // what runs prints; empty: refused
        std::string error;  // the start's error then
    };
    const std::string runs_after = "[" + tool + "][a][b c]";
    const Row rows[] = {
        {"an absolute interpreter and its argument", "#!" + own + "/krelo-interp -x  y", "/nowhere",
         "[" + own + "/krelo-interp][-x  y]" + runs_after, ""},
        {"env NAME, found on the child's PATH", "#!/usr/bin/env krelo-interp", "relative:" + own,
         "[" + own + "/krelo-interp]" + runs_after, ""},
        {"env -S, its plain words split", "#!/usr/bin/env -S krelo-interp --flag\ttwo", own,
         "[" + own + "/krelo-interp][--flag][two]" + runs_after, ""},
        {"env NAME passes a refused link over for the next", "#!/usr/bin/env krelo-interp", links + ":" + own,
         "[" + own + "/krelo-interp]" + runs_after, ""},
        {"a chain of interpreters within the kernel's bound", "#!" + own + "/level-3", "",
         "[" + own + "/krelo-interp][" + own + "/level-1][" + own + "/level-2][" + own + "/level-3]" + runs_after, ""},
        {"env NAME with only a refused link", "#!/usr/bin/env krelo-interp", links + ":" + open, "",
         "its interpreter krelo-interp: " + links + "/krelo-interp: " + open + ": writable by other users"},
        {"an absolute interpreter in a folder open to all", "#!" + open + "/krelo-interp", own, "",
         "its interpreter " + open + "/krelo-interp: " + open + ": writable by other users"},
        {"an env another account could change", "#!" + open + "/env krelo-interp", own, "",
         "its interpreter " + open + "/env: " + open + ": writable by other users"},
        {"a refused interpreter further down the chain", "#!" + own + "/level-via-open", own, "",
         "its interpreter " + own + "/level-via-open: its interpreter " + open + "/krelo-interp: " + open +
             ": writable by other users"},
        {"env options", "#!/usr/bin/env -i krelo-interp", own, "",
         "its interpreter /usr/bin/env: env -i krelo-interp: options other than -S are not followed"},
        {"env -S with quotes", "#!/usr/bin/env -S krelo-interp 'a b'", own, "",
         "its interpreter /usr/bin/env: env -S 'a: quoting, escapes, variables and comments are not followed"},
        {"env setting a variable", "#!/usr/bin/env -S X=1 krelo-interp", own, "",
         "its interpreter /usr/bin/env: env X=1: setting variables is not followed"},
        {"env NAME given as a relative path", "#!/usr/bin/env ./krelo-interp", own, "",
         "its interpreter ./krelo-interp: ./krelo-interp: not an absolute path"},
        {"a relative interpreter", "#!krelo-interp", own, "", "its interpreter krelo-interp: krelo-interp: not an absolute path"},
        {"env given no program", "#!/usr/bin/env", own, "", "its interpreter /usr/bin/env: env is given no program to run"},
        {"env NAME found nowhere", "#!/usr/bin/env krelo-interp", "/nowhere", "",
         "its interpreter krelo-interp: " + os_error_text(ENOENT)},
        {"a missing interpreter", "#!" + own + "/missing", own, "",
         "its interpreter " + own + "/missing: " + own + "/missing: " + os_error_text(ENOENT)},
        {"an interpreter script this process may not execute", "#!" + own + "/not-executable", own, "",
         "its interpreter " + own + "/not-executable: " + own + "/not-executable: " + os_error_text(EACCES)},
        {"more interpreters than the kernel follows", "#!" + own + "/level-4", own, "",
         "its interpreter " + own + "/level-4: its interpreter " + own + "/level-3: its interpreter " + own +
             "/level-2: its interpreter " + own + "/level-1: its interpreter " + own + "/krelo-interp: " + own +
             "/krelo-interp: " + os_error_text(ELOOP)},
    };
    test::write_text(f.own / "level-via-open", "#!" + open + "/krelo-interp\n", 0700);
    test::write_text(f.own / "not-executable", "#!/bin/sh\nprintf not-executable\n", 0600);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        f.tool(row.first_line);
        ProcessOptions o;
        o.program_check = ProgramCheck::Trusted;
        o.environment = {"PATH=" + row.child_path};
        auto r = run_process({tool, "a", "b c"}, o);
        EXPECT_FALSE(fs::exists(f.planted_ran)) << "another account's interpreter ran";
        if (!row.out.empty()) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(r->stdout_bytes, row.out);
        } else {
            ASSERT_FALSE(r) << r->stdout_bytes;
            EXPECT_TRUE(r.error().is(ProcessError::StartFailed));
            EXPECT_EQ(r.error().message(), row.error);
        }
    }
}

// The kernel starts no file this process may not execute, script or not;
// read as a script, one would still run.
TEST(ProgramStart, AScriptWithoutTheExecuteRightDoesNotStart) {
    InterpreterFolders f;
    const std::string tool = f.tool("#!/bin/sh");
    ASSERT_EQ(::chmod(tool.c_str(), 0644), 0);
    ProcessOptions o;
    o.program_check = ProgramCheck::Trusted;
    auto r = run_process({tool}, o);
    ASSERT_FALSE(r) << r->stdout_bytes;
    EXPECT_TRUE(r.error().is(ProcessError::StartFailed));
    EXPECT_EQ(r.error().message(), os_error_text(EACCES));
}

// Without a PATH for the child, env's NAME is looked for where execvp
// looks, and a binary starts as it always has, its argv[0] as given.
TEST(ProgramStart, WithoutAPathEnvLooksInTheSystemFolders) {
    InterpreterFolders f;
    ProcessOptions o;
    o.program_check = ProgramCheck::Trusted;
    o.environment = {"PATH"};
    auto r = run_process({f.tool("#!/usr/bin/env sh"), "-c"}, o);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->stdout_bytes, "tool-body");
    auto binary = interpreted_start("/usr/bin/env", std::nullopt);
    ASSERT_TRUE(binary) << binary.error().message();
    EXPECT_FALSE(binary->interpreted);
    EXPECT_EQ(binary->arguments({"given", "x"}), (std::vector<std::string>{"given", "x"}));
}

// A name looked up on our PATH is passed over where its interpreter is
// refused, as where the file itself is, for the next folder holding it.
TEST(ProgramStart, ABareNameWhoseInterpreterIsRefusedIsPassedOver) {
    InterpreterFolders f;
    const fs::path first = f.dir.path() / "first", second = f.dir.path() / "second";
    test::write_text(first / "krelo-bare-script", "#!" + f.open.string() + "/krelo-interp\n", 0700);
    test::write_script(second / "krelo-bare-script", "printf second");
    test::EnvGuard env;
    env.set("PATH", first.string() + ":" + second.string());
    auto r = run_process({"krelo-bare-script"});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->stdout_bytes, "second");
    env.set("PATH", first.string());
    r = run_process({"krelo-bare-script"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), os_error_text(ENOENT));
    EXPECT_FALSE(fs::exists(f.planted_ran));
}

}  // namespace
}  // namespace krelo::core
