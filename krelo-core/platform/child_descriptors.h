// The descriptors a child process starts with: 0 to 2 only, whatever this
// process has open. A descriptor without close-on-exec (a library's socket
// pair, a connection to the backend opened by another thread at the moment
// of a spawn) would otherwise live on in every tool we start, and in what
// that tool starts.
//
// The stand-in asks glibc's posix_spawn to close every descriptor from 3 up
// in the child, after the dup2 actions have put its standard streams in
// place. A macOS build would set POSIX_SPAWN_CLOEXEC_DEFAULT in the spawn
// flags and name 0 to 2 with posix_spawn_file_actions_addinherit_np.
#pragma once

#include <spawn.h>

namespace krelo::platform {

// Adds what keeps the child to descriptors 0 to 2 to `actions` (after the
// caller's own actions) and to `flags`. 0, else the errno of the step that
// failed: then the child must not be started.
int keep_standard_descriptors_only(posix_spawn_file_actions_t& actions, short& flags);

}  // namespace krelo::platform
