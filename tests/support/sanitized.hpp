// Whether this test program is built with a sanitizer. Sanitized programs
// are several times slower, and their allocators hold freed memory back (in
// quarantine, or with its history), so resident size says little about what
// the code under test let go.
#pragma once

namespace kiln::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace kiln::testing
