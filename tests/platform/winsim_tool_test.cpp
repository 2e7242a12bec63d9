// The simulated Windows host as a program: its journal, its refusal of
// unknown command lines and its fault rules.

#include "platform/process.hpp"
#include "tests/support/winsim.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

namespace qf::platform {
namespace {

using nlohmann::json;
using qf::test::WinSimHost;

// Runs one of the simulated host's programs, found by name through WinSimHost::tool_path, without
// a shell. A start failure fails the test and yields a default ProcessOutput.
ProcessOutput run(std::string_view tool, const std::vector<std::string>& args) {
  auto r = process_run(WinSimHost::tool_path(tool), args);
  EXPECT_TRUE(r.has_value());
  return r.value_or(ProcessOutput{});
}

// The exact argument list the simulated powershell answers as the administrator query; tests reuse
// its third element to build near misses.
const std::vector<std::string> kAdmin = {
    "-NoProfile", "-Command",
    "([Security.Principal.WindowsPrincipal][Security.Principal.WindowsIdentity]::GetCurrent()).IsInRole([Security."
    "Principal.WindowsBuiltInRole]::Administrator)"};

// Each line is one step off a supported form: a missing -NoProfile, a trailing space, a mask with
// a gap, a negative interface, an octet with a leading zero, a pid with a letter, or a program
// with no supported form here. All exit 1, and each is journalled in order with its tool, argv and
// exit.
TEST(WinSimTool, UnknownLinesAreUnsupportedAndJournalled) {
  WinSimHost host;
  struct Case {
    std::string tool;
    std::vector<std::string> args;
  } cases[] = {
      {"powershell", {"-NoProfile", "-Command", "Get-NetRoute"}},
      {"powershell", {"-Command", kAdmin[2]}},
      {"powershell", {"-NoProfile", "-Command", kAdmin[2] + " "}},
      {"route", {"add", "10.0.0.0", "mask", "255.0.255.0", "10.0.0.1", "if", "3"}},
      {"route", {"add", "10.0.0.0", "mask", "255.0.0.0", "10.0.0.1", "if", "-3"}},
      {"route", {"delete", "1.2.3.04", "mask", "255.255.255.255"}},
      {"tasklist", {"/FI", "PID eq 1x", "/NH", "/FO", "CSV"}},
      {"ipconfig", {"/all"}},
      {"schtasks", {"/Query"}},
  };
  for (const auto& c : cases) {
    auto out = run(c.tool, c.args);
    EXPECT_EQ(out.exit_code, 1) << c.tool;
    EXPECT_NE(out.err.find(c.tool + ": unsupported command"), std::string::npos) << out.err;
  }
  auto journal = host.journal();
  ASSERT_EQ(journal.size(), std::size(cases));
  for (std::size_t i = 0; i < journal.size(); ++i) {
    EXPECT_EQ(journal[i]["form"], "unsupported");
    EXPECT_EQ(journal[i]["tool"], cases[i].tool);
    EXPECT_EQ(journal[i]["argv"], json(cases[i].args));
    EXPECT_EQ(journal[i]["exit"], 1);
  }
  host.clear_journal();
}

TEST(WinSimTool, AdministratorFlag) {
  WinSimHost host(json{{"mode", "model"}, {"admin", false}});
  auto out = run("powershell", kAdmin);
  // The answer ends with a CRLF line end.
  EXPECT_EQ(out.out, "False\r\n");
  // set_host replaces the host file with one that has no admin key, so the flag no longer forces
  // False.
  host.set_host({{"mode", "model"}});
  EXPECT_EQ(run("powershell", kAdmin).out, "True\r\n");
}

// Without a flag in the host file the answer is the caller's own: an
// unprivileged user is no administrator.
TEST(WinSimTool, AdministratorIsTheRealUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  WinSimHost host;
  EXPECT_EQ(run("powershell", kAdmin).out, "True\r\n") << "root";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string tool = WinSimHost::tool_path("powershell");
  // Opened while still root: the build folder may sit where that user may
  // not look (a checkout in a private temporary folder).
  const int exe = ::open(tool.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(exe, 0) << tool;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(fds[1], 1);
    // Groups are cleared and the gid is set before the uid, since after setuid the process may no
    // longer change them. Exit 3 means the drop failed, and exit 4 means fexecve did.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    std::vector<char*> argv{const_cast<char*>(tool.c_str())};
    for (const auto& a : kAdmin) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::fexecve(exe, argv.data(), ::environ);
    ::_exit(4);
  }
  ::close(exe);
  ::close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(out, "False\r\n") << "an unprivileged user";
}

TEST(WinSimTool, FaultRules) {
  WinSimHost host;
  // The rule matches only route-delete-host calls whose argument is 1.2.3.4. It fires twice, with
  // exit 5, the raw bytes from stdout_hex on standard output, and the given standard error.
  host.add_fault({{"form", "route-delete-host"},
                  {"arg", "1.2.3.4"},
                  {"times", 2},
                  {"exit", 5},
                  {"stdout_hex", "c4e30d0a"},
                  {"stderr", "boom"}});
  // This rule has no count, so it applies to every admin query and only delays it.
  host.add_fault({{"form", "ps-is-admin"}, {"delay_ms", 50}});
  auto del = [&](const std::string& ip) { return run("route", {"delete", ip, "mask", "255.255.255.255"}); };

  auto other = del("5.6.7.8");  // another argument: the model answers
  EXPECT_EQ(other.exit_code, 1);
  EXPECT_NE(other.out.find("Element not found"), std::string::npos);
  for (int i = 0; i < 2; ++i) {
    auto f = del("1.2.3.4");
    EXPECT_EQ(f.exit_code, 5);
    EXPECT_EQ(f.out, "\xC4\xE3\r\n");
    EXPECT_EQ(f.err, "boom");
  }
  EXPECT_EQ(del("1.2.3.4").exit_code, 1) << "the rule is used up";
  EXPECT_EQ(run("powershell", kAdmin).out, "True\r\n") << "a delay alone keeps the answer";

  auto calls = host.calls("route-delete-host");
  // Four calls in order: the other address without a fault, two faulted ones, then the model's
  // answer once the count ran out.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_FALSE(calls[0].contains("fault"));
  EXPECT_TRUE(calls[1].value("fault", false));
  EXPECT_EQ(calls[2]["exit"], 5);
  EXPECT_FALSE(calls[3].contains("fault"));
  EXPECT_EQ(host.host()["faults"].size(), 1u) << "only the rule without a count stays";
}

TEST(WinSimTool, HangUntilKilled) {
  WinSimHost host;
  // A hang rule never lets the call finish; timeout kills it after two seconds, so the shell
  // reports 128 + 9 = 137.
  host.add_fault({{"form", "ps-is-admin"}, {"hang", true}, {"times", 1}});
  auto cmd =
      fmt::format("timeout -s KILL 2 {} -NoProfile -Command '{}'", WinSimHost::tool_path("powershell"), kAdmin[2]);
  EXPECT_EQ(qf::test::sh(cmd), 137);
  auto calls = host.calls("ps-is-admin");
  ASSERT_EQ(calls.size(), 1u);
  // The killed call has a journal entry but a null exit, since it never ended.
  EXPECT_TRUE(calls[0]["exit"].is_null());
  EXPECT_EQ(run("powershell", kAdmin).out, "True\r\n") << "the lock was let go";
}

TEST(WinSimTool, ModelRoutes) {
  WinSimHost host(json{{"mode", "model"},
                       {"interfaces", {{{"index", 7}, {"alias", "Ethernet"}, {"metric_v4", 3}, {"metric_v6", 3}}}}});
  EXPECT_EQ(run("route", {"add", "10.9.1.7", "mask", "255.255.0.0", "0.0.0.0", "if", "7"}).exit_code, 0);
  auto dup = run("route", {"add", "10.9.0.0", "mask", "255.255.0.0", "0.0.0.0", "if", "7"});
  EXPECT_EQ(dup.exit_code, 1);
  EXPECT_NE(dup.out.find("The route addition failed"), std::string::npos);
  EXPECT_EQ(run("route", {"add", "10.9.0.0", "mask", "255.255.0.0", "0.0.0.0", "if", "8"}).exit_code, 1);
  EXPECT_EQ(run("netsh", {"interface", "ipv6", "add", "route", "::/1", "interface=7", "store=active"}).exit_code, 0);
  EXPECT_EQ(
      run("netsh", {"interface", "ipv6", "add", "route", "2001:db8::5/128", "interface=7", "fe80::1", "store=active"})
          .exit_code,
      0);
  auto routes = host.host()["routes"];
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes[0]["prefix"], "10.9.0.0/16") << "host bits cleared";
  EXPECT_EQ(routes[2]["next_hop"], "fe80::1");
  auto find =
      run("powershell", {"-NoProfile", "-Command",
                         "$r = (Find-NetRoute -RemoteIPAddress 10.9.200.1 -ErrorAction SilentlyContinue)[1]; if ($r) { "
                         "\"$($r.NextHop)|$($r.InterfaceAlias)\" }"});
  EXPECT_EQ(find.out, "0.0.0.0|Ethernet\r\n");
  // The route is deleted twice: the first call removes it, and the second finds nothing and fails,
  // leaving the two other routes.
  EXPECT_EQ(run("netsh", {"interface", "ipv6", "delete", "route", "::/1", "interface=7"}).exit_code, 0);
  EXPECT_EQ(run("netsh", {"interface", "ipv6", "delete", "route", "::/1", "interface=7"}).exit_code, 1);
  EXPECT_EQ(host.host()["routes"].size(), 2u);
}

}  // namespace
}  // namespace qf::platform

