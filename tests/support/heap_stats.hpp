#pragma once
// Test support: the bytes the program's allocator has handed out and not
// yet taken back, as the allocator itself counts them (glibc's statistics,
// or the sanitizer's allocator in a sanitized build). A figure of memory, not
// of what the code under test believes it holds.

#include <cstddef>

namespace qf::test {

std::size_t heap_in_use();
// How far heap_in_use() is above `base` now (0 when below).
std::size_t heap_grown_since(std::size_t base);

}  // namespace qf::test
