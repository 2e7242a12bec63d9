#pragma once
// A socket address written in a test as text ("1.2.3.4:5", "[::1]:5").

#include "platform/sockaddr.hpp"

#include <gtest/gtest.h>

namespace qf::mesh0 {

// The address `text` names; a text that does not parse fails the test.
inline platform::SockAddr addr(const char* text) {
  auto a = platform::sockaddr_parse(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(platform::SockAddr{});
}

}  // namespace qf::mesh0
