// The fixed phrase a background failure is logged with: sync, upload and
// setup log lines never carry an error's own text, which may hold a path, a
// URL or an answer excerpt.
#pragma once

#include <string_view>

#include "protocol/result.h"

namespace krelo::service {

// One of thirteen fixed phrases for an error, chosen by the first pattern its
// outermost message contains (case-sensitive); "sync failed" when none does.
// Nothing of the error itself reaches the result.
std::string_view safe_error(const protocol::Error& error);

}  // namespace krelo::service
