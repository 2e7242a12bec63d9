// BLAKE3 checked against Debian's b3sum (an independent implementation).
#include "mesh0/crypto/blake3.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/netns.hpp"
#include "tests/support/hex.hpp"

namespace qf::mesh0 {
namespace {

// The period of 251 is not a multiple of the 64-byte block or the 1024-byte chunk, so neighbouring
// blocks and chunks hold different bytes.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i % 251);
  return v;
}

using qf::test::hex;

// b3sum's hex digest of `data` (out_len bytes of output).
std::string b3sum(const std::vector<std::uint8_t>& data, std::size_t out_len = 32) {
  // The process id in the name keeps test processes running in parallel from sharing one file.
  auto path = std::filesystem::temp_directory_path() / ("qf-blake3-" + std::to_string(::getpid()) + ".bin");
  {
    std::ofstream f(path, std::ios::binary);
    // The stream closes at the end of this scope, so the bytes are flushed before b3sum reads the
    // file.
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  // -l sets the output length in bytes and --no-names leaves only the digest. The loop below
  // strips the trailing newline or spaces.
  std::string out = qf::test::sh_out("b3sum --no-names -l " + std::to_string(out_len) + " " + path.string());
  std::filesystem::remove(path);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST(Blake3, MatchesB3sumAcrossChunkAndTreeBoundaries) {
  // 0, one block, one chunk and its edges, several chunks, and trees of
  // 2..9 levels (chunk counts 2^k - 1, 2^k, 2^k + 1).
  const std::size_t lengths[] = {0,    1,     63,    64,    65,    1023,   1024,       1025, 2048,
                                 2049, 3072,  3073,  4095,  4096,  4097,   5120,       7169, 8192,
                                 8193, 16384, 31744, 65536, 65537, 102400, 1048576 + 7};
  for (std::size_t n : lengths) {
    auto data = pattern(n);
    EXPECT_EQ(hex(blake3_hash(data)), b3sum(data)) << "length " << n;
  }
}

TEST(Blake3, KnownEmptyDigest) {
  // The empty-input digest is checked as a constant, without the external tool.
  EXPECT_EQ(hex(blake3_hash({})), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST(Blake3, StreamingInAnySplitsEqualsOneShot) {
  auto data = pattern(5000);
  Blake3Digest whole = blake3_hash(data);
  // The steps fall below, at and just above the 64-byte block and the 1024-byte chunk. The last
  // piece is cut short by std::min; with step 1024 on 5000 bytes that gives four pieces of 1024
  // and one of 904.
  for (std::size_t step : {1u, 7u, 63u, 64u, 1000u, 1024u, 1025u}) {
    Blake3 h;
    for (std::size_t i = 0; i < data.size(); i += step)
      h.update(std::span(data).subspan(i, std::min(step, data.size() - i)));
    EXPECT_EQ(h.finalize(), whole) << "step " << step;
  }
}

TEST(Blake3, ExtendedOutputMatchesB3sum) {
  for (std::size_t n : {0u, 1025u, 4096u}) {
    auto data = pattern(n);
    Blake3 h;
    h.update(data);
    // 131 bytes is longer than the 32-byte default and not a multiple of 64, so the extended
    // output crosses output-block edges.
    std::vector<std::uint8_t> out(131);
    h.finalize(out);
    EXPECT_EQ(hex(out), b3sum(data, out.size())) << "length " << n;
  }
}

}  // namespace
}  // namespace qf::mesh0
