// How a program the trust rule has passed is started, so that what was
// judged is what runs: from the place that was checked, and, for a script,
// through the interpreter its "#!" line names, judged by the same rule and
// run as the kernel would run it (`interpreter [argument] script args…`).
// Left to the kernel, a script's interpreter would be whatever its line or
// the child's PATH leads to, which no check had looked at.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/result.h"

namespace krelo::core {

// The kernel's bounds: the bytes of a script it reads for the "#!" line, and
// how many interpreters one start may go through (an interpreter may be a
// script itself; the last one is a binary).
inline constexpr std::size_t kInterpreterLineBytes = 256;
inline constexpr int kMaxInterpreters = 5;

// Where a name is looked up when there is no PATH at all, as execvp does.
inline constexpr std::string_view kSystemSearchPath = "/bin:/usr/bin";

// A script's "#!" line as the kernel reads it: the interpreter's path, then
// at most one argument, the rest of the line with its inner blanks.
struct InterpreterLine {
    std::string interpreter;
    std::optional<std::string> argument;
    friend bool operator==(const InterpreterLine&, const InterpreterLine&) = default;
};

// `first_bytes`: the start of a file, at most kInterpreterLineBytes of it.
// None when it is no script (no "#!"): a binary, which the kernel runs
// itself. The line ends at its first newline; without one in those bytes
// the interpreter's path must end within them (the argument may be cut),
// and blanks (spaces, tabs) are trimmed around both; a carriage return is
// kept, as the kernel keeps it. A line that names no interpreter, or one
// cut inside its path, fails with the kernel's "Exec format error"
// (PathTrustError::Unresolved).
protocol::Result<std::optional<InterpreterLine>> parse_interpreter_line(std::string_view first_bytes);

// Where a program runs from once the trust rule has passed it: its folder's
// real path (trusted_folder_path) and its own name, a regular file no other
// account can change (trusted_program_path). The kernel then follows only
// that name, which the check followed; a script is handed this path, so it
// still sees the name it was installed under. Errors are the rule's
// (PathTrustError).
protocol::Result<std::string> trusted_place(const std::filesystem::path& folder, const std::filesystem::path& name);

// What is handed to the kernel to start a program.
struct ProgramStart {
    // A binary's own place, or the place of the interpreter that runs it.
    std::string program;
    // Only for a script: what comes after the interpreter's own name and
    // before the caller's arguments: each interpreter's argument and the
    // place of the file it runs, the last interpreter's first.
    std::vector<std::string> leading_arguments;
    bool interpreted = false;

    // The argument vector to start `program` with, from the caller's: a
    // binary gets it as given; an interpreter gets its own checked place as
    // its name, then the leading arguments, then the caller's arguments
    // after the first.
    std::vector<std::string> arguments(const std::vector<std::string>& argv) const;
};

// How the program at `place` starts, the program itself already judged:
// nothing this process may not execute starts (the kernel refuses it:
// Unresolved); a binary runs itself; a script runs its interpreter, which
// must pass the rule as the program did, and so on while the interpreter
// is a script (at most kMaxInterpreters). An interpreter is an absolute
// path, run from its checked place. For `env` (an interpreter named "env",
// judged too) the argument is the program env would run, found as env
// finds it but only where the rule holds: the first executable file of
// that name in the absolute entries of `child_search_path` (the PATH the
// child gets; none: kSystemSearchPath) whose folder and file pass, a
// refused file passed over as a tool is; an absolute name is judged as it
// is. `env -S` is followed when its words are plain (split at blanks, no
// quotes, escapes, `$` or `#`): the first names the program, the rest come
// before the script. Other options, variable assignments, a relative name
// and a first line that cannot be read are refused (Untrusted), as is an
// interpreter the rule refuses; an interpreter that is missing, a line the
// kernel would not run and too many interpreters fail Unresolved. Errors
// name each interpreter on the way ("its interpreter NAME: ...").
protocol::Result<ProgramStart> interpreted_start(const std::string& place,
                                                 std::optional<std::string_view> child_search_path);

}  // namespace krelo::core
