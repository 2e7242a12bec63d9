#include "tests/support/netns.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

namespace qf::test {
namespace {

bool netns_exists(const std::string& name) { return std::filesystem::exists("/run/netns/" + name); }

TEST(NetNsSupport, TwoNamespacesOverVethReachEachOther) {
  QF_REQUIRE_ROOT();
  NetNs a("sa"), b("sb");
  veth_link(a, "va", "10.77.0.1/24", b, "vb", "10.77.0.2/24");
  EXPECT_EQ(a.exec("ping -c1 -W2 10.77.0.2 >/dev/null"), 0);
}

TEST(NetNsSupport, NamesAreUniqueWithinAProcess) {
  QF_REQUIRE_ROOT();
  NetNs a("same"), b("same");
  EXPECT_NE(a.name(), b.name());
  EXPECT_TRUE(netns_exists(a.name()) && netns_exists(b.name()));
}

// Whether a child ended as the signal it raised makes it end: by that
// signal, passed on. Under AddressSanitizer the handler before ours is the
// sanitizer's, and a SIGSEGV becomes its report, then an abort or exit
// status 1 (its abort_on_error option picks which).
bool ended_by(int status, int sig) {
#if defined(__SANITIZE_ADDRESS__)
  if (sig == SIGSEGV)
    return (WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) || (WIFEXITED(status) && WEXITSTATUS(status) == 1);
#endif
  return WIFSIGNALED(status) && WTERMSIG(status) == sig;
}

// A test process that dies (abort, a sanitizer report, a fatal signal)
// still deletes the namespaces it made.
TEST(NetNsSupport, AProcessThatDiesLeavesNoNamespace) {
  QF_REQUIRE_ROOT();
  for (int sig : {SIGABRT, SIGSEGV, SIGTERM}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      NetNs ns("dies");
      const std::string name = ns.name() + "\n";
      (void)!::write(fds[1], name.data(), name.size());
      ::raise(sig);
      ::_exit(0);
    }
    ::close(fds[1]);
    char buf[256] = {};
    const auto n = ::read(fds[0], buf, sizeof buf - 1);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_GT(n, 0);
    const std::string name(buf, static_cast<std::size_t>(n) - 1);
    EXPECT_TRUE(ended_by(status, sig)) << sig << " status " << status;
    EXPECT_FALSE(netns_exists(name)) << name << " left behind after signal " << sig;
  }
}

// What a process killed outright leaves behind (a namespace with a program
// still running inside) is deleted by the next sweep, the program ended.
TEST(NetNsSupport, SweepRemovesWhatADeadProcessLeft) {
  QF_REQUIRE_ROOT();
  NetNs mine("mine");  // a live owner's namespace is kept (made first: the first one sweeps by itself)
  // The owner lives until the program inside runs: a test process starting
  // meanwhile sweeps too, and must not find the namespace dead and empty.
  int hold[2];
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);  // the shells and the program inside keep no end
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) {
    ::close(hold[1]);
    char c;
    (void)!::read(hold[0], &c, 1);
    ::_exit(0);
  }
  ::close(hold[0]);
  const std::string name = fmt::format("qft-{}-0-left", gone);
  ASSERT_EQ(sh("ip netns add " + name), 0);
  const std::string pid_text =
      sh_out(fmt::format("ip netns exec {} sh -c 'sleep 600 >/dev/null 2>&1 & echo $!'", name));
  ::close(hold[1]);
  ::waitpid(gone, nullptr, 0);
  const int left_pid = std::atoi(pid_text.c_str());
  ASSERT_GT(left_pid, 0);

  // Any test process starting now sweeps too, so only the outcome counts.
  netns_sweep_dead_owners();
  EXPECT_FALSE(netns_exists(name));
  EXPECT_TRUE(netns_exists(mine.name()));
  bool ended = false;
  for (int i = 0; i < 3000 && !ended; ++i) {
    ended = ::kill(left_pid, 0) != 0 || sh_out(fmt::format("ps -o stat= -p {}", left_pid)).starts_with("Z");
    if (!ended) ::usleep(20000);
  }
  EXPECT_TRUE(ended) << "the program left inside still runs";
}

}  // namespace
}  // namespace qf::test
