// The pid file and the pre-flight checks, with real processes seen through
// the stand-in tasklist.

#include "client/tunnel/pid_file.hpp"
#include "client/tunnel/preflight.hpp"
#include "tests/support/winsim.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

// Tests parsing, reading, writing and removing the pid file, and the tunnel pre-flight check,
// using a private state directory and real child processes. PidHome points QFC_HOME at a fresh
// temporary directory for one test, so pid_file_path() resolves into it. Its put and get move raw
// bytes into and out of that file. spawn_sleep starts /bin/sleep with posix_spawn, passing the
// environment from environ. The pre-flight test writes pid files naming that child and checks
// which ones count as a live tunnel.
extern char** environ;

namespace qf::client {
namespace {

namespace fs = std::filesystem;

// A state directory of its own (QFC_HOME) for one test.
class PidHome {
 public:
  PidHome()
      : dir_(fs::temp_directory_path() / ("qf-pid-" + std::to_string(::getpid()) + "-" + std::to_string(seq_++))) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("QFC_HOME", dir_.c_str(), 1);
  }
  ~PidHome() {
    ::unsetenv("QFC_HOME");
    fs::remove_all(dir_);
  }
  const fs::path& dir() const { return dir_; }
  fs::path pid_path() const { return dir_ / "qfc.pid"; }
  // Binary and truncating, so the file holds exactly these bytes, with nothing left of longer
  // earlier content.
  void put(const std::string& text) const { std::ofstream(pid_path(), std::ios::binary | std::ios::trunc) << text; }
  std::string get() const {
    std::ifstream in(pid_path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  static inline int seq_ = 0;
  fs::path dir_;
};

pid_t spawn_sleep() {
  std::string a0 = "/bin/sleep", a1 = "30";
  char* argv[] = {a0.data(), a1.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, a0.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}

std::string own_line() { return std::to_string(::getpid()) + "\n"; }

TEST(PidFile, Parse) {
  struct Case {
    std::string text;
    std::optional<PidFileContent> want;
  } cases[] = {
      {"123\nqfc\n", PidFileContent{123, "qfc"}},
      {"+123\n", PidFileContent{123, std::nullopt}},
      {" 123 \r\n  qfc.exe \r\n", PidFileContent{123, "qfc.exe"}},
      {"123", PidFileContent{123, std::nullopt}},
      {"123\n \n", PidFileContent{123, std::nullopt}},
      {"4294967295\nx\ny\n", PidFileContent{4294967295u, "x"}},
      {"4294967296\n", std::nullopt},
      {"-123\nqfc\n", std::nullopt},
      {"12a\n", std::nullopt},
      {"++1\n", std::nullopt},
      {"\n123\n", std::nullopt},
      {"", std::nullopt},
  };
  // Traced from the cases: the first line, trimmed of spaces and CR, may have one leading '+' and
  // must fit in 32 bits (4294967295 passes, 4294967296 fails). A non-blank second line is the
  // image, and later lines are ignored. An empty first line, a '-', trailing letters or '++'
  // reject the whole file.
  for (const auto& c : cases) EXPECT_EQ(pid_file_parse(c.text), c.want) << c.text;
}

TEST(PidFile, ReadLimitAndLinks) {
  PidHome home;
  // The pid line's 2 bytes plus 4094 spaces make 4096, the largest file that is read; one byte
  // more rejects it.
  home.put("7\n" + std::string(4094, ' '));  // exactly 4096 bytes
  EXPECT_EQ(pid_file_read(home.pid_path()), (PidFileContent{7, std::nullopt}));
  home.put("7\n" + std::string(4095, ' '));
  EXPECT_EQ(pid_file_read(home.pid_path()), std::nullopt);
  home.put("7\n\xFF\n");
  EXPECT_EQ(pid_file_read(home.pid_path()), std::nullopt) << "not UTF-8";
  fs::remove(home.pid_path());
  EXPECT_EQ(pid_file_read(home.pid_path()), std::nullopt);
  std::ofstream(home.dir() / "elsewhere") << "7\nqfc\n";
  fs::create_symlink(home.dir() / "elsewhere", home.pid_path());
  EXPECT_EQ(pid_file_read(home.pid_path()), std::nullopt);
}

TEST(PidFile, WriteInPlaceAndRemoveOnlyOurs) {
  PidHome home;
  home.put(std::string(300, 'x'));
  ASSERT_TRUE(pid_file_write(home.pid_path()).has_value());
  EXPECT_EQ(home.get(), own_line() + "qf_client_tests\n");
  EXPECT_EQ(pid_file_path(), home.pid_path());

  home.put("1\nqfc\n");  // another process wrote its own pid meanwhile
  // The file now names pid 1, not this process, so it is left as it is.
  pid_file_remove_if_ours(home.pid_path());
  EXPECT_EQ(home.get(), "1\nqfc\n");
  {
    ASSERT_TRUE(pid_file_write(home.pid_path()).has_value());
    // On leaving this scope the guard removes the file, which the write just before made ours.
    PidFile guard(home.pid_path());
  }
  EXPECT_FALSE(fs::exists(home.pid_path()));
  pid_file_remove_if_ours(home.pid_path());  // nothing there: no complaint
}

// A write that fails midway (here: a process whose files may not grow past
// 4 bytes) leaves the file as it was, never a pid without its image line,
// and names the path bare.
TEST(PidFile, AFailedWriteLeavesTheOldFile) {
  PidHome home;
  home.put("1\nqfc\n");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit small{4, 4};
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto r = pid_file_write(home.pid_path());
    std::string text = r ? std::string("<success>") : r.error();
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string error;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) error.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(error.starts_with("写 " + home.pid_path().string() + " 失败:")) << error;
  EXPECT_EQ(home.get(), "1\nqfc\n");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(home.dir())) names.push_back(e.path().filename().string());
  // Only qfc.pid is left: the failed write leaves no other file in the directory.
  EXPECT_EQ(names, std::vector<std::string>{"qfc.pid"});
}

TEST(PidFile, WriteRefusesALink) {
  PidHome home;
  auto target = home.dir() / "target";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, home.pid_path());
  auto r = pid_file_write(home.pid_path());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find(home.pid_path().string()), std::string::npos) << r.error();
  std::ifstream in(target);
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "keep");
}

