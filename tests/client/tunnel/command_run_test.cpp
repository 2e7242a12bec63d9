// command_run with real programs and with the stand-in route tool.

#include "client/tunnel/command_run.hpp"
#include "client/tunnel/console_run.hpp"
#include "platform/process.hpp"
#include "tests/support/winsim.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <vector>

namespace qf::client {
namespace {

// Wraps command_run so each case can pass its arguments as a brace list. The result is either
// success or the error text that command_run builds.
std::expected<void, std::string> run(std::string_view program, std::vector<std::string> args) {
  return command_run(program, args);
}

// The cases show how the error text is built: the program and its arguments joined by spaces, then
// 失败:, then a message. The message is trimmed standard error, or trimmed standard output when
// standard error is blank. A non-zero exit or a kill by signal with no output gives an empty
// message. Exit 0 succeeds whatever was printed.
TEST(CommandRun, ExitCodesAndStreams) {
  struct Case {
    std::string script;
    std::string error;  // empty: success
  } cases[] = {
      {"echo ignored; echo ignored >&2; exit 0", ""},
      {"echo '  only out  '; exit 3", "sh -c echo '  only out  '; exit 3 失败:only out"},
      {"echo out; echo ' err ' >&2; exit 1", "sh -c echo out; echo ' err ' >&2; exit 1 失败:err"},
      {"echo out; echo '   ' >&2; exit 1", "sh -c echo out; echo '   ' >&2; exit 1 失败:out"},
      {"exit 7", "sh -c exit 7 失败:"},
      {"kill -9 $$", "sh -c kill -9 $$ 失败:"},
  };
  for (const auto& c : cases) {
    auto r = run("sh", {"-c", c.script});
    if (c.error.empty()) {
      // gtest evaluates streamed operands only when the expectation fails, so r.error() here is
      // read only on a failed result.
      EXPECT_TRUE(r.has_value()) << c.script << ": " << r.error();
    } else {
      // ASSERT ends this case on a wrong outcome, so the r.error() below is only reached when r
      // holds an error.
      ASSERT_FALSE(r.has_value()) << c.script;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// A tool that never ends is killed at the limit, with its whole group, and
// the text names the command.
TEST(CommandRun, ATimeLimitNamesTheCommand) {
  // The limit is shared state that command_run reads. It is reset with 0 straight after the run
  // and before any ASSERT, so a failing assertion cannot leave the one-second limit in force for
  // later tests.
  console_limit_set(std::chrono::seconds(1));
  auto begin = std::chrono::steady_clock::now();
  // sh backgrounds one sleep and waits in a second one. Both are in the same process group, so
  // returning in well under 60 s shows the kill reached the whole group and not just sh.
  auto r = run("sh", {"-c", "sleep 60 & sleep 60"});
  auto took = std::chrono::steady_clock::now() - begin;
  console_limit_set(std::chrono::seconds(0));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "sh -c sleep 60 & sleep 60 超过 1s 没返回,已杀掉");
  EXPECT_LT(took, std::chrono::seconds(60)) << "the group's other sleep was left to run out";
  EXPECT_EQ(console_limit(), std::chrono::seconds(10)) << "0 restores the default";
}

TEST(CommandRun, NotStartable) {
  // The program cannot be found, so it fails at start. The OS error is wrapped as 执行 <program> 失败:
  // rather than as the command line.
  auto r = run("qf-no-such-program", {"x"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "执行 qf-no-such-program 失败:No such file or directory (os error 2)");
}

TEST(CommandRun, StandInFolderWithoutTheTool) {
  // The system has a route tool of its own; the override must not reach it.
  auto empty = std::filesystem::temp_directory_path() / ("qf-no-tools-" + std::to_string(::getpid()));
  std::filesystem::create_directories(empty);
  // With the tools directory pointed at an empty folder, route is not found there. The start
  // therefore fails even on a system that has route on its path.
  platform::process_set_tools_dir_override(empty);
  auto r = run("route", {"delete", "1.2.3.4", "mask", "255.255.255.255"});
  // The override is cleared before any assertion, so a failure cannot leave it set for later
  // tests.
  platform::process_set_tools_dir_override({});
  std::filesystem::remove_all(empty);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "执行 route 失败:No such file or directory (os error 2)");
}

TEST(CommandRun, RouteToolFailurePrintedOnStandardOutput) {
  // The simulated host answers this route delete with exit 1 and a message on standard output.
  // That output becomes the text after 失败:.
  qf::test::WinSimHost host;
  auto r = run("route", {"delete", "1.2.3.4", "mask", "255.255.255.255"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "route delete 1.2.3.4 mask 255.255.255.255 失败:The route deletion failed: Element not found.");
  // The journal records each call under its form name. Exactly one route-delete-host call was
  // made, and it exited 1.
  auto calls = host.calls("route-delete-host");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["exit"], 1);
}

TEST(CommandRun, ToolOutputInTheOemCodePage) {
  qf::test::WinSimHost host;
  // The planted answer gives standard output as raw non-UTF-8 bytes and standard error as only
  // whitespace. The message therefore comes from the decoded standard output.
  host.add_fault({{"form", "route-delete-host"}, {"exit", 1}, {"stdout_hex", "c4e30d0a"}, {"stderr", " \r\n"}});
  auto r = run("route", {"delete", "1.2.3.4", "mask", "255.255.255.255"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "route delete 1.2.3.4 mask 255.255.255.255 失败:你");
}

TEST(CommandRun, MalformedCommandIsUnsupported) {
  qf::test::WinSimHost host;
  auto r = run("route", {"delete", "1.2.3.4", "mask", "255.255.255.0"});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("unsupported command"), std::string::npos) << r.error();
  ASSERT_EQ(host.calls("unsupported").size(), 1u);
  host.clear_journal();  // the unsupported call was the point of this test
}

}  // namespace
}  // namespace qf::client
