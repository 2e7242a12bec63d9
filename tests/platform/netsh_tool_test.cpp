// The netsh stand-in accepts exactly two command forms; everything else is
// refused with a message on standard error.

#include "platform/process.hpp"
#include "tests/support/netns.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qf::platform {
namespace {

// The tool's path is fixed at build time from QF_BIN_DIR, so these tests run the built binary
// rather than anything found on PATH.
const std::string kNetsh = std::string(QF_BIN_DIR) + "/tools/netsh";

// Starts the tool directly with the given arguments, with no shell in between. A start failure is
// recorded as a test failure, and a default ProcessOutput is returned so the caller's checks still
// run.
ProcessOutput run(const std::vector<std::string>& args) {
  auto r = process_run(kNetsh, args);
  EXPECT_TRUE(r.has_value());
  return r.value_or(ProcessOutput{});
}

// Each case is one step off an accepted form: no arguments, an unknown verb, a non-numeric mtu, a
// store other than active, a name with path characters, an unquoted name=, DHCP, an octet of 300,
// a mask with a gap, or a real gateway.
TEST(NetshTool, RefusesEveryOtherForm) {
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"interface", "ipv4", "show", "interfaces"},
      {"interface", "ipv4", "set", "subinterface", "qft0", "mtu=1400", "store=active"},  // name unquoted
      {"interface", "ipv4", "set", "subinterface", "\"qft0\"", "mtu=1400"},              // missing store
      {"interface", "ipv4", "set", "subinterface", "\"qft0\"", "mtu=abc", "store=active"},
      {"interface", "ipv4", "set", "subinterface", "\"qft0\"", "mtu=1400", "store=persistent"},
      {"interface", "ipv4", "set", "subinterface", "\"../x\"", "mtu=1400", "store=active"},
      {"interface", "ipv4", "set", "address", "name=qft0", "source=static", "addr=10.0.0.1", "mask=255.0.0.0",
       "gateway=none", "store=active"},
      {"interface", "ipv4", "set", "address", "name=\"qft0\"", "source=dhcp", "addr=10.0.0.1", "mask=255.0.0.0",
       "gateway=none", "store=active"},
      {"interface", "ipv4", "set", "address", "name=\"qft0\"", "source=static", "addr=10.0.0.300", "mask=255.0.0.0",
       "gateway=none", "store=active"},
      {"interface", "ipv4", "set", "address", "name=\"qft0\"", "source=static", "addr=10.0.0.1", "mask=255.0.255.0",
       "gateway=none", "store=active"},
      {"interface", "ipv4", "set", "address", "name=\"qft0\"", "source=static", "addr=10.0.0.1", "mask=255.0.0.0",
       "gateway=10.0.0.254", "store=active"},
  };
  for (const auto& args : bad) {
    auto out = run(args);
    EXPECT_NE(out.exit_code, 0) << args.size();
    // Every refusal must carry the tool's own prefix on standard error, not merely a non-zero
    // exit.
    EXPECT_NE(out.err.find("netsh: "), std::string::npos) << out.err;
  }
}

TEST(NetshTool, AppliesBothFormsToTheInterface) {
  QF_REQUIRE_ROOT();
  qf::test::NetNs ns("netsh");
  ASSERT_EQ(ns.exec("ip tuntap add dev qfd0 mode tun"), 0);
  // The line goes through a shell in the namespace, so the single quotes hand netsh the
  // double-quoted names literally, as the accepted forms need.
  auto in_ns = [&](const std::string& args) { return ns.exec(kNetsh + " " + args + " >/dev/null"); };
  EXPECT_EQ(in_ns("interface ipv4 set subinterface '\"qfd0\"' mtu=1300 store=active"), 0);
  EXPECT_NE(ns.exec_out("ip -o link show qfd0").find("mtu 1300"), std::string::npos);
  // This adds an extra /32 address so the check below can show that the static form replaces what
  // was there.
  ns.exec("ip addr add 192.0.2.9/32 dev qfd0");
  EXPECT_EQ(in_ns("interface ipv4 set address 'name=\"qfd0\"' source=static addr=10.9.0.1 mask=255.255.255.0 "
                  "gateway=none store=active"),
            0);
  auto addrs = ns.exec_out("ip -o -4 addr show qfd0");
  EXPECT_NE(addrs.find("inet 10.9.0.1/24"), std::string::npos) << addrs;
  EXPECT_EQ(addrs.find("192.0.2.9"), std::string::npos) << "a static address replaces the old ones";
  EXPECT_NE(in_ns("interface ipv4 set subinterface '\"qf-none\"' mtu=1300 store=active 2>/dev/null"), 0);
}

}  // namespace
}  // namespace qf::platform
