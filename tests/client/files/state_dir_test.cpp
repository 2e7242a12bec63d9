/*
 * Tests how the state directory is chosen and created. `resolve()` builds `StateDirSources` from a
 * map of variables, a passwd file and a list of paths that count as directories, then calls
 * `state_dir_from`, so the table test never touches the real environment. The other tests use the
 * real process environment through `set_env`, which records each variable's first value so
 * `TearDown` can restore it. The table fixes the order: `QFC_HOME`, `SUDO_USER`, `PKEXEC_UID`,
 * `HOME`, `USERPROFILE`, then "./.qfc".
 */
#include "client/files/state_dir.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace qf::client {
namespace {

namespace fs = std::filesystem;

// `PKEXEC_UID` "1004" expects "/data/dave", so the "+1004" uid field here must be read as 1004.
constexpr const char* kPasswd =
    "root:x:0:0:root:/root:/bin/bash\n"
    "bob:x:abc:1001:Bob:/home/bob:/bin/sh\n"       // bad uid: skipped in both lookups
    "carl:x:1002:1002:Carl::/bin/sh\r\n"           // empty home: skipped
    "carl:x:1002:1002:Carl:/srv/carl:/bin/sh\r\n"  // later match used
    "short:x:1003:1003:/home/short\n"              // five fields: skipped
    "ann:x:1000:1000::/home/ann\n"                 // six fields are enough
    "dave:x:+1004:1004:Dave:/data/dave:/bin/sh\n";

struct StateDir : ::testing::Test {
  // The pid keeps concurrent test processes from sharing one folder.
  fs::path dir = fs::temp_directory_path() / ("qf-statedir-" + std::to_string(::getpid()));
  void SetUp() override {
    fs::create_directories(dir / "home");
    // `resolve()` reads this file unless it is given another path.
    std::ofstream(dir / "passwd") << kPasswd;
  }
  // The variables the tests change, restored afterwards.
  std::map<std::string, std::optional<std::string>> saved;
  // A variable recorded as absent is unset again rather than set to an empty string.
  void TearDown() override {
    fs::remove_all(dir);
    for (const auto& [name, value] : saved)
      value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  }
  void set_env(const std::string& name, const char* value) {
    // Only the first change is recorded, so setting HOME to "/a" and then to "/b" still restores
    // the value from before the test.
    if (!saved.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    // A null value unsets the variable.
    value ? ::setenv(name.c_str(), value, 1) : ::unsetenv(name.c_str());
  }

  // An empty `passwd` means the fixture's file.
  fs::path resolve(std::map<std::string, std::string> env, std::vector<std::string> dirs = {}, fs::path passwd = {}) {
    StateDirSources src;
    src.env = [env](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    src.passwd = passwd.empty() ? dir / "passwd" : passwd;
    // Plain path equality, so only the exact spelling in `dirs` counts as a directory.
    src.is_directory = [dirs](const fs::path& p) {
      for (const auto& d : dirs)
        if (p == d) return true;
      return false;
    };
    return state_dir_from(src);
  }
};

// `QFC_HOME` is returned as given, even when empty or relative, and gets no ".qfc". A user missing
// from passwd, or skipped there, falls back to /home/<user> only if `is_directory` accepts it. For
// example, bob with no dirs gives "/h/.qfc", but with "/home/bob" listed gives "/home/bob/.qfc".
// `PKEXEC_UID` values of 0, negative, non-numeric, empty, too large or with a trailing space fall
// through to HOME.
TEST_F(StateDir, ResolutionOrder) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    std::vector<std::string> dirs;
    std::string want;
  } cases[] = {
      {{{"QFC_HOME", "/data/client"}, {"SUDO_USER", "ann"}, {"HOME", "/root"}}, {}, "/data/client"},
      {{{"QFC_HOME", ""}, {"HOME", "/root"}}, {}, ""},
      {{{"QFC_HOME", "rel/x/"}}, {}, "rel/x/"},
      {{{"SUDO_USER", "ann"}, {"HOME", "/root"}}, {}, "/home/ann/.qfc"},
      {{{"SUDO_USER", "root"}, {"HOME", "/root"}}, {"/home/root"}, "/root/.qfc"},
      {{{"SUDO_USER", ""}, {"HOME", "/h"}}, {}, "/h/.qfc"},
      {{{"SUDO_USER", "carl"}}, {}, "/srv/carl/.qfc"},
      {{{"SUDO_USER", "bob"}, {"HOME", "/h"}}, {}, "/h/.qfc"},
      {{{"SUDO_USER", "bob"}, {"HOME", "/h"}}, {"/home/bob"}, "/home/bob/.qfc"},
      {{{"SUDO_USER", "short"}, {"HOME", "/h"}}, {}, "/h/.qfc"},
      {{{"SUDO_USER", "nobody"}, {"PKEXEC_UID", "1000"}}, {}, "/home/ann/.qfc"},
      {{{"PKEXEC_UID", "1000"}, {"HOME", "/h"}}, {}, "/home/ann/.qfc"},
      {{{"PKEXEC_UID", "+1000"}, {"HOME", "/h"}}, {}, "/home/ann/.qfc"},
      {{{"PKEXEC_UID", "1004"}, {"HOME", "/h"}}, {}, "/data/dave/.qfc"},
      {{{"PKEXEC_UID", "1002"}, {"HOME", "/h"}}, {}, "/srv/carl/.qfc"},
      {{{"PKEXEC_UID", "0"}, {"HOME", "/h"}}, {}, "/h/.qfc"},
      {{{"PKEXEC_UID", "-5"}, {"HOME", "/h"}}, {}, "/h/.qfc"},
      {{{"PKEXEC_UID", "abc"}, {"HOME", "/h"}}, {}, "/h/.qfc"},
      {{{"PKEXEC_UID", ""}, {"HOME", "/h"}}, {}, "/h/.qfc"},
      {{{"PKEXEC_UID", "4294967296"}, {"HOME", "/h"}}, {}, "/h/.qfc"},
      {{{"PKEXEC_UID", "1000 "}, {"HOME", "/h"}}, {}, "/h/.qfc"},
      {{{"SUDO_USER", "eve"}, {"HOME", "/h"}}, {"/home/eve"}, "/home/eve/.qfc"},
      {{{"SUDO_USER", "eve"}, {"HOME", "/h"}}, {}, "/h/.qfc"},
      {{{"HOME", "/home/x/"}, {"USERPROFILE", "/p"}}, {}, "/home/x/.qfc"},
      {{{"USERPROFILE", "/p"}}, {}, "/p/.qfc"},
      {{}, {}, "./.qfc"},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& [k, v] : c.env) label += k + "=" + v + " ";
    // The label lists the case's variables, so a failure shows which row broke.
    EXPECT_EQ(resolve(c.env, c.dirs).string(), c.want) << label;
  }
}

