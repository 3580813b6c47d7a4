#include "krelo-core/platform/process_info.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

#include "krelo-core/file_read.h"

namespace krelo::platform {
namespace {

std::optional<long long> number_at(std::string_view text) {
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data()) return std::nullopt;
    return value;
}

// The "btime" line of /proc/stat: the boot time in seconds since the epoch.
std::optional<long long> boot_epoch_seconds() {
    auto text = core::read_regular_file("/proc/stat", 1 << 20);
    if (!text) return std::nullopt;
    std::string_view rest = *text;
    for (std::size_t at = rest.find("btime "); at != std::string_view::npos; at = rest.find("btime ", at + 1))
        if (at == 0 || rest[at - 1] == '\n') return number_at(rest.substr(at + 6));
    return std::nullopt;
}

// Field 22 of /proc/<pid>/stat, in clock ticks after boot. The command name
// (field 2) may hold blanks and parentheses: fields are counted after its last ')'.
std::optional<long long> start_ticks(pid_t pid) {
    auto text = core::read_regular_file("/proc/" + std::to_string(pid) + "/stat", 1 << 16);
    if (!text) return std::nullopt;
    std::string_view rest = *text;
    std::size_t close = rest.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(close + 1);
    // After ')' come fields 3, 4, ...: field 22 is the 20th.
    for (int field = 3; field < 22; ++field) {
        std::size_t start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) return std::nullopt;
        std::size_t end = rest.find(' ', start);
        if (end == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(end);
    }
    std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    return number_at(rest.substr(start));
}

}  // namespace

bool process_running(pid_t pid) {
    if (pid <= 0) return false;
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

std::optional<std::int64_t> process_start_epoch_nanos(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    auto ticks = start_ticks(pid);
    auto boot = boot_epoch_seconds();
    long hz = ::sysconf(_SC_CLK_TCK);
    if (!ticks || !boot || hz <= 0) return std::nullopt;
    return *boot * 1'000'000'000LL + *ticks * (1'000'000'000LL / hz);
}

}  // namespace krelo::platform
