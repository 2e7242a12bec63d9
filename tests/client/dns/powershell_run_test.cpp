// The PowerShell runner with real processes: a shell script stands in for
// powershell, found through the tools-folder override.

#include "client/dns/powershell_run.hpp"
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace qf::client {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A folder whose "powershell" is the shell script given.
class FakePowershell {
 public:
  // Each instance gets a new folder named from the test process id and a counter, so back-to-back
  // cases in one test never reuse a folder from an earlier case.
  explicit FakePowershell(const std::string& body)
      : dir_(fs::temp_directory_path() / ("qf-ps-" + std::to_string(::getpid()) + "-" + std::to_string(seq_++))) {
    fs::create_directories(dir_);
    // An empty body leaves the folder with no "powershell" at all; NotStartable relies on this to
    // make starting the program fail.
    if (!body.empty()) {
      // The shebang line makes the body run under /bin/sh, and the 0755 mode makes the file
      // executable so the runner can start it.
      std::ofstream(dir_ / "powershell") << "#!/bin/sh\n" << body << "\n";
      ::chmod((dir_ / "powershell").c_str(), 0755);
    }
    // The override has to be set before powershell_run is called, because the runner finds
    // "powershell" through it.
    platform::process_set_tools_dir_override(dir_);
  }
  ~FakePowershell() {
    // The override is cleared before the folder is removed, so later lookups never point into a
    // deleted folder.
    platform::process_set_tools_dir_override({});
    fs::remove_all(dir_);
  }

 private:
  static inline int seq_ = 0;
  fs::path dir_;
};

// Each case pairs a script body with the runner's expected result. The results show the rules.
// Output is trimmed: ' out ' becomes "out". Standard error is ignored when the exit code is 0. On
// failure, the error text comes from standard error, or from standard output when standard error
// is empty, or is empty when both are.
TEST(PowershellRun, Outcomes) {
  struct Case {
    std::string name;
    std::string body;
    std::expected<std::string, std::string> want;
  } cases[] = {
      {"standard error with exit 0 is success", "echo ' out '; echo err >&2; exit 0", "out"},
      {"a silent failure has an empty error", "exit 3", std::unexpected("")},
      {"failure text from standard error", "echo out; echo ' boom ' >&2; exit 1", std::unexpected("boom")},
      {"failure text from standard output", "echo ' only out '; exit 2", std::unexpected("only out")},
      {"arguments", "printf '%s|' \"$@\"", "-NoProfile|-NonInteractive|-Command|Get-X 'a b'|"},
      {"OEM output", "printf '\\304\\343'", "\xE4\xBD\xA0"},
      {"a detached grandchild keeps no pipe", "(sleep 60 &); echo done", "done"},
  };
  // In the arguments case, printf prints each argument followed by '|'. The expected value shows
  // the three fixed flags, then the command as one argument with its space and quotes kept.
  for (const auto& c : cases) {
    FakePowershell ps(c.body);
    auto begin = Clock::now();
    // In the OEM case, two raw bytes come back as three different UTF-8 bytes. So the runner
    // converts the output's encoding instead of copying the bytes.
    EXPECT_EQ(powershell_run("Get-X 'a b'", 0), c.want) << c.name;
    // The grandchild keeps the output pipe open for 60 s. Returning sooner shows the runner ends
    // when the script exits, not when the pipe reaches end of file.
    EXPECT_LT(Clock::now() - begin, std::chrono::seconds(60)) << c.name;  // not the grandchild's 60 s
  }
}

// "exec sleep 60" makes the script itself sleep. The second body leaves a background sleep beside
// the foreground one. Both must be gone in about 1 s, so the whole process group is killed, not
// only the direct child.
TEST(PowershellRun, TimeLimitKillsTheWholeGroup) {
  for (std::string body : {"exec sleep 60", "sleep 60 & sleep 60"}) {
    FakePowershell ps(body);
    auto begin = Clock::now();
    auto r = powershell_run("Start-Sleep 60", 1);
    auto took = Clock::now() - begin;
    ASSERT_FALSE(r.has_value()) << body;
    EXPECT_EQ(r.error(), "powershell 超过 1s 没返回,已杀掉");
    // The lower bound of 950 ms shows the runner waited out the 1 s limit before killing.
    EXPECT_GE(took, std::chrono::milliseconds(950)) << body;
    // About 1.1 s on an idle machine; the bound is the 60 s that waiting for
    // the script or its pipe would take, and only catches that.
    EXPECT_LT(took, std::chrono::seconds(60)) << body;
  }
}

TEST(PowershellRun, NotStartable) {
  FakePowershell ps("");
  auto r = powershell_run("x", 0);
  ASSERT_FALSE(r.has_value());
  // The start failure carries the system's error text. dns_resolves_via then answers false rather
  // than failing.
  EXPECT_EQ(r.error(), "执行 powershell 失败:No such file or directory (os error 2)");
  EXPECT_FALSE(dns_resolves_via("8.8.8.8", "example.com"));
}

// The fake prints each case's out, which adapter_dns_check reads as the tunnel adapter's DNS
// addresses. Extra addresses are accepted. An empty expected list passes as long as something was
// read. Reading nothing is an error. A mismatch error lists every address found and names the
// missing one.
TEST(PowershellRun, AdapterDnsCheck) {
  struct Case {
    std::string out;
    std::vector<std::string> expected;
    std::expected<void, std::string> want;
  } cases[] = {
      {"10.0.0.53 10.0.0.54", {"10.0.0.53"}, {}},
      {"10.0.0.53", {}, {}},
      {"", {}, std::unexpected("隧道适配器上读不到任何 DNS")},
      {"10.0.0.54 fe80::1",
       {"10.0.0.54", "10.0.0.53"},
       std::unexpected(R"(隧道适配器上是 ["10.0.0.54", "fe80::1"],缺 10.0.0.53)")},
  };
  for (const auto& c : cases) {
    FakePowershell ps("echo '" + c.out + "'");
    EXPECT_EQ(adapter_dns_check(30, c.expected), c.want) << c.out;
  }
  // When the script fails, its standard error text becomes the check's error unchanged.
  FakePowershell failing("echo denied >&2; exit 1");
  EXPECT_EQ(adapter_dns_check(30, std::vector<std::string>{"10.0.0.53"}), std::unexpected(std::string("denied")));
}

TEST(PowershellRun, ResolvesVia) {
  struct Case {
    std::string body;
    bool want;
  } cases[] = {{"echo YES", true}, {"echo NO", false}, {"echo YES; exit 1", false}, {"echo maybe", false}};
  for (const auto& c : cases) {
    FakePowershell ps(c.body);
    EXPECT_EQ(dns_resolves_via("10.0.0.53", "example.com"), c.want) << c.body;
  }
  // The name is quoted in single quotes and the server is not, and the script prints YES or NO
  // depending on whether Resolve-DnsName returned a record.
  EXPECT_EQ(dns_resolves_via_script("10.0.0.53", "example.com"),
            "$r = Resolve-DnsName -Name 'example.com' -Server 10.0.0.53 -Type A -DnsOnly -QuickTimeout -ErrorAction "
            "SilentlyContinue; if ($r) { 'YES' } else { 'NO' }");
}

}  // namespace
}  // namespace qf::client
