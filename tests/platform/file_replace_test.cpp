#include "platform/file_replace.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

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
  fs::path dir = fs::temp_directory_path() / ("qf-replace-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { fs::remove_all(dir); }
};

TEST_F(FileReplace, WritesAndReplaces) {
  auto p = (dir / "mesh0.json").string(), t = (dir / "mesh0.json.tmp").string();
  ASSERT_TRUE(file_replace(p, t, bytes("one")));
  ASSERT_TRUE(file_replace(p, t, bytes("two")));
  EXPECT_EQ(slurp(p), "two");
  EXPECT_FALSE(fs::exists(t));
}

// A link planted at the temporary name must not redirect the write.
TEST_F(FileReplace, NeverWritesThroughALinkAtTheTemporaryName) {
  auto victim = dir / "victim";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, dir / "mesh0.json.tmp");
  ASSERT_TRUE(file_replace((dir / "mesh0.json").string(), (dir / "mesh0.json.tmp").string(), bytes("new")));
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_EQ(slurp(dir / "mesh0.json"), "new");
  EXPECT_FALSE(fs::is_symlink(dir / "mesh0.json"));
}

TEST_F(FileReplace, MissingFolderFailsAndLeavesNothing) {
  auto r = file_replace((dir / "no/x").string(), (dir / "no/x.tmp").string(), bytes("x"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("创建"), std::string::npos);
}

}  // namespace
}  // namespace qf::platform
