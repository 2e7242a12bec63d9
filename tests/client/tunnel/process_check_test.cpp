// Whether a recorded pid is a live tunnel: names, tasklist answers, and real
// processes seen through the stand-in tasklist.

#include "client/tunnel/admin.hpp"
#include "client/tunnel/process_check.hpp"
#include "platform/process.hpp"
#include "tests/support/winsim.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

// Tests how the client decides whether a recorded pid is a live tunnel process. It first runs pure
// checks on normalizing and matching image names and on parsing tasklist's CSV output. It then
// queries real child processes through the simulated host, whose journal and injected answers show
// which commands ran and how failed listings are scored. Child owns one spawned process and kills
// and reaps it on destruction. The Admin test covers how PowerShell output is read by the
// administrator check.
extern char** environ;

namespace qf::client {
namespace {

namespace fs = std::filesystem;

// A child process running `exe` (sleeping), killed and reaped at the end.
class Child {
 public:
  explicit Child(const std::string& exe) {
    std::string a0 = exe, a1 = "30";
    char* argv[] = {a0.data(), a1.data(), nullptr};
    // posix_spawn needs mutable argument strings; on failure pid_ is set back to -1, so kill and
    // reap then do nothing.
    if (::posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~Child() {
    kill();
    // Kill, then reap; reap sets pid_ to -1, so a child already reaped is never signalled again.
    reap();
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  void kill() const {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }
  // Waits until the killed child is a zombie (not reaped).
  void wait_zombie() const {
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  }
  void reap() {
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

TEST(ProcessCheck, ImageNameNormalize) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"qfc.exe", "qfc"},          {"QFC.EXE", "qfc"},     {"C:\\Program Files\\Q\\QFC.Exe", "qfc"},
      {"/usr/bin/sleep", "sleep"}, {"  Qfc.exe  ", "qfc"}, {".exe", ""},
      {"qfc.exe.exe", "qfc.exe"},  {"Ünï.EXE", "Ünï"},     {"dir\\", ""},
  };
  // Traced from the cases: the last component after either kind of slash is kept, outer spaces are
  // trimmed, and ASCII letters are lowered while Ü and ï stay. One trailing .exe is dropped, and a
  // trailing separator leaves nothing.
  for (const auto& c : cases) EXPECT_EQ(image_name_normalize(c.in), c.out) << c.in;
}

TEST(ProcessCheck, ImageNamesMatch) {
  const std::string twenty = "quillfern-desktop-ab";  // 20 bytes
  struct Case {
    std::string listed, recorded;
    bool match;
  } cases[] = {
      {"QFC.EXE", "qfc", true},
      {"qfc.exe", "C:\\apps\\Qfc.Exe", true},
      {"qfc.exe", "qfd", false},
      {twenty.substr(0, 15), twenty, true},
      {twenty, twenty.substr(0, 15) + ".exe", true},
      {twenty.substr(0, 14), twenty, false},
      {".exe", "qfc", false},
      {"qfc", "", false},
  };
  // Both sides are normalized first. A name cut to 15 bytes matches the longer name it begins
  // with, but 14 bytes do not, and an empty normalized name matches nothing.
  for (const auto& c : cases)
    EXPECT_EQ(image_names_match(c.listed, c.recorded), c.match) << c.listed << "/" << c.recorded;
}

TEST(ProcessCheck, TasklistAnswers) {
  std::string listing = "\r\n\"other.exe\",\"12\",\"Console\",\"1\",\"1 K\"\r\n \"\"qfc.exe\",\"123\",\"Console\"\r\n";
  // The pid field is compared whole, so 23 does not match the line for 123; the blank line, the
  // leading space and the doubled opening quote do not stop the line from being found.
  EXPECT_TRUE(tasklist_lists_pid(listing, 123));
  EXPECT_FALSE(tasklist_lists_pid(listing, 23));
  EXPECT_EQ(tasklist_image(listing, 123), "qfc.exe");
  EXPECT_EQ(tasklist_image(listing, 12), "other.exe");
  EXPECT_EQ(tasklist_image("INFO: No tasks are running which match the specified criteria.\r\n", 123), "");
}

TEST(ProcessCheck, RealProcessesThroughTasklist) {
  qf::test::WinSimHost host;
  Child sleeper("/bin/sleep");
  ASSERT_GT(sleeper.pid(), 0u);
  EXPECT_TRUE(pid_alive(sleeper.pid()));
  EXPECT_TRUE(pid_is_tunnel_process(sleeper.pid(), "sleep"));
  EXPECT_TRUE(pid_is_tunnel_process(sleeper.pid(), "SLEEP.EXE"));
  EXPECT_TRUE(pid_is_tunnel_process(sleeper.pid(), std::nullopt)) << "no recorded image: counts as a tunnel";
  EXPECT_FALSE(pid_is_tunnel_process(sleeper.pid(), "qfc")) << "a reused pid";
  EXPECT_FALSE(pid_is_tunnel_process(static_cast<std::uint32_t>(::getpid()), std::nullopt)) << "this process";

  sleeper.kill();
  sleeper.wait_zombie();
  // Killed but unreaped, the child still exists as a zombie, which counts as not running.
  EXPECT_FALSE(pid_alive(sleeper.pid())) << "a zombie is not running";
  EXPECT_FALSE(pid_is_tunnel_process(sleeper.pid(), "sleep"));
  auto pid = sleeper.pid();
  sleeper.reap();
  EXPECT_FALSE(pid_is_tunnel_process(pid, "sleep"));

  auto calls = host.calls("tasklist-pid");
  ASSERT_FALSE(calls.empty());
  // The journal shows the listing filtered to the one pid, with no header, in CSV.
  EXPECT_EQ(calls[0]["argv"], nlohmann::json({"/FI", "PID eq " + std::to_string(pid), "/NH", "/FO", "CSV"}));
}

TEST(ProcessCheck, LongImageNameCutTo15Bytes) {
  qf::test::WinSimHost host;
  auto dir = fs::temp_directory_path() / ("qf-img-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto exe = dir / "qf-long-image-name-sleeper";
  fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
  {
    Child c(exe.string());
    ASSERT_GT(c.pid(), 0u);
    // The copy's 26-byte name is listed cut to 15 bytes, so the recorded 15-byte prefix matches
    // and the 14-byte one does not.
    EXPECT_TRUE(pid_is_tunnel_process(c.pid(), "qf-long-image-n"));  // first 15 bytes
    EXPECT_FALSE(pid_is_tunnel_process(c.pid(), "qf-long-image-"));  // first 14 bytes
  }
  fs::remove_all(dir);
}

TEST(ProcessCheck, TasklistMissingCountsAsDead) {
  auto empty = fs::temp_directory_path() / ("qf-no-tools-" + std::to_string(::getpid()));
  fs::create_directories(empty);
  Child sleeper("/bin/sleep");
  // With an empty tools directory, no tool can start; the override is cleared again before the
  // directory is removed.
  platform::process_set_tools_dir_override(empty);
  EXPECT_FALSE(pid_alive(sleeper.pid()));
  EXPECT_FALSE(pid_is_tunnel_process(sleeper.pid(), "sleep"));
  EXPECT_TRUE(is_admin()) << "PowerShell not starting counts as administrator";
  platform::process_set_tools_dir_override({});
  fs::remove_all(empty);
}

TEST(ProcessCheck, SecondListingFailingCountsAsTunnel) {
  qf::test::WinSimHost host;
  Child sleeper("/bin/sleep");
  // The first listing is real; the second one hangs up without output.
  host.add_fault({{"form", "tasklist-pid"}, {"times", 1}, {"delay_ms", 0}, {"stdout", ""}, {"exit", 1}});
  // With the listing empty and exit code 1, the live sleeper counts as dead.
  EXPECT_FALSE(pid_is_tunnel_process(sleeper.pid(), "sleep")) << "first listing empty: dead";
  host.clear_journal();
  host.add_fault({{"form", "tasklist-pid"}, {"times", 1}, {"stdout", "\"" + std::to_string(sleeper.pid()) + "\"\r\n"}});
  host.add_fault({{"form", "tasklist-pid"}, {"times", 1}, {"stdout", "INFO: No tasks.\r\n"}});
  // The first injected listing holds just the pid and the second has no line for it; with no image
  // to compare, even the name other counts as a tunnel.
  EXPECT_TRUE(pid_is_tunnel_process(sleeper.pid(), "other")) << "no line in the second listing: counts as a tunnel";
}

TEST(Admin, Answers) {
  struct Case {
    std::string output;
    bool admin;
  } cases[] = {{"True\r\n", true}, {"False\r\n", false}, {"  FALSE \r\n", false},       {"fAlSe", false},
               {"", true},         {"falsey", true},     {"Get-Foo : error\r\n", true}, {"false false", true}};
  // Traced from the cases: only output that trims to the single word false, in any case, means not
  // administrator; empty output, error text or other words all count as administrator.
  for (const auto& c : cases) {
    qf::test::WinSimHost host;
    host.add_fault({{"form", "ps-is-admin"}, {"stdout", c.output}});
    EXPECT_EQ(is_admin(), c.admin) << c.output;
  }
  qf::test::WinSimHost host({{"mode", "model"}, {"admin", false}});
  EXPECT_FALSE(is_admin());
  auto r = require_admin();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "需要管理员权限:请右键「以管理员身份运行」");
  host.set_host({{"mode", "model"}, {"admin", true}});
  EXPECT_TRUE(require_admin().has_value());
  // Each of the three checks above asked PowerShell anew, so no answer is cached between them.
  EXPECT_EQ(host.calls("ps-is-admin").size(), 3u);
}

}  // namespace
}  // namespace qf::client
