#include "krelo-core/program_start.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <iterator>

#include "krelo-core/atomic_file.h"
#include "krelo-core/path_trust.h"
#include "krelo-core/support_paths.h"

namespace krelo::core {
namespace {

namespace fs = std::filesystem;
using protocol::Error;

bool is_line_blank(char c) { return c == ' ' || c == '\t'; }

// The first byte at or after `from` (up to `last`) that is not a blank.
char* first_unblank(char* from, char* last) {
    for (; from <= last; ++from)
        if (!is_line_blank(*from)) return from;
    return nullptr;
}

// The first blank or NUL at or after `from` (up to `last`).
char* first_terminator(char* from, char* last) {
    for (; from <= last; ++from)
        if (is_line_blank(*from) || *from == '\0') return from;
    return nullptr;
}

Error exec_format_error() { return Error(PathTrustError::Unresolved, os_error_text(ENOEXEC)); }

// The start of the file at `place`, parsed. A file we may run but not read
// could still be a script, whose interpreter then goes unjudged: refused.
protocol::Result<std::optional<InterpreterLine>> read_interpreter_line(const std::string& place) {
    auto cannot_read = [&](int err) {
        const auto kind = err == EACCES || err == EPERM ? PathTrustError::Untrusted : PathTrustError::Unresolved;
        return std::unexpected(Error(kind, place + ": its first line cannot be read: " + os_error_text(err)));
    };
    // Non-blocking: whatever took the checked file's place, a FIFO never
    // holds the start up.
    const int fd = ::open(place.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return cannot_read(errno);
    std::array<char, kInterpreterLineBytes> buffer{};
    std::size_t n = 0;
    while (n < buffer.size()) {
        const ssize_t got = ::read(fd, buffer.data() + n, buffer.size() - n);
        if (got > 0) {
            n += static_cast<std::size_t>(got);
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            const int err = errno;
            ::close(fd);
            return cannot_read(err);
        }
    }
    ::close(fd);
    return with_context(parse_interpreter_line(std::string_view(buffer.data(), n)), place);
}

// An interpreter named by its path: judged and run from its checked place.
// A relative one would be found from the working directory of the moment.
protocol::Result<std::string> absolute_place(const std::string& path_text) {
    const fs::path path(path_text);
    if (!path.is_absolute()) return protocol::fail(PathTrustError::Untrusted, path_text + ": not an absolute path");
    if (!path.has_filename()) return protocol::fail(PathTrustError::Unresolved, path_text + ": " + os_error_text(EISDIR));
    return trusted_place(path.parent_path(), path.filename());
}

// What env is asked to run: the program and the words before the script.
struct EnvCommand {
    std::string program;
    std::vector<std::string> arguments;
};

// The blanks `env -S` splits at.
bool is_split_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

protocol::Result<EnvCommand> env_command(const std::optional<std::string>& argument) {
    const auto refused = [](std::string why) { return protocol::fail(PathTrustError::Untrusted, std::move(why)); };
    if (!argument) return protocol::fail(PathTrustError::Unresolved, "env is given no program to run");
    std::vector<std::string> words;
    if (argument->starts_with("-S")) {
        // The kernel hands env the rest of the line as one argument; -S
        // splits it at blanks. Quotes, escapes, variables and comments make
        // env rewrite the words: those are not followed.
        std::string_view rest = std::string_view(*argument).substr(2);
        while (!rest.empty()) {
            std::size_t start = 0;
            while (start < rest.size() && is_split_blank(rest[start])) ++start;
            std::size_t end = start;
            while (end < rest.size() && !is_split_blank(rest[end])) ++end;
            if (end > start) words.emplace_back(rest.substr(start, end - start));
            rest.remove_prefix(end);
        }
        for (const auto& word : words)
            if (word.find_first_of("\\'\"$") != std::string::npos || word.starts_with('#'))
                return refused("env -S " + word + ": quoting, escapes, variables and comments are not followed");
        if (words.empty()) return protocol::fail(PathTrustError::Unresolved, "env -S is given no program to run");
    } else {
        // One word, blanks and all, as env gets it.
        words.push_back(*argument);
    }
    if (words.front().starts_with('-')) return refused("env " + words.front() + ": options other than -S are not followed");
    if (words.front().find('=') != std::string::npos)
        return refused("env " + words.front() + ": setting variables is not followed");
    EnvCommand out{std::move(words.front()), {}};
    out.arguments.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
    return out;
}

// The program env would run for a bare `name`, where the rule holds: the
// first executable file of that name in the absolute entries of `search`
// whose folder and file pass. A file the rule refuses is passed over; when
// nothing passes, the first such refusal is the answer.
protocol::Result<std::string> find_for_env(const std::string& name, std::string_view search) {
    std::optional<Error> refused;
    for (std::string_view dir : absolute_search_entries(search)) {
        const fs::path folder{std::string(dir)};
        auto place = trusted_place(folder, name);
        if (place) {
            if (::access(place->c_str(), X_OK) == 0) return place;
            continue;
        }
        // A refused folder without that name in it holds nothing env would run.
        struct stat st {};
        const fs::path candidate = folder / name;
        if (refused || !place.error().is(PathTrustError::Untrusted) || ::lstat(candidate.c_str(), &st) != 0) continue;
        refused = std::move(place).error();
        if (!refused->message().starts_with(candidate.string() + ": ")) refused->context(candidate.string());
    }
    if (refused) return std::unexpected(std::move(*refused));
    return protocol::fail(PathTrustError::Unresolved, os_error_text(ENOENT));
}

}  // namespace

protocol::Result<std::optional<InterpreterLine>> parse_interpreter_line(std::string_view first_bytes) {
    // The kernel's buffer: the file's first bytes, NUL past a short file.
    std::array<char, kInterpreterLineBytes> buffer{};
    const std::size_t n = std::min(first_bytes.size(), buffer.size());
    first_bytes.copy(buffer.data(), n);
    if (n < 2 || buffer[0] != '#' || buffer[1] != '!') return std::nullopt;
    char* const last = buffer.data() + buffer.size() - 1;
    char* end = nullptr;
    for (char* c = buffer.data(); c <= last && *c != '\0'; ++c)
        if (*c == '\n') {
            end = c;
            break;
        }
    if (end == nullptr) {
        // No newline: the interpreter's path must end within the bytes
        // read; a cut argument is fine, the interpreter reads the script.
        char* name = first_unblank(buffer.data() + 2, last);
        if (name == nullptr || first_terminator(name, last) == nullptr) return std::unexpected(exec_format_error());
        end = last;
    }
    *end = '\0';
    while (end > buffer.data()) {
        --end;
        if (!is_line_blank(*end)) break;
        *end = '\0';
    }
    char* c = buffer.data() + 2;
    while (is_line_blank(*c)) ++c;
    if (*c == '\0') return std::unexpected(exec_format_error());
    InterpreterLine line;
    char* const name = c;
    while (*c != '\0' && !is_line_blank(*c)) ++c;
    line.interpreter.assign(name, static_cast<std::size_t>(c - name));
    while (is_line_blank(*c)) ++c;
    if (*c != '\0') line.argument = std::string(c);
    return line;
}

protocol::Result<std::string> trusted_place(const fs::path& folder, const fs::path& name) {
    KRELO_TRY(fs::path real_folder, trusted_folder_path(folder));
    fs::path place = real_folder / name;
    KRELO_TRY_VOID(trusted_program_path(place));
    return place.native();
}

std::vector<std::string> ProgramStart::arguments(const std::vector<std::string>& argv) const {
    if (!interpreted) return argv;
    std::vector<std::string> out;
    out.reserve(1 + leading_arguments.size() + (argv.empty() ? 0 : argv.size() - 1));
    out.push_back(program);
    out.insert(out.end(), leading_arguments.begin(), leading_arguments.end());
    if (!argv.empty()) out.insert(out.end(), argv.begin() + 1, argv.end());
    return out;
}

protocol::Result<ProgramStart> interpreted_start(const std::string& place,
                                                 std::optional<std::string_view> child_search_path) {
    ProgramStart start;
    start.program = place;
    // Each interpreter on the way, as its line names it, for what fails.
    std::vector<std::string> names;
    const auto failed = [&names](Error error) {
        for (auto name = names.rbegin(); name != names.rend(); ++name) error.context("its interpreter " + *name);
        return std::unexpected(std::move(error));
    };
    for (int level = 0;; ++level) {
        // The kernel starts only what this process may execute; read as a
        // script, a file without that right would still run.
        if (::faccessat(AT_FDCWD, start.program.c_str(), X_OK, AT_EACCESS) != 0) {
            const std::string denied = os_error_text(errno);
            return failed(Error(PathTrustError::Unresolved, level == 0 ? denied : start.program + ": " + denied));
        }
        auto line = read_interpreter_line(start.program);
        if (!line) return failed(std::move(line).error());
        if (!*line) return start;
        if (level == kMaxInterpreters)
            return failed(Error(PathTrustError::Unresolved, start.program + ": " + os_error_text(ELOOP)));
        InterpreterLine& l = **line;
        names.push_back(l.interpreter);
        protocol::Result<std::string> next = absolute_place(l.interpreter);
        if (!next) return failed(std::move(next).error());
        // The kernel's order: interpreter [argument] file, then what the file was handed.
        std::vector<std::string> before;
        if (fs::path(l.interpreter).filename() == "env") {
            // Run what env would run, found and judged here: env itself
            // would follow the child's PATH to whatever is first there.
            auto command = env_command(l.argument);
            if (!command) return failed(std::move(command).error());
            names.back() = command->program;
            next = command->program.find('/') != std::string::npos
                       ? absolute_place(command->program)
                       : find_for_env(command->program, child_search_path.value_or(kSystemSearchPath));
            if (!next) return failed(std::move(next).error());
            before = std::move(command->arguments);
        } else if (l.argument) {
            before.push_back(std::move(*l.argument));
        }
        before.push_back(std::move(start.program));
        start.leading_arguments.insert(start.leading_arguments.begin(), std::make_move_iterator(before.begin()),
                                       std::make_move_iterator(before.end()));
        start.program = std::move(*next);
        start.interpreted = true;
    }
}

}  // namespace krelo::core
