/*
 * Appends a single close-from-3 action, leaving the flags untouched and passing glibc's error
 * number through.
 */
#include "krelo-core/platform/child_descriptors.h"

namespace krelo::platform {

int keep_standard_descriptors_only(posix_spawn_file_actions_t& actions, short& /*flags*/) {
    return ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
}

}  // namespace krelo::platform
