#include "platform/child_process.hpp"
#include "platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>
#include <functional>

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

}  // namespace
}  // namespace qf::platform
