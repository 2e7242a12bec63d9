#include "tests/support/netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fmt/format.h>

namespace qf::test {

bool is_root() { return ::geteuid() == 0; }

int sh(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string sh_out(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

NetNs::NetNs(std::string_view base) : name_(fmt::format("qft-{}-{}", base, ::getpid())) {
  sh(fmt::format("ip netns del {} 2>/dev/null", name_));
  if (sh(fmt::format("ip netns add {}", name_)) != 0) ADD_FAILURE() << "ip netns add " << name_ << " failed";
  exec("ip link set lo up");
}

NetNs::~NetNs() { sh(fmt::format("ip netns del {} 2>/dev/null", name_)); }

int NetNs::exec(const std::string& cmd) const { return sh(fmt::format("ip netns exec {} {}", name_, cmd)); }

std::string NetNs::exec_out(const std::string& cmd) const {
  return sh_out(fmt::format("ip netns exec {} {}", name_, cmd));
}

bool NetNs::enter_this_thread() const {
  int fd = ::open(fmt::format("/run/netns/{}", name_).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

void veth_link(const NetNs& a, std::string_view a_if, std::string_view a_addr, const NetNs& b, std::string_view b_if,
               std::string_view b_addr) {
  sh(fmt::format("ip link add {} netns {} type veth peer name {} netns {}", a_if, a.name(), b_if, b.name()));
  a.exec(fmt::format("ip addr add {} dev {}", a_addr, a_if));
  b.exec(fmt::format("ip addr add {} dev {}", b_addr, b_if));
  a.exec(fmt::format("ip link set {} up", a_if));
  b.exec(fmt::format("ip link set {} up", b_if));
}

}  // namespace qf::test
