// What the system tells of another process by its id: whether one runs under
// that id now, and when it started (to tell a reused id from the process that
// once held it). The stand-in reads /proc; a macOS build would ask the kernel
// for the process's BSD info.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace krelo::platform {

// A process of any user, a zombie included; also when the system will not
// say (anything but "no such process").
bool process_running(pid_t pid);

// When the process now holding `pid` started, in nanoseconds since the Unix
// epoch. The boot time is known to the second only and rounded down, so the
// answer may be up to a second early, never late. None when it is gone or
// the system does not say.
std::optional<std::int64_t> process_start_epoch_nanos(pid_t pid);

}  // namespace krelo::platform