namespace qf::platform {
namespace {

// Builds a schtasks argument list with the fixed task name placed right after the head, as /TN
// expects, then the tail.
std::vector<std::string> task_args(std::vector<std::string> head, std::vector<std::string> tail = {}) {
  head.push_back("Quillfern Mesh AutoConnect");
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST(WinSimTool, ScheduledTask) {
  WinSimHost host;
  const auto query = task_args({"/Query", "/TN"}, {"/V", "/FO", "LIST"});
  const auto create = [](const std::string& tr) {
    return task_args({"/Create", "/F", "/SC", "ONSTART", "/RU", "SYSTEM", "/RL", "HIGHEST", "/TN"}, {"/TR", tr});
  };
  const std::string missing = "ERROR: The system cannot find the file specified.\r\n";
  // Before any create, every verb fails with the missing-file error on standard error and prints
  // nothing on standard output.
  for (const auto& args :
       {query, task_args({"/Run", "/TN"}), task_args({"/End", "/TN"}), task_args({"/Delete", "/F", "/TN"})}) {
    auto out = run("schtasks", args);
    EXPECT_EQ(out.exit_code, 1) << args[0];
    EXPECT_EQ(out.err, missing);
    EXPECT_EQ(out.out, "");
  }

  ASSERT_EQ(run("schtasks", create("\"C:\\p\\qfc.exe\" --exit 3")).exit_code, 0);
  ASSERT_EQ(run("schtasks", create("\"C:\\p\\qfc.exe\" --exit 4")).exit_code, 0);  // /F replaces
  auto listing = run("schtasks", query);
  EXPECT_EQ(listing.exit_code, 0);
  // The listing shows the command of the second create, padded out to its column.
  EXPECT_NE(listing.out.find("\r\nTask To Run:                          \"C:\\p\\qfc.exe\" --exit 4\r\n"),
            std::string::npos)
      << listing.out;
  // The first line break must be preceded by a carriage return, as in CRLF output.
  EXPECT_EQ(listing.out.find('\n'), listing.out.find("\r\n") + 1);

  ASSERT_EQ(run("schtasks", task_args({"/Run", "/TN"})).exit_code, 0);
  EXPECT_EQ(host.host()["tasks"]["Quillfern Mesh AutoConnect"]["runs"], 1);
  EXPECT_NE(run("schtasks", query).out.find("Running"), std::string::npos);
  ASSERT_EQ(run("schtasks", task_args({"/End", "/TN"})).exit_code, 0);
  ASSERT_EQ(run("schtasks", task_args({"/Delete", "/F", "/TN"})).exit_code, 0);
  EXPECT_EQ(run("schtasks", query).exit_code, 1);
  // Every call is journalled, the refused ones of the missing task too.
  EXPECT_EQ(host.calls("schtasks-run").size(), 2u);
  EXPECT_EQ(host.calls("schtasks-end").size(), 2u);

  // Only the exact shapes: another task name, a missing /F, an empty command.
  host.clear_journal();
  // Each of these misses the exact shape by one part and must be journalled as unsupported.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"/Query", "/TN", "Other", "/V", "/FO", "LIST"},
           {"/Query", "/TN", "Quillfern Mesh AutoConnect"},
           {"/Delete", "/TN", "Quillfern Mesh AutoConnect"},
           create(""),
       }) {
    EXPECT_EQ(run("schtasks", args).exit_code, 1);
  }
  for (const auto& e : host.journal()) EXPECT_EQ(e["form"], "unsupported") << e.dump();
  host.clear_journal();

  // Without administrator rights create and delete are refused.
  host.set_host({{"mode", "model"}, {"admin", false}});
  // With the admin flag false in the host file, create is refused with the access-denied error.
  auto denied = run("schtasks", create("x"));
  EXPECT_EQ(denied.exit_code, 1);
  EXPECT_EQ(denied.err, "ERROR: Access is denied.\r\n");
}

}  // namespace
}  // namespace qf::platform
