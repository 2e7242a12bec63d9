/*
 * Creates network namespaces named after the owning process, runs shell commands inside them, and
 * cleans up namespaces whose owner is gone. Each NetNs records its name in a process-wide set
 * before creating the namespace and drops it after deletion. Exit and fatal-signal handlers delete
 * whatever is left in that set. The first NetNs in a process first sweeps namespaces left by dead
 * processes, then installs those handlers.
 */
#include "tests/support/netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <mutex>
#include <set>

namespace qf::test {

bool is_root() { return ::geteuid() == 0; }

int sh(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  // std::system returns a wait status; a shell that was killed by a signal or could not run yields
  // -1.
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

namespace {

constexpr std::string_view kPrefix = "qft-";

// Ends what runs inside the namespace (never this process), then deletes it.
void netns_remove(const std::string& name) {
  // grep -vx drops this process's own pid, so deleting a namespace the test has entered does not
  // kill the test itself. xargs -r skips kill when no pids remain.
  sh(fmt::format("ip netns pids {0} 2>/dev/null | grep -vx {1} | xargs -r kill -9; ip netns del {0} 2>/dev/null", name,
                 ::getpid()));
}

// The owner's pid in a name of this scheme, 0 for any other name.
pid_t owner_of(std::string_view name) {
  if (!name.starts_with(kPrefix)) return 0;
  name.remove_prefix(kPrefix.size());
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  // Requires digits followed by a dash, e.g. "qft-4242-0-router" gives 4242, while "qft-" or
  // "qft-4242" gives 0.
  if (ec != std::errc{} || end == name.data() || end == name.data() + name.size() || *end != '-') return 0;
  return pid;
}

// The namespaces this process made and has not deleted yet.
std::mutex g_live_lock;
std::set<std::string> g_live;
std::atomic<bool> g_exiting{false};

void remove_live_at_exit() {
  // The exchange makes the cleanup run once even when atexit, a signal and the sanitizer callback
  // all fire.
  if (g_exiting.exchange(true)) return;
  std::set<std::string> names;
  {
    std::unique_lock g(g_live_lock, std::try_to_lock);  // a dying holder must not stall the exit
    // The names are copied under the lock and deleted without it, since deletion runs shell
    // commands.
    if (g.owns_lock()) names = g_live;
  }
  for (const auto& n : names)
    if (owner_of(n) == ::getpid()) netns_remove(n);  // a forked child leaves its parent's alone
}

constexpr std::array kFatalSignals = {SIGABRT, SIGTERM, SIGINT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};
std::array<struct sigaction, kFatalSignals.size()> g_previous{};

// Deletes this process's namespaces, then hands the signal to whoever
// handled it before: a sent signal is raised again, a fault repeats on return.
extern "C" void on_fatal_signal(int sig, siginfo_t* info, void*) {
  remove_live_at_exit();
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i)
    if (kFatalSignals[i] == sig) ::sigaction(sig, &g_previous[i], nullptr);
  // An si_code of 0 or below marks a signal sent by kill or raise. A fault has a positive code and
  // recurs when the faulting instruction runs again.
  if (info == nullptr || info->si_code <= 0) ::raise(sig);
}

}  // namespace

// Called by the sanitizers before they end the process.
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace {

void install_exit_cleanup() {
  std::atexit(remove_live_at_exit);
  struct sigaction sa {};
  sa.sa_sigaction = on_fatal_signal;
  sa.sa_flags = SA_SIGINFO;
  ::sigemptyset(&sa.sa_mask);
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) ::sigaction(kFatalSignals[i], &sa, &g_previous[i]);
  // The weak declaration is null when no sanitizer runtime is linked, so the callback is
  // registered only in sanitized builds.
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(remove_live_at_exit);
}

// EPERM means the process exists but cannot be signalled by this one, so it still counts as
// running.
bool running(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

int netns_sweep_dead_owners() {
  int removed = 0;
  std::error_code ec;
  // With the error_code overload, a missing /run/netns gives an empty loop instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
    const std::string name = entry.path().filename().string();
    const pid_t owner = owner_of(name);
    // Skips names of other schemes, this process's own names, and any whose owner still runs.
    if (owner <= 0 || owner == ::getpid() || running(owner)) continue;
    netns_remove(name);
    ++removed;
  }
  return removed;
}

NetNs::NetNs(std::string_view base) {
  static std::once_flag once;
  // The sweep runs before the handlers are installed and before this process's first namespace
  // exists.
  std::call_once(once, [] {
    netns_sweep_dead_owners();
    install_exit_cleanup();
  });
  static std::atomic<unsigned> next{0};
  // The atomic counter keeps names unique across the threads of one process.
  name_ = fmt::format("{}{}-{}-{}", kPrefix, ::getpid(), next.fetch_add(1), base);
  {
    std::lock_guard g(g_live_lock);
    // The name is recorded before creation, so a crash between the two still sends it to the exit
    // cleanup.
    g_live.insert(name_);
  }
  // ADD_FAILURE marks the test failed but lets construction go on.
  if (sh(fmt::format("ip netns add {}", name_)) != 0) ADD_FAILURE() << "ip netns add " << name_ << " failed";
  exec("ip link set lo up");
}

NetNs::~NetNs() {
  sh(fmt::format("ip netns del {} 2>/dev/null", name_));
  std::lock_guard g(g_live_lock);
  g_live.erase(name_);
}

int NetNs::exec(const std::string& cmd) const { return sh(fmt::format("ip netns exec {} {}", name_, cmd)); }

std::string NetNs::exec_out(const std::string& cmd) const {
  return sh_out(fmt::format("ip netns exec {} {}", name_, cmd));
}

bool NetNs::enter_this_thread() const {
  // O_CLOEXEC keeps this descriptor out of programs started later; it is closed once setns has
  // returned.
  int fd = ::open(fmt::format("/run/netns/{}", name_).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

void veth_link(const NetNs& a, std::string_view a_if, std::string_view a_addr, const NetNs& b, std::string_view b_if,
               std::string_view b_addr) {
  // A single command creates the pair with each end already in its namespace; addressing and
  // link-up then run per side.
  sh(fmt::format("ip link add {} netns {} type veth peer name {} netns {}", a_if, a.name(), b_if, b.name()));
  a.exec(fmt::format("ip addr add {} dev {}", a_addr, a_if));
  b.exec(fmt::format("ip addr add {} dev {}", b_addr, b_if));
  a.exec(fmt::format("ip link set {} up", a_if));
  b.exec(fmt::format("ip link set {} up", b_if));
}

}  // namespace qf::test
