#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();  // the sanitizer's allocator (GCC has no header)
#endif

namespace kelvra::testing {

// Under AddressSanitizer or ThreadSanitizer the resident size says little of
// what a test holds: the quarantine keeps a quarter of a GB of freed memory
// resident, the shadow several times the heap. There this is the heap
// allocated and not freed, in bytes; none in a plain build, where the
// resident size is the measure.
inline std::optional<int64_t> SanitizerHeldBytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  return std::nullopt;
#endif
}

}  // namespace kelvra::testing
