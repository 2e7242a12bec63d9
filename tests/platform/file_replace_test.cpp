/*
 * Tests writing a file through a temporary name and then replacing the target with it. It covers a
 * plain path, and a folder opened once and used through its handle. The fixture gives each test
 * its own folder and removes it afterwards. Links planted at the temporary name, a renamed folder,
 * a folder reached through a link, and an escaping name must never redirect the write.
 */
#include "platform/file_replace.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qf::platform {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct FileReplace : ::testing::Test {
  // The process id and test name keep parallel runs and separate tests from sharing a folder.
  fs::path dir = fs::temp_directory_path() / ("qf-replace-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { fs::remove_all(dir); }
};

TEST_F(FileReplace, WritesAndReplaces) {
  auto p = (dir / "mesh0.json").string(), t = (dir / "mesh0.json.tmp").string();
  ASSERT_TRUE(file_replace(p, t, bytes("one")));
  // Writing a second time replaces the first contents, and the temporary name is gone after each
  // call.
  ASSERT_TRUE(file_replace(p, t, bytes("two")));
  EXPECT_EQ(slurp(p), "two");
  EXPECT_FALSE(fs::exists(t));
}

// A link planted at the temporary name must not redirect the write.
TEST_F(FileReplace, NeverWritesThroughALinkAtTheTemporaryName) {
  auto victim = dir / "victim";
  std::ofstream(victim) << "keep";
  // The temporary name is a link to victim. The write must neither follow it into victim nor leave
  // a link at the final name.
  fs::create_symlink(victim, dir / "mesh0.json.tmp");
  ASSERT_TRUE(file_replace((dir / "mesh0.json").string(), (dir / "mesh0.json.tmp").string(), bytes("new")));
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_EQ(slurp(dir / "mesh0.json"), "new");
  EXPECT_FALSE(fs::is_symlink(dir / "mesh0.json"));
}

TEST_F(FileReplace, MissingFolderFailsAndLeavesNothing) {
  // The folder "no" does not exist, so the call fails and its error text contains 创建, as the check
  // below expects.
  auto r = file_replace((dir / "no/x").string(), (dir / "no/x.tmp").string(), bytes("x"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("创建"), std::string::npos);
}

// Inside an opened folder: the file goes into that folder whatever stands at
// its path later, never through a link at the temporary name, and a folder
// reached through a link is refused.
TEST_F(FileReplace, InsideAnOpenedFolder) {
  fs::create_directories(dir / "real");
  fs::create_directories(dir / "target");
  auto folder = folder_open(dir / "real");
  ASSERT_TRUE(folder);
  std::ofstream(dir / "victim") << "keep";
  fs::create_symlink(dir / "victim", dir / "real/mesh0.json.tmp");
  // The opened folder is renamed to moved, and a link to target now stands at its old path.
  fs::rename(dir / "real", dir / "moved");
  fs::create_directory_symlink(dir / "target", dir / "real");
  ASSERT_TRUE(folder_replace_steps(*folder, "mesh0.json", "mesh0.json.tmp", bytes("new")));
  // The file lands in the opened folder, now called moved, and target stays empty.
  EXPECT_EQ(slurp(dir / "moved/mesh0.json"), "new");
  EXPECT_FALSE(fs::exists(dir / "moved/mesh0.json.tmp"));
  EXPECT_EQ(slurp(dir / "victim"), "keep");
  EXPECT_TRUE(fs::is_empty(dir / "target"));

  auto linked = folder_open(dir / "real");
  ASSERT_TRUE(linked);
  // Opening the path again goes through the link, and via_link reports this.
  ASSERT_TRUE(linked->via_link());
  auto r = folder_replace_steps(*linked, "mesh0.json", "mesh0.json.tmp", bytes("x"));
  ASSERT_FALSE(r);
  // A folder reached through a link is refused with ELOOP, and nothing is written into target.
  EXPECT_EQ(r.error().code, ELOOP);
  EXPECT_TRUE(fs::is_empty(dir / "target"));
  // A name containing ".." is refused, so nothing appears outside the opened folder.
  EXPECT_FALSE(folder_replace_steps(*folder, "../escape", "mesh0.json.tmp", bytes("x")));
  EXPECT_FALSE(fs::exists(dir / "escape"));
}

}  // namespace
}  // namespace qf::platform
