#include "platform/process.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qf::platform
