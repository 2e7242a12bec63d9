// The boot task through the simulated host's task scheduler: install, query
// and remove, the command line the task keeps, the program it starts, and
// the reading of a query listing.

#include "client/ops/autostart.hpp"

#include "tests/client/ops/state_dir_fixture.hpp"
#include "tests/client/test_peers.hpp"
#include "tests/support/winsim.hpp"
#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace qf::client {
namespace {

namespace fs = std::filesystem;

using qf::test::err;

// The task name is the key into the simulated host's task table. kInstalled and kNotInstalled are
// the exact detail texts that autostart_task_query reports, and each embeds the task name.
const std::string kTask = "Quillfern Mesh AutoConnect";
const std::string kInstalled = "计划任务「Quillfern Mesh AutoConnect」(开机即运行,SYSTEM 权限)";
const std::string kNotInstalled = "未安装(计划任务「Quillfern Mesh AutoConnect」)";

// Creates a regular file. The tests only need the path to exist as a file, not as a directory.
void touch(const fs::path& p) { std::ofstream(p) << "x"; }

// Python's subprocess.list2cmdline of each argument list, in one run.
std::vector<std::string> list2cmdline(const std::vector<std::vector<std::string>>& lists, const fs::path& scratch) {
  { std::ofstream(scratch / "args.json") << nlohmann::json(lists).dump(); }
  // Writes every argument list to one JSON file and runs python3 once to quote them all. If the
  // output cannot be read as an array, one empty string is returned per list, so callers indexing
  // by position stay in range and their comparisons fail instead of crashing.
  std::string cmd =
      "python3 -c \"import json,subprocess,sys;json.dump([subprocess.list2cmdline(a) for a in "
      "json.load(open(sys.argv[1]))],sys.stdout)\" '" +
      (scratch / "args.json").string() + "' > '" + (scratch / "lines.json").string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(scratch / "lines.json", std::ios::binary);
  auto j = nlohmann::json::parse(in, nullptr, false);
  return j.is_array() ? j.get<std::vector<std::string>>() : std::vector<std::string>(lists.size());
}

// Each test gets a temporary root holding `home`, which QFC_HOME points at, and `bin`, holding a
// qfc.exe file next to the desktop program path the tests pass in. TearDown unsets QFC_HOME, so a
// later test does not inherit it. The simulated host journals every schtasks call it receives.
struct Autostart : ::testing::Test {
  fs::path root = qf::test::make_temp_dir("autostart");
  fs::path home = root / "home";
  fs::path bin = root / "bin";
  qf::test::WinSimHost host;

