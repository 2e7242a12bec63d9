/*
 * Tests tun_library_place, which puts the carried adapter library and its licence into a folder.
 * The cases cover an empty folder, an identical library, differing libraries, a failed rename and
 * a link at the temporary path. The Expected result holds an error text or, on success, a flag
 * that is true only when the library was written. The helpers give each test its own temporary
 * folder and read, write or stat files in it.
 */
#include "mesh0/device/tun.hpp"

#include "platform/adapter/adapter_blob.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <vector>

namespace qf::mesh0 {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  explicit TempDir(const char* base) {
    // The process id keeps parallel test processes apart, and removing first clears anything an
    // earlier run with the same id left behind.
    path = fs::temp_directory_path() / fmt::format("qf-{}-{}", base, ::getpid());
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
};

std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  // Reading through istreambuf_iterator keeps every byte, whitespace included, and a missing file
  // yields an empty vector.
  return {std::istreambuf_iterator<char>(f), {}};
}

void write_bytes(const fs::path& p, const std::vector<std::uint8_t>& b) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

std::vector<std::uint8_t> carried() {
  auto s = platform::adapter_library_bytes();
  return {s.begin(), s.end()};
}

ino_t inode(const fs::path& p) {
  // The inode shows whether a file was replaced or recreated, not just whether its bytes match; a
  // failed stat leaves it zero.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

TEST(TunLibraryPlace, WritesLibraryAndLicenceIntoEmptyFolder) {
  TempDir d("place-empty");
  auto r = tun_library_place(d.path);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(*r);
  EXPECT_EQ(read_bytes(d.path / "wintun.dll"), carried());
  auto lic = platform::adapter_licence_bytes();
  EXPECT_EQ(read_bytes(d.path / "WINTUN-LICENSE.txt"), std::vector<std::uint8_t>(lic.begin(), lic.end()));
  EXPECT_FALSE(fs::exists(d.path / "wintun.dll.new"));
}

TEST(TunLibraryPlace, IdenticalLibraryIsLeftUntouchedAndNoLicenceWritten) {
  TempDir d("place-same");
  write_bytes(d.path / "wintun.dll", carried());
  auto before = inode(d.path / "wintun.dll");
  auto r = tun_library_place(d.path);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_FALSE(*r);
  // An unchanged inode means nothing was renamed over the identical library.
  EXPECT_EQ(inode(d.path / "wintun.dll"), before);
  EXPECT_FALSE(fs::exists(d.path / "WINTUN-LICENSE.txt"));
}

TEST(TunLibraryPlace, DifferingLibraryIsReplaced) {
  auto one_byte = carried();
  // Four variants must each count as different: one bit flipped mid-file, one byte longer, one
  // byte shorter and empty, so the comparison has to check both length and content.
  one_byte[one_byte.size() / 2] ^= 0x01;
  auto longer = carried();
  longer.push_back(0);
  auto shorter = carried();
  shorter.pop_back();
  for (const auto& variant : {one_byte, longer, shorter, std::vector<std::uint8_t>{}}) {
    TempDir d("place-diff");
    write_bytes(d.path / "wintun.dll", variant);
    write_bytes(d.path / "WINTUN-LICENSE.txt", {'o', 'l', 'd'});
    auto r = tun_library_place(d.path);
    ASSERT_TRUE(r.has_value()) << r.error();
    // Streaming the size names which variant failed.
    EXPECT_TRUE(*r) << variant.size();
    EXPECT_EQ(read_bytes(d.path / "wintun.dll"), carried());
    // The old three-byte licence must be overwritten, so its size changes to the carried licence's
    // size.
    EXPECT_EQ(read_bytes(d.path / "WINTUN-LICENSE.txt").size(), platform::adapter_licence_bytes().size());
    EXPECT_FALSE(fs::exists(d.path / "wintun.dll.new"));
  }
}

TEST(TunLibraryPlace, FailedRenameRemovesTemporaryFile) {
  TempDir d("place-rename");
  // A non-empty folder where the library belongs: it cannot be read, and
  // nothing can be renamed over it.
  fs::create_directories(d.path / "wintun.dll" / "inside");
  auto r = tun_library_place(d.path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), fmt::format("就位 {} 失败:Is a directory (os error 21)", (d.path / "wintun.dll").string()));
  EXPECT_FALSE(fs::exists(d.path / "wintun.dll.new"));
  EXPECT_FALSE(fs::exists(d.path / "WINTUN-LICENSE.txt"));
}

TEST(TunLibraryPlace, TemporaryLinkIsNotFollowed) {
  TempDir d("place-link");
  write_bytes(d.path / "victim", {'k', 'e', 'e', 'p'});
  // A link waits at the temporary path; the placement must replace the link rather than write
  // through it into victim.
  fs::create_symlink(d.path / "victim", d.path / "wintun.dll.new");
  auto r = tun_library_place(d.path);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(read_bytes(d.path / "victim"), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));
  EXPECT_EQ(read_bytes(d.path / "wintun.dll"), carried());
}

}  // namespace
}  // namespace qf::mesh0
