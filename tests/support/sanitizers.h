#pragma once

// Whether this test program runs under AddressSanitizer (GCC says so with a
// macro, clang through __has_feature). AddressSanitizer reserves terabytes
// of address space for its shadow memory, so a test that lowers the
// address-space limit cannot run under it.

namespace quor::test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool under_address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool under_address_sanitizer = true;
#else
inline constexpr bool under_address_sanitizer = false;
#endif
#else
inline constexpr bool under_address_sanitizer = false;
#endif

inline constexpr const char* no_address_space_limit_under_asan =
    "AddressSanitizer reserves terabytes of address space, so no address-space limit can be set";

}  // namespace quor::test
