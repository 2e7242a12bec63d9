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

// A network namespace made for one test (name gets a per-process suffix) and
// deleted with it. Its loopback is up.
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

// Joins two namespaces with a veth pair: `a_addr`/`b_addr` in CIDR form.
void veth_link(const NetNs& a, std::string_view a_if, std::string_view a_addr, const NetNs& b, std::string_view b_if,
               std::string_view b_addr);

}  // namespace qf::test