// /home/<user> on the real file system: a directory counts, a plain file
// does not.
TEST_F(StateDir, HomeFallbackLooksAtTheRealDirectory) {
  fs::create_directories(dir / "home/ann");
  std::ofstream(dir / "home/bea") << "x";
  // These are the real sources. Only `is_directory` is checked here.
  auto src = state_dir_sources();
  auto real_is_dir = src.is_directory;
  EXPECT_TRUE(real_is_dir(dir / "home/ann"));
  EXPECT_FALSE(real_is_dir(dir / "home/bea"));
  EXPECT_FALSE(real_is_dir(dir / "home/none"));
}

TEST_F(StateDir, UnreadableOrInvalidPasswdFindsNothing) {
  // The 0xff byte makes the file invalid UTF-8. Like a missing file, this makes the passwd lookup
  // find nothing.
  std::ofstream(dir / "bad") << "ann:x:1000:1000::/home/\xff\n";
  std::map<std::string, std::string> env{{"SUDO_USER", "ann"}, {"HOME", "/h"}};
  EXPECT_EQ(resolve(env, {}, dir / "bad").string(), "/h/.qfc");
  EXPECT_EQ(resolve(env, {}, dir / "missing").string(), "/h/.qfc");
}

TEST_F(StateDir, ProcessEnvironment) {
  set_env("QFC_HOME", (dir / "state").c_str());
  EXPECT_EQ(state_dir(), dir / "state");
  // Clearing the earlier sources keeps the host's own variables from deciding the result.
  set_env("QFC_HOME", nullptr);
  set_env("HOME", "/tmp/\xff");  // not UTF-8: counts as unset
  set_env("SUDO_USER", nullptr);
  set_env("PKEXEC_UID", nullptr);
  set_env("USERPROFILE", "/up");
  EXPECT_EQ(state_dir().string(), "/up/.qfc");
}

TEST_F(StateDir, EnsureCreatesParentsAndRefusesALink) {
  set_env("QFC_HOME", (dir / "a/b/state").c_str());
  ASSERT_EQ(state_dir_ensure().value(), dir / "a/b/state");
  EXPECT_TRUE(fs::is_directory(dir / "a/b/state"));
  std::ofstream(dir / "a/b/state/keep") << "x";
  ASSERT_TRUE(state_dir_ensure());
  EXPECT_TRUE(fs::exists(dir / "a/b/state/keep"));

  // The link points to a real directory and is still refused by name.
  fs::create_directory_symlink(dir / "a/b/state", dir / "link");
  set_env("QFC_HOME", (dir / "link").c_str());
  EXPECT_EQ(state_dir_ensure().error(), (dir / "link").string() + " 是符号链接,拒绝使用(状态目录里不允许链接)");

  std::ofstream(dir / "plain") << "x";
  // A plain file where the directory should be makes creation fail, with the path in the message.
  set_env("QFC_HOME", (dir / "plain").c_str());
  auto r = state_dir_ensure();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("建目录 " + (dir / "plain").string() + " 失败:")) << r.error();
}

}  // namespace
}  // namespace qf::client
