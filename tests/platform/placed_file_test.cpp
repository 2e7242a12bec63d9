/*
 * Four threads each place the same 1 MiB buffer ten times through one shared temporary path onto
 * one target, then read the target back. Any mixed or partial content counts as a failure, and the
 * temporary must be gone at the end. file_read_all must report EISDIR for a folder and ENOENT for
 * a missing file.
 */
#include "platform/placed_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>
#include <thread>
#include <vector>

namespace qf::platform {
namespace {

namespace fs = std::filesystem;

TEST(FilePlace, ConcurrentPlacersNeverMixTheirWrites) {
  auto dir = fs::temp_directory_path() / fmt::format("qf-place-race-{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::vector<std::uint8_t> bytes(1 << 20);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        if (!file_place(dir / "lib.new", dir / "lib", bytes)) ++failures;
        auto now = file_read_all(dir / "lib");
        if (!now || *now != bytes) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(fs::exists(dir / "lib.new"));
  fs::remove_all(dir);
}

TEST(FileReadAll, FolderAndMissingFileAreErrors) {
  EXPECT_EQ(file_read_all("/").error(), EISDIR);
  EXPECT_EQ(file_read_all("/nonexistent-qf-file").error(), ENOENT);
}

}  // namespace
}  // namespace qf::platform
