#pragma once
// Test support: root checks and throw-away network namespaces.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qf::test {

bool is_root();

// Skips the current test with a clear message unless running as root.
#define QF_REQUIRE_ROOT()                                                                        \
  do {                                                                                           \
    if (!::qf::test::is_root()) GTEST_SKIP() << "skipped: needs root (network namespaces, TUN)"; \
  } while (0)

// Runs a shell command; returns its exit code (output goes to the test log).
int sh(const std::string& cmd);

// Runs a shell command and returns its standard output.
std::string sh_out(const std::string& cmd);

// A network namespace made for one test and deleted with it. Its loopback is
// up. The name ("qft-<pid>-<n>-<base>") is unique to this process; should
// the process die before deleting it (abort, sanitizer report, timeout),
// the process's exit handlers delete it, and failing that the next test
// process or scripts/test deletes every "qft-" namespace whose process is
// gone, ending what still runs inside.
class NetNs {
 public:
  explicit NetNs(std::string_view base);
  ~NetNs();
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  const std::string& name() const { return name_; }
  // "ip netns exec <name> <cmd>"
  int exec(const std::string& cmd) const;
  std::string exec_out(const std::string& cmd) const;

  // Moves the calling thread into this namespace (for in-process sockets and
  // TUN devices); returns false on failure. Use from a dedicated thread.
  bool enter_this_thread() const;

 private:
  std::string name_;
};

// Deletes the namespaces of test processes that no longer run (and ends the
// programs left inside them); returns how many. Runs by itself once per
// process before its first namespace is made.
int netns_sweep_dead_owners();

// Joins two namespaces with a veth pair: `a_addr`/`b_addr` in CIDR form.
void veth_link(const NetNs& a, std::string_view a_if, std::string_view a_addr, const NetNs& b, std::string_view b_if,
               std::string_view b_addr);

}  // namespace qf::test
