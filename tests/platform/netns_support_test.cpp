#include "tests/support/netns.hpp"

#include <gtest/gtest.h>

namespace qf::test {
namespace {

TEST(NetNsSupport, TwoNamespacesOverVethReachEachOther) {
  QF_REQUIRE_ROOT();
  NetNs a("sa"), b("sb");
  veth_link(a, "va", "10.77.0.1/24", b, "vb", "10.77.0.2/24");
  EXPECT_EQ(a.exec("ping -c1 -W2 10.77.0.2 >/dev/null"), 0);
}

}  // namespace
}  // namespace qf::test
