/*
 * Reports the allocator's live bytes, from the sanitizer runtime in sanitized builds or otherwise
 * from glibc's mallinfo2, and their growth over a baseline.
 */
#include "tests/support/heap_stats.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace qf::test {

std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;  // small chunks in use and mmapped blocks
#endif
}

std::size_t heap_grown_since(std::size_t base) {
  const std::size_t now = heap_in_use();
  // Clamped to zero so the unsigned subtraction cannot wrap when the heap shrank.
  return now > base ? now - base : 0;
}

}  // namespace qf::test
