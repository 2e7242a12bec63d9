#include "client/files/private_file.hpp"

#include "client/files/state.hpp"
#include "tests/client/ops/state_dir_fixture.hpp"
#include "tests/support/node_process.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

namespace qf::client {
namespace {

namespace fs = std::filesystem;
using qf::test::slurp;

unsigned mode_of(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFF;
}

struct Owned {
  uid_t user = 0;
  gid_t group = 0;
  unsigned mode = 0;
  bool operator==(const Owned&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Owned& o) {
  return os << o.user << ":" << o.group << " " << std::oct << o.mode << std::dec;
}

Owned owned(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return {};
  return {st.st_uid, st.st_gid, st.st_mode & 07777u};
}

// Runs `f` in a child process that has become `user` and `group` (and no
// other group); true when it answered true.
template <typename F>
bool as_user(uid_t user, gid_t group, F f) {
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(group) != 0 || ::setuid(user) != 0) ::_exit(2);
    ::_exit(f() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

const std::string kLinkSuffix = " 是符号链接,拒绝使用(状态目录里不允许链接)";
const std::string kNotPrivateSuffix = " 不是普通文件或有多个硬链接,拒绝写入 / ";

// Every test gets its own state directory through QFC_HOME.
struct PrivateFile : qf::test::StateDirTest {
  // Runs `f` on another thread and fails the test when it does not return
  // within a generous time (a FIFO must never hold the caller).
  template <typename F>
  auto returns(F f) {
    auto fut = std::async(std::launch::async, f);
    EXPECT_EQ(fut.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "call blocked";
    return fut.get();
  }
};

TEST_F(PrivateFile, WriteReplacesWholeAndIsPrivate) {
  auto p = dir / "state.json";
  std::ofstream(p) << std::string(100, 'x');
  ::chmod(p.c_str(), 0644);
  ASSERT_TRUE(private_file_write(p, "0123456789"));
  EXPECT_EQ(slurp(p), "0123456789");
  EXPECT_EQ(mode_of(p), 0600u);
  ASSERT_TRUE(private_file_write(dir / "new.toml", "a"));
  EXPECT_EQ(mode_of(dir / "new.toml"), 0600u);
  // No temporary files left behind.
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 2);
}

TEST_F(PrivateFile, WriteCreatesTheStateDirectory) {
  fs::remove_all(dir);
  ASSERT_TRUE(private_file_write(dir / "mesh.key", "k\n"));
  EXPECT_EQ(slurp(dir / "mesh.key"), "k\n");
}

TEST_F(PrivateFile, WriteRefusals) {
  auto target = root / "victim";
  std::ofstream(target) << "keep";
  fs::create_directory(root / "realdir");

  fs::create_symlink(target, dir / "to-file");
  fs::create_symlink(root / "realdir", dir / "to-dir");
  fs::create_symlink(root / "missing", dir / "dangling");
  fs::create_directory(dir / "subdir");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_hard_link(target, dir / "hard");

  struct Case {
    std::string name;
    std::string suffix;
  } cases[] = {
      {"to-file", kLinkSuffix},      {"to-dir", kLinkSuffix},     {"dangling", kLinkSuffix},
      {"subdir", kNotPrivateSuffix}, {"fifo", kNotPrivateSuffix},
  };
  for (const auto& c : cases) {
    auto p = dir / c.name;
    auto r = returns([&] { return private_file_write(p, "new"); });
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().starts_with(p.string() + c.suffix)) << r.error();
  }
  // A hard link is a regular file: the name gets a fresh file, the other
  // name keeps the old one.
  ASSERT_TRUE(private_file_write(dir / "hard", "new"));
  EXPECT_EQ(slurp(dir / "hard"), "new");
  EXPECT_EQ(slurp(target), "keep");
  EXPECT_TRUE(fs::is_symlink(dir / "to-file"));
  EXPECT_TRUE(fs::is_empty(root / "realdir"));
}

TEST_F(PrivateFile, StateDirectoryLinkIsRefused) {
  fs::create_directory_symlink(dir, root / "link");
  ::setenv("QFC_HOME", (root / "link").c_str(), 1);
  auto r = private_file_write(root / "link/state.json", "x");
  EXPECT_EQ(r.error(), (root / "link").string() + kLinkSuffix);
  EXPECT_FALSE(fs::exists(dir / "state.json"));
}

// An elevated run (root here) writing in a user's state directory leaves
// every file to that user: made afresh, rewritten, or opened for the log.
// The user's own process reads them all back afterwards.
TEST_F(PrivateFile, ElevatedWritesLeaveTheFilesToTheirOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr uid_t kUser = 4242, kOther = 4343;
  constexpr gid_t kGroup = 4244, kOtherGroup = 4345;
  const fs::path home = root / "home", state_dir = home / ".qfc";
  fs::create_directories(home);
  ASSERT_EQ(::chown(home.c_str(), kUser, kGroup), 0);
  ::setenv("QFC_HOME", state_dir.c_str(), 1);

  State s;
  s.server = "https://ctl";
  s.device_token = "token";
  ASSERT_TRUE(state_save(s));  // makes the directory too
  EXPECT_EQ(owned(state_dir), (Owned{kUser, kGroup, 0700}));
  EXPECT_EQ(owned(state_dir / "state.json"), (Owned{kUser, kGroup, 0600}));

  // Files that already belong to someone keep their owner and group.
  for (const char* name : {"client.toml", "other.toml"}) std::ofstream(state_dir / name) << "old";
  ASSERT_EQ(::chown((state_dir / "client.toml").c_str(), kUser, kGroup), 0);
  ASSERT_EQ(::chown((state_dir / "other.toml").c_str(), kOther, kOtherGroup), 0);
  ASSERT_EQ(::chmod((state_dir / "client.toml").c_str(), 0600), 0);
  ASSERT_TRUE(private_file_write(state_dir / "client.toml", "new"));
  ASSERT_TRUE(private_file_write(state_dir / "other.toml", "new"));
  ASSERT_TRUE(state_save(s));
  EXPECT_EQ(owned(state_dir / "client.toml"), (Owned{kUser, kGroup, 0600}));
  EXPECT_EQ(owned(state_dir / "other.toml"), (Owned{kOther, kOtherGroup, 0600}));
  EXPECT_EQ(owned(state_dir / "state.json"), (Owned{kUser, kGroup, 0600}));

  {
    auto log = private_file_open(state_dir / "qfc.log", 0600, true);
    ASSERT_TRUE(log) << log.error();
  }
  EXPECT_EQ(owned(state_dir / "qfc.log"), (Owned{kUser, kGroup, 0600}));

  EXPECT_TRUE(as_user(kUser, kGroup, [&] {
    auto back = state_load();
    return back && *back == s && private_file_read(state_dir / "client.toml", 100) == "new" &&
           private_file_read(state_dir / "qfc.log", 100) == "" && private_file_write(state_dir / "client.toml", "x");
  })) << "the user cannot use the files an elevated run wrote";
}

TEST_F(PrivateFile, OpenAppendsAndCreates) {
  auto log = dir / "qfc.log";
  std::ofstream(log) << std::string(1000, 'a');
  {
    auto f = private_file_open(log, 0600, true);
    ASSERT_TRUE(f) << f.error();
    std::string more = "tail";
    ASSERT_TRUE(f->write_all({reinterpret_cast<const std::uint8_t*>(more.data()), more.size()}));
  }
  EXPECT_EQ(slurp(log), std::string(1000, 'a') + "tail");
  EXPECT_EQ(mode_of(log), 0600u);  // the default 0644 narrowed

  auto pid = dir / "qfc.pid";
  {
    auto f = private_file_open(pid, 0644, false);
    ASSERT_TRUE(f) << f.error();
    std::string text = "123";
    ASSERT_TRUE(f->write_all({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
  }
  EXPECT_EQ(slurp(pid), "123");
  EXPECT_EQ(mode_of(pid), 0644u);
  // Opening without append does not truncate.
  ASSERT_TRUE(private_file_open(pid, 0644, false));
  EXPECT_EQ(slurp(pid), "123");
}

TEST_F(PrivateFile, OpenRefusals) {
  auto target = root / "victim";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, dir / "link");
  fs::create_directory(dir / "subdir");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_hard_link(target, dir / "hard");

  auto link = private_file_open(dir / "link", 0600, true);
  ASSERT_FALSE(link);
  EXPECT_TRUE(link.error().starts_with("写 " + (dir / "link").string() + " 失败:")) << link.error();
  EXPECT_NE(link.error().find("(路径是符号链接也会被拒绝) / failed to write "), std::string::npos);
  for (const char* name : {"subdir", "fifo", "hard"}) {
    auto r = returns([&] { return private_file_open(dir / name, 0600, true); });
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), (dir / name).string() + kNotPrivateSuffix + (dir / name).string() +
                             " is not a regular file or has multiple hard links; refusing to write");
  }
  // The parent folder given as a link is refused too.
  fs::create_directory_symlink(dir, root / "dirlink");
  EXPECT_FALSE(private_file_open(root / "dirlink/qfc.log", 0600, true));
  EXPECT_FALSE(fs::exists(dir / "qfc.log"));
  EXPECT_EQ(slurp(target), "keep");
}

TEST_F(PrivateFile, Read) {
  std::ofstream(dir / "4096") << std::string(4096, 'r');
  std::ofstream(dir / "4097") << std::string(4097, 'r');
  std::ofstream(dir / "bad") << "ok\xff";
  std::ofstream(dir / "empty");
  fs::create_symlink(dir / "4096", dir / "link");
  fs::create_directory(dir / "subdir");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  EXPECT_EQ(private_file_read(dir / "4096", 4096), std::string(4096, 'r'));
  EXPECT_EQ(private_file_read(dir / "empty", 4096), "");
  for (const char* name : {"4097", "bad", "link", "subdir", "fifo", "missing"})
    EXPECT_EQ(returns([&] { return private_file_read(dir / name, 4096); }), std::nullopt) << name;
}

TEST_F(PrivateFile, CreateKeepsAnExistingFile) {
  auto key = dir / "mesh.key";
  EXPECT_EQ(private_file_create(key, "first\n"), true);
  EXPECT_EQ(private_file_create(key, "second\n"), false);
  EXPECT_EQ(slurp(key), "first\n");
  EXPECT_EQ(mode_of(key), 0600u);
  fs::create_symlink(root / "missing", dir / "dangling.key");
  auto r = private_file_create(dir / "dangling.key", "x");
  EXPECT_EQ(r.error(), (dir / "dangling.key").string() + kLinkSuffix);
  EXPECT_FALSE(fs::exists(root / "missing"));
}

// Writers racing for a new file: exactly one wins, and the file holds its
// bytes whole.
TEST_F(PrivateFile, RacingCreatesEndWithOneFile) {
  auto key = dir / "race.key";
  std::vector<std::future<std::expected<bool, std::string>>> runs;
  for (int i = 0; i < 8; ++i)
    runs.push_back(
        std::async(std::launch::async, [&, i] { return private_file_create(key, std::string(64, 'a' + i)); }));
  int winners = 0;
  for (auto& r : runs) {
    auto won = r.get();
    ASSERT_TRUE(won) << won.error();
    winners += *won ? 1 : 0;
  }
  EXPECT_EQ(winners, 1);
  auto text = slurp(key);
  ASSERT_EQ(text.size(), 64u);
  EXPECT_EQ(text, std::string(64, text[0]));
}

// A child that rewrites the file in a loop, killed at arbitrary moments,
// never leaves it empty or mixed.
TEST_F(PrivateFile, KilledWriterLeavesOldOrNew) {
  auto p = dir / "state.json";
  const std::string a(3000, 'a'), b(5000, 'b');
  ASSERT_TRUE(private_file_write(p, a));
  for (int round = 0; round < 20; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; ++i) (void)private_file_write(p, i % 2 ? a : b);
    }
    ::usleep(static_cast<useconds_t>(1000 + (round * 7919) % 20000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    auto text = slurp(p);
    ASSERT_TRUE(text == a || text == b) << "round " << round << ": " << text.size() << " bytes";
  }
}

// Writers killed while saving leave their temporary copies (which hold what
// they were saving, a device token among it); the next write in the folder
// removes those of writers that are gone, and keeps a live writer's.
TEST_F(PrivateFile, KilledWritersLeaveNoTemporaryCopies) {
  auto p = dir / "state.json";
  const std::string big(4 << 20, 't');
  auto leftovers = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().ends_with(".tmp")) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  // The writer's temporary copy has shown up (or a minute has passed).
  auto await_copy_of = [&](pid_t writer) {
    const std::string prefix = ".state.json." + std::to_string(writer) + ".";
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < give_up) {
      for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with(prefix)) return;
      ::usleep(100);
    }
  };
  // Each writer's first write clears what the one before it left, so the
  // copy that counts is the last writer's. A writer is killed as soon as its
  // copy shows, in the middle of that save unless it renamed the copy in
  // between (then another writer is tried). Killing at chosen delays
  // instead missed every save of 500 writers on a busy machine.
  for (int round = 0; round < 500 && leftovers().empty(); ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) (void)private_file_write(p, big);
    }
    await_copy_of(child);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  ASSERT_FALSE(leftovers().empty()) << "no writer was killed while saving";

  pid_t live = ::fork();
  ASSERT_GE(live, 0);
  if (live == 0) {
    ::pause();
    ::_exit(0);
  }
  const std::string live_copy = ".state.json." + std::to_string(live) + ".0.tmp";
  std::ofstream(dir / live_copy) << "being written";
  std::ofstream(dir / ".notes.tmp") << "not a writer's";
  ASSERT_TRUE(private_file_write(dir / "client.toml", "x"));
  ::kill(live, SIGKILL);
  ::waitpid(live, nullptr, 0);
  EXPECT_EQ(leftovers(), (std::vector<std::string>{".notes.tmp", live_copy})) << "only what is not a dead writer's";
}

}  // namespace
}  // namespace qf::client
