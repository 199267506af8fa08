#pragma once
// Looks for a secret in the test process's own memory: every readable and writable private
// mapping (the heap, anonymous mappings, writable data, and the stacks of the threads, live
// and ended, dead frames included), read through /proc/self/mem. The secret is given encoded
// (each byte XORed with kSecretMask), so that the scan's own copy of it never matches.
//
// Thread-safety: may run while other threads work; what they change meanwhile may be seen
// half-changed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::testing {

inline constexpr uint8_t kSecretMask = 0x5A;

// Whether this build runs under AddressSanitizer, whose shadow mappings (terabytes of writable
// memory) and quarantine of freed blocks leave the scan without use: tests skip it there.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kUnderAddressSanitizer = true;
#elif defined(__has_feature)
inline constexpr bool kUnderAddressSanitizer = __has_feature(address_sanitizer);
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif

// The encoded form of a secret (each byte XORed with kSecretMask).
std::string MaskSecret(std::string_view plain);

// How many times the secret whose encoded form is masked lies in the process's writable
// memory; -1 when /proc/self/maps or /proc/self/mem cannot be read.
long CountInProcessMemory(std::string_view masked);

}  // namespace orvane::testing
