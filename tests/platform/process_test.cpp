#include "platform/child_process.hpp"
#include "platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <thread>

namespace qf::platform {
namespace {

TEST(ProcessRun, CapturesOutputErrorAndExitCode) {
  auto r = process_run("sh", {"-c", "printf 'out\\n'; printf 'err' >&2; exit 3"});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err");
}

TEST(ProcessRun, EachArgumentArrivesWhole) {
  auto r = process_run("printf", {"%s|", "a b", "\"quoted\"", "", "$HOME;x"});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->out, "a b|\"quoted\"||$HOME;x|");
}

TEST(ProcessRun, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // 1 MiB on each stream: more than a pipe buffer, so the two must be drained together.
  auto r = process_run("sh", {"-c", "head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2"});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->out.size(), 1048576u);
  EXPECT_EQ(r->err.size(), 1048576u);
}

TEST(ProcessRun, StandardInputIsEmpty) {
  auto r = process_run("cat", {});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->exit_code, 0);
}

TEST(ProcessRun, MissingProgramIsAnError) {
  auto r = process_run("qf-no-such-program-xyz", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("qf-no-such-program-xyz"), std::string::npos);
}

TEST(ProcessRun, KilledBySignalReports128PlusSignal) {
  auto r = process_run("sh", {"-c", "kill -9 $$"});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->exit_code, 128 + 9);
}

// A program started by either runner holds the standard streams only, even
// when this process has descriptors without close-on-exec (a library's
// socket), and its standard input is empty: the script names where its
// standard input comes from and each of the given descriptors it still has.
TEST(ProcessRun, ChildrenGetOnlyTheStandardStreams) {
  int leaky[2];
  ASSERT_EQ(::pipe(leaky), 0);  // no O_CLOEXEC
  const int file = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(file, 0);
  const std::vector<std::string> args{
      "-c",
      fmt::format(
          "printf 'in:%s ' \"$(readlink /proc/self/fd/0)\"; for fd in 1 2 {} {} {}; do [ -e /proc/self/fd/$fd ] && printf '%s ' $fd; done; true",
          leaky[0], leaky[1], file)};
  struct Runner {
    const char* name;
    std::function<std::string()> run;
  } runners[] = {
      {"process_run",
       [&] {
         auto r = process_run("sh", args);
         return r ? r->out : r.error();
       }},
      {"child_start",
       [&] {
         auto c = child_start("sh", args);
         if (!c) return c.error().text;
         auto out = c->read_all(ChildStream::Out);
         c->read_all(ChildStream::Err);
         c->wait();
         return out;
       }},
  };
  for (const auto& r : runners) EXPECT_EQ(r.run(), "in:/dev/null 1 2 ") << r.name;
  for (int fd : {leaky[0], leaky[1], file}) ::close(fd);
}

// A program started by either runner ends when the process that started it
// is killed, from whichever of its threads it was started (the thread lives
// on while the program runs). The owner is a child of a helper process that
// takes in orphans, so the program's end and its signal can be seen.
struct ToolOwnerCase {
  const char* name;
  bool polled;     // child_start (else process_run)
  bool on_thread;  // started from a second thread of the owner
};
void PrintTo(const ToolOwnerCase& c, std::ostream* os) { *os << c.name; }

class ToolOwner : public ::testing::TestWithParam<ToolOwnerCase> {};

// In the helper: waits up to a minute for `pid` (one of its children) to
// end; its wait status, or -1 when it still runs (it is killed then).
int reap_within_a_minute(pid_t pid) {
  for (int i = 0; i < 6000; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

// The owner: starts the program, which writes its pid to `pid_file` and
// sleeps, and waits to be killed.
[[noreturn]] void own_a_tool(const ToolOwnerCase& c, const std::string& pid_file) {
  const std::vector<std::string> args{
      "-c", "echo $$ > " + pid_file + ".part && mv " + pid_file + ".part " + pid_file + " && exec sleep 600"};
  auto start = [&] {
    if (c.polled) {
      auto child = child_start("sh", args);
      while (child) ::pause();
    } else {
      (void)process_run("sh", args);
    }
  };
  if (c.on_thread) {
    std::thread t(start);
    t.join();
  } else {
    start();
  }
  ::_exit(3);
}

TEST_P(ToolOwner, AToolEndsWithTheProcessThatStartedIt) {
  const auto& c = GetParam();
  const auto pid_file =
      (std::filesystem::temp_directory_path() / fmt::format("qf-tool-owner-{}-{}", ::getpid(), c.name)).string();
  std::filesystem::remove(pid_file);
  const pid_t helper = ::fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    const pid_t owner = ::fork();
    if (owner == 0) own_a_tool(c, pid_file);
    pid_t tool = 0;
    for (int i = 0; i < 6000 && tool <= 0; ++i) {
      std::ifstream in(pid_file);
      if (!(in >> tool)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(owner, SIGKILL);
    ::waitpid(owner, nullptr, 0);
    if (tool <= 0) ::_exit(10);
    const int status = reap_within_a_minute(tool);
    ::_exit(status == -1 ? 11 : WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(helper, &status, 0), helper);
  std::filesystem::remove(pid_file);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: the program never ran, 11: it outlived its owner by a minute, 12: it "
                                       "ended otherwise than by SIGKILL";
}

const ToolOwnerCase kToolOwners[] = {
    {"PolledFromTheMainThread", true, false},
    {"PolledFromAnotherThread", true, true},
    {"RunFromTheMainThread", false, false},
    {"RunFromAnotherThread", false, true},
};
INSTANTIATE_TEST_SUITE_P(Table, ToolOwner, ::testing::ValuesIn(kToolOwners),
                         [](const auto& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace qf::platform
