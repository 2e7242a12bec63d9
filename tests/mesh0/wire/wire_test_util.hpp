// Hex helpers of the wire-format tests (the shared ones of tests/support).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/hex.hpp"

namespace qf::mesh0::test {

using qf::test::hex;
using qf::test::unhex;

}  // namespace qf::mesh0::test
