// Whether this test program runs under the sanitizers' runtime, for the few
// tests whose measure that runtime changes.
#pragma once

namespace krelo::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
inline constexpr bool kAddressSanitizer = __has_feature(address_sanitizer);
#else
inline constexpr bool kAddressSanitizer = false;
#endif

}  // namespace krelo::testing