TEST(Preflight, LiveTunnelsAndAdministrator) {
  PidHome home;
  qf::test::WinSimHost host;
  pid_t child = spawn_sleep();
  ASSERT_GT(child, 0);
  auto pid = std::to_string(child);
  const std::string live = "已有另一个 qfc 隧道在运行(pid " + pid + "),请先断开它 —— 同一台机器只能有一条隧道";
  struct Case {
    std::string file;
    bool refused;
  } cases[] = {
      {"", false},
      {pid + "\nsleep\n", true},
      {pid + "\n/usr/bin/SLEEP.exe\n", true},
      {pid + "\n", true},
      {pid + "\nqfc\n", false},
      {own_line() + "qf_client_tests\n", false},
      {"-" + pid + "\n", false},
  };
  // Cases run in order against one child. No file passes. A matching image, also given as an
  // upper-case path with .exe, refuses, and so does a missing image line. Another image, this
  // process's own pid, or an unparseable '-' line passes.
  for (const auto& c : cases) {
    if (c.file.empty()) {
      fs::remove(home.pid_path());
    } else {
      home.put(c.file);
    }
    auto r = tunnel_preflight();
    EXPECT_EQ(!r.has_value(), c.refused) << c.file;
    // error() is read only when the result really is an error, even if the expectation above
    // failed.
    if (c.refused && !r) {
      EXPECT_EQ(r.error(), live);
    }
  }
  home.put(pid + "\nsleep\n");
  EXPECT_EQ(tunnel_pid_running(), std::make_pair(true, static_cast<std::uint32_t>(child)));

  host.set_host({{"mode", "model"}, {"admin", false}});
  auto r = tunnel_preflight();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "需要管理员权限:请右键「以管理员身份运行」") << "rights are tested first";
  // Model mode without the admin key; the pre-flights that follow pass, so this setting refuses
  // nothing on rights.
  host.set_host({{"mode", "model"}});

  ::kill(child, SIGKILL);
  // WNOWAIT waits for the kill to take effect but leaves the child as an unreaped zombie.
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);
  EXPECT_TRUE(tunnel_preflight().has_value()) << "a zombie is no tunnel";
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(tunnel_preflight().has_value()) << "a dead process is no tunnel";
  EXPECT_EQ(tunnel_pid_running(), std::make_pair(false, static_cast<std::uint32_t>(child)));
}

}  // namespace
}  // namespace qf::client