  void SetUp() override {
    fs::create_directories(home);
    fs::create_directories(bin);
    touch(bin / "qfc.exe");
    ::setenv("QFC_HOME", home.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("QFC_HOME");
    fs::remove_all(root);
  }
  // The kind of each journaled call in call order, so a test can assert the exact sequence of
  // schtasks invocations.
  std::vector<std::string> forms() const {
    std::vector<std::string> out;
    for (const auto& e : host.journal()) out.push_back(e["form"]);
    return out;
  }
  std::string task_command() const { return host.host()["tasks"][kTask]["command"]; }
  // The twelfth argument of the most recent create call, which the quoting test compares with the
  // expected command line.
  std::string created_command() const { return host.calls("schtasks-create").back()["argv"][11]; }
};

// Install deletes any existing task first; that delete exits 1 when there was none. It then
// creates the task and runs it at once. The stored command is the quoted qfc.exe path, then --home
// and connect --exit with the member id. Passing true leaves out --no-default-route, and the query
// reads id 12 back.
TEST_F(Autostart, InstallQueryReinstallRemove) {
  EXPECT_EQ(autostart_task_query(), (AutostartStatus{true, false, 0, false, kNotInstalled}));

  host.clear_journal();
  ASSERT_TRUE(autostart_task_install_for(bin / "quillfern-desktop", 12, true));
  // Deleting before creating lets a reinstall replace the task, which the single-entry check after
  // the second install confirms.
  EXPECT_EQ(forms(), (std::vector<std::string>{"schtasks-delete", "schtasks-create", "schtasks-run"}));
  EXPECT_EQ(host.calls("schtasks-delete")[0]["exit"], 1);  // there was none to delete
  EXPECT_EQ(task_command(), "\"" + (bin / "qfc.exe").string() + "\" --home " + home.string() + " connect --exit 12");
  EXPECT_EQ(host.host()["tasks"][kTask]["runs"], 1);
  EXPECT_EQ(autostart_task_query(), (AutostartStatus{true, true, 12, true, kInstalled}));

  // The second install's settings win; still one task.
  ASSERT_TRUE(autostart_task_install_for(bin / "quillfern-desktop", 34, false));
  EXPECT_EQ(host.host()["tasks"].size(), 1u);
  EXPECT_TRUE(task_command().ends_with(" connect --exit 34 --no-default-route")) << task_command();
  EXPECT_EQ(autostart_task_query(), (AutostartStatus{true, true, 34, false, kInstalled}));

  host.clear_journal();
  // Removal ends the task before deleting it. A second removal with nothing installed leaves the
  // status at not installed.
  autostart_task_remove();
  EXPECT_EQ(forms(), (std::vector<std::string>{"schtasks-end", "schtasks-delete"}));
  EXPECT_EQ(autostart_task_query(), (AutostartStatus{true, false, 0, false, kNotInstalled}));
  // Removing a task that is not there.
  autostart_task_remove();
  EXPECT_EQ(autostart_task_query(), (AutostartStatus{true, false, 0, false, kNotInstalled}));
}

// The listing's labels are not read: a translated listing gives the same.
TEST_F(Autostart, TranslatedListing) {
  // The host's listing labels are switched to another language, yet the query still finds member 7
  // and reports it installed.
  for (std::string lang : {"zh-CN", "de-DE"}) {
    auto h = host.host();
    h["schtasks_labels"] = lang;
    host.set_host(h);
    ASSERT_TRUE(autostart_task_install_for(bin / "desk", 7, false));
    EXPECT_EQ(autostart_task_query(), (AutostartStatus{true, true, 7, false, kInstalled})) << lang;
  }
}

// The error text is the whole schtasks command line joined with spaces, then a fixed failure
// marker, then the trimmed standard error. An injected fault and a host without admin rights
// produce the same text, and no run call follows a failed create.
TEST_F(Autostart, RefusedCreateIsTheResultAndNothingRuns) {
  const std::string args_text = "schtasks /Create /F /SC ONSTART /RU SYSTEM /RL HIGHEST /TN " + kTask + " /TR \"" +
                                (bin / "qfc.exe").string() + "\" --home " + home.string() + " connect --exit 5";
  // A fault rule, and a host without administrator rights.
  host.add_fault({{"form", "schtasks-create"}, {"exit", 1}, {"stderr", "ERROR: Access is denied.\r\n"}});
  EXPECT_EQ(err(autostart_task_install_for(bin / "desk", 5, true)), args_text + " 失败:ERROR: Access is denied.");
  EXPECT_TRUE(host.calls("schtasks-run").empty());

  host.set_host({{"mode", "model"}, {"admin", false}});
  EXPECT_EQ(err(autostart_task_install_for(bin / "desk", 5, true)), args_text + " 失败:ERROR: Access is denied.");
  EXPECT_TRUE(host.calls("schtasks-run").empty());
  EXPECT_FALSE(autostart_task_query().enabled);

  // Without standard error the output is quoted.
  host.set_host({{"mode", "model"}});
  // With standard error empty, the trimmed standard output is quoted instead: " no luck \r\n"
  // becomes "no luck".
  host.add_fault({{"form", "schtasks-create"}, {"exit", 5}, {"stdout", " no luck \r\n"}});
  EXPECT_EQ(err(autostart_task_install_for(bin / "desk", 5, true)), args_text + " 失败:no luck");
}

// Pointing the tools directory at an empty folder makes schtasks impossible to start. Install
// reports the OS error, the query falls back to not installed, and removal still returns. The
// override is cleared before any check, so later tests find schtasks again.
TEST_F(Autostart, SchtasksThatCannotStart) {
  fs::create_directories(root / "empty");
  platform::process_set_tools_dir_override(root / "empty");
  auto r = autostart_task_install_for(bin / "desk", 5, true);
  auto q = autostart_task_query();
  autostart_task_remove();
  platform::process_set_tools_dir_override({});
  EXPECT_EQ(err(r), "执行 schtasks 失败:No such file or directory (os error 2)");
  EXPECT_EQ(q, (AutostartStatus{true, false, 0, false, kNotInstalled}));
}

// Every argument reaches the program as it was, whatever the state
// directory's path: the command is Python's list2cmdline of the arguments.
TEST_F(Autostart, CommandLineQuoting) {
  // The names cover a space, a trailing backslash, a space with a trailing backslash, an embedded
  // quote and a tab, all cases where argument quoting must escape or wrap.
  const std::vector<std::string> names = {"plain",        "with space",    "trailing\\",
                                          "with space\\", "quote\"inside", "tab\there"};
  std::vector<std::vector<std::string>> lists;
  for (const auto& name : names)
    lists.push_back({"--home", (root / name).string(), "connect", "--exit", "12", "--no-default-route"});
  // Python quotes every list in a single run, before any install.
  const auto lines = list2cmdline(lists, root);
  for (std::size_t i = 0; i < names.size(); ++i) {
    fs::path dir = root / names[i];
    fs::create_directories(dir);
    ::setenv("QFC_HOME", dir.c_str(), 1);
    ASSERT_TRUE(autostart_task_install_for(bin / "desk", 12, false)) << names[i];
    // The command is the quoted program path followed by Python's quoting of the arguments.
    // Reading back member id 12 shows that the query parses each quoted form.
    EXPECT_EQ(created_command(), "\"" + (bin / "qfc.exe").string() + "\" " + lines[i]) << names[i];
    EXPECT_EQ(autostart_task_query().member_id, 12) << names[i];
  }
  // What the quoting rule gives for a space and nothing else: the plain form.
  ::setenv("QFC_HOME", (root / "with space").c_str(), 1);
  // A negative member id round-trips. Passing true drops --no-default-route, and only the home
  // path, which has a space, is wrapped in quotes.
  ASSERT_TRUE(autostart_task_install_for(bin / "desk", -3, true));
  EXPECT_EQ(created_command(), "\"" + (bin / "qfc.exe").string() + "\" --home \"" + (root / "with space").string() +
                                   "\" connect --exit -3");
  EXPECT_EQ(autostart_task_query().member_id, -3);
}

// From the running program's path, the command-line program chosen is qfc.exe in the same
// directory, which must be a file or a symlink to one; a directory named qfc.exe does not count. A
// running program named exactly qfc or qfcli is used as is. Other names, including the differently
// cased Qfc, fall back to that search. A path with no directory, or a failed lookup of the running
// path, gives an error.
TEST(AutostartProgram, Choice) {
  fs::path root = qf::test::make_temp_dir("autoprog");
  for (auto d : {"beside", "dir_named", "link", "none"}) fs::create_directories(root / d);
  touch(root / "beside" / "qfc.exe");
  fs::create_directories(root / "dir_named" / "qfc.exe");
  touch(root / "real-cli");
  fs::create_symlink(root / "real-cli", root / "link" / "qfc.exe");
  auto not_found = [&](const std::string& d) {
    return "在 " + (root / d).string() +
           " 里找不到 qfc.exe —— 开机自动连接是靠命令行程序跑的,请把它和桌面程序放在同一个目录";
  };
  struct Case {
    std::expected<fs::path, std::string> running;
    std::string result;  // the chosen program, or the error
  } cases[] = {
      {root / "beside" / "quillfern-desktop", (root / "beside" / "qfc.exe").string()},
      {root / "link" / "desk", (root / "link" / "qfc.exe").string()},
      {root / "dir_named" / "quillfern-desktop", not_found("dir_named")},
      {root / "dir_named" / "qfc", (root / "dir_named" / "qfc").string()},
      {root / "none" / "qfc", (root / "none" / "qfc").string()},
      {root / "none" / "qfcli", (root / "none" / "qfcli").string()},
      {root / "none" / "qfc-desktop", not_found("none")},
      {root / "none" / "Qfc", not_found("none")},
      {root / "none" / "qf", not_found("none")},
      {root / "none" / "desk", not_found("none")},
      {fs::path("qfc"), "当前程序没有所在目录"},
      {std::unexpected(std::string("No such file or directory (os error 2)")),
       "取当前程序路径失败:No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto r = autostart_program_choose(c.running);
    // Paths and errors are compared as text, so one table covers both outcomes.
    EXPECT_EQ(r ? r->string() : r.error(), c.result) << (c.running ? c.running->string() : c.running.error());
  }
  fs::remove_all(root);
}

// The first line containing --exit is read, and the token after it must be a whole signed 32-bit
// number; quotes around it and a leading + are accepted. A missing, empty, non-numeric or partly
// numeric token, or one outside int32 such as 2147483648, gives 0. The flag is false only when
// that same line has --no-default-route. A tab or U+3000 counts as a separator, and --exit=3 is
// not the flag.
TEST(AutostartListing, Read) {
  struct Case {
    std::string listing;
    std::int32_t member;
    bool full;
  } cases[] = {
      {"Task To Run:   \"C:\\qfc.exe\" --home C:\\h connect --exit 12\r\nStart In: N/A\r\n", 12, true},
      {"Task To Run: qfc --exit \"7\" --no-default-route\r\n", 7, false},
      {"Task To Run: qfc --exit\r\n", 0, true},
      {"Task To Run: qfc --exit abc\r\n", 0, true},
      {"Task To Run: qfc --exit 12a\r\n", 0, true},
      {"Task To Run: qfc --exit 2147483648\r\n", 0, true},
      {"Task To Run: qfc --exit 2147483647\r\n", 2147483647, true},
      {"Task To Run: qfc --exit -2147483648\r\n", INT32_MIN, true},
      {"Task To Run: qfc --exit 99999999999999999999\r\n", 0, true},
      {"Task To Run: qfc --exit +5\r\n", 5, true},
      {"Task To Run: qfc --exit -\r\n", 0, true},
      {"Task To Run: qfc --exit \"\"\r\n", 0, true},
      {"Task To Run: qfc --exit=3 --exit 4\r\n", 4, true},
      {"a --exit 1\r\nb --exit 2 --no-default-route\r\n", 1, true},
      // Without an "--exit" line the empty line is read.
      {"no such line --no-default-route\r\n", 0, true},
      {"", 0, true},
      {"x --exit\t8\u3000--no-default-route", 8, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(autostart_listing_read(c.listing), (AutostartListing{c.member, c.full})) << c.listing;
  }
}

// A readable task with an unreadable command line is still installed.
TEST_F(Autostart, QueryOfAnUnreadableCommand) {
  // Each fault replaces the output of one query only. Every listing still reports the task
  // installed with the installed detail. The member id is 7 for the quoted "7" and 0 when the
  // number is missing, a word, or 4294967297, which is beyond int32.
  for (std::string line : {"Task To Run: x --exit \"7\"", "Task To Run: x --exit", "Task To Run: x --exit seven",
                           "Task To Run: x --exit 4294967297"}) {
    host.add_fault({{"form", "schtasks-query"}, {"times", 1}, {"stdout", "\r\nTaskName: \\x\r\n" + line + "\r\n"}});
    auto s = autostart_task_query();
    EXPECT_TRUE(s.enabled) << line;
    EXPECT_EQ(s.member_id, line.ends_with("\"7\"") ? 7 : 0) << line;
    EXPECT_EQ(s.detail, kInstalled);
  }
}

}  // namespace
}  // namespace qf::client
