// Shared by the fuzz targets: a property check that stops the run with a
// message (libFuzzer then keeps the input as a crash artifact).
#pragma once

#include <cstdio>
#include <cstdlib>

#define QF_FUZZ_CHECK(cond)                                                                  \
  do {                                                                                       \
    if (!(cond)) {                                                                           \
      std::fprintf(stderr, "fuzz property failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                          \
    }                                                                                        \
  } while (0)
