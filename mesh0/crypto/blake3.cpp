/*
 * Hashes a byte stream with BLAKE3 as a tree of 1024-byte chunks. update() feeds each chunk's
 * 64-byte blocks through chunk_update, and hands each finished chunk's chaining value to push_cv,
 * which merges it into a stack of subtree roots. finalize() folds the open chunk and that stack
 * into one root node, then compresses the root with counters 0, 1, 2 and so on for as many bytes
 * as asked. The last block of a chunk and the last chunk are held back until more data arrives, so
 * they can still get their end and root flags.
 */
#include "mesh0/crypto/blake3.hpp"

#include <algorithm>
#include <cstring>

namespace qf::mesh0 {
namespace {

using Words8 = std::array<std::uint32_t, 8>;
using Words16 = std::array<std::uint32_t, 16>;

constexpr Words8 kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A, 0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::array<std::size_t, 16> kPermutation = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
constexpr std::uint32_t kChunkStart = 1;
constexpr std::uint32_t kChunkEnd = 2;
constexpr std::uint32_t kParent = 4;
constexpr std::uint32_t kRoot = 8;

constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void g(Words16& s, int a, int b, int c, int d, std::uint32_t mx, std::uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

void round_fn(Words16& s, const Words16& m) {
  g(s, 0, 4, 8, 12, m[0], m[1]);
  g(s, 1, 5, 9, 13, m[2], m[3]);
  g(s, 2, 6, 10, 14, m[4], m[5]);
  g(s, 3, 7, 11, 15, m[6], m[7]);
  g(s, 0, 5, 10, 15, m[8], m[9]);
  g(s, 1, 6, 11, 12, m[10], m[11]);
  g(s, 2, 7, 8, 13, m[12], m[13]);
  g(s, 3, 4, 9, 14, m[14], m[15]);
}

Words16 compress(const Words8& cv, const Words16& block, std::uint64_t counter, std::uint32_t block_len,
                 std::uint32_t flags) {
  Words16 s = {cv[0],
               cv[1],
               cv[2],
               cv[3],
               cv[4],
               cv[5],
               cv[6],
               cv[7],
               kIv[0],
               kIv[1],
               kIv[2],
               kIv[3],
               static_cast<std::uint32_t>(counter),
               static_cast<std::uint32_t>(counter >> 32),
               block_len,
               flags};
  Words16 m = block;
  // Seven rounds run; the message words are permuted between rounds but not after the last one,
  // hence the break.
  for (int r = 0; r < 7; ++r) {
    round_fn(s, m);
    if (r == 6) break;
    Words16 p;
    for (std::size_t i = 0; i < 16; ++i) p[i] = m[kPermutation[i]];
    m = p;
  }
  // The first eight words become the new chaining value; the upper eight are mixed with the input
  // cv so that all 16 words can serve as output in finalize.
  for (std::size_t i = 0; i < 8; ++i) {
    s[i] ^= s[i + 8];
    s[i + 8] ^= cv[i];
  }
  return s;
}

Words16 load_words(const std::uint8_t* block) {
  Words16 w;
  for (std::size_t i = 0; i < 16; ++i) {
    const std::uint8_t* p = block + 4 * i;
    w[i] = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
  }
  return w;
}

Words8 first8(const Words16& s) {
  Words8 out;
  std::copy_n(s.begin(), 8, out.begin());
  return out;
}

Words16 parent_block(const Words8& left, const Words8& right) {
  Words16 b;
  std::copy(left.begin(), left.end(), b.begin());
  std::copy(right.begin(), right.end(), b.begin() + 8);
  return b;
}

}  // namespace

// Bytes fed into this chunk so far: 3 compressed blocks plus 10 buffered bytes gives 202.
std::size_t Blake3::ChunkState::len() const { return kBlake3BlockLen * blocks_compressed + block_len; }

std::uint32_t Blake3::ChunkState::start_flag() const { return blocks_compressed == 0 ? kChunkStart : 0; }

Blake3::Blake3() { chunk_.cv = kIv; }

void Blake3::chunk_update(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    // A full block is compressed only once more data is waiting, so the chunk's final block stays
    // buffered for chunk_output to flag as the end.
    if (chunk_.block_len == kBlake3BlockLen) {
      Words16 words = load_words(chunk_.block.data());
      chunk_.cv = first8(compress(chunk_.cv, words, chunk_.counter, kBlake3BlockLen, chunk_.start_flag()));
      ++chunk_.blocks_compressed;
      chunk_.block.fill(0);
      chunk_.block_len = 0;
    }
    std::size_t take = std::min<std::size_t>(kBlake3BlockLen - chunk_.block_len, data.size());
    std::memcpy(chunk_.block.data() + chunk_.block_len, data.data(), take);
    chunk_.block_len = static_cast<std::uint8_t>(chunk_.block_len + take);
    data = data.subspan(take);
  }
}

Blake3::Output Blake3::chunk_output() const {
  return Output{chunk_.cv, load_words(chunk_.block.data()), chunk_.counter, chunk_.block_len,
                chunk_.start_flag() | kChunkEnd};
}

// Merges completed subtrees: after chunk number total_chunks (1-based), one
// merge per trailing zero bit of that count.
void Blake3::push_cv(Words8 cv, std::uint64_t total_chunks) {
  // Example: after chunks 1, 2 and 3 the stack holds [parent(1,2), cv3]; 4 has two trailing zero
  // bits, so cv4 merges with cv3 and then with parent(1,2), leaving one entry.
  while ((total_chunks & 1) == 0) {
    --stack_len_;
    cv = first8(compress(kIv, parent_block(stack_[stack_len_], cv), 0, kBlake3BlockLen, kParent));
    total_chunks >>= 1;
  }
  stack_[stack_len_++] = cv;
}

void Blake3::update(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    // A full chunk is closed only when more bytes follow, so the last chunk, even a full one, is
    // left for finalize to flag as root.
    if (chunk_.len() == kBlake3ChunkLen) {
      Output out = chunk_output();
      Words8 cv = first8(compress(out.cv, out.block_words, out.counter, out.block_len, out.flags));
      std::uint64_t total = chunk_.counter + 1;
      push_cv(cv, total);
      // The counter carries on as the chunk's index in the tree, and the chaining value restarts
      // from kIv.
      chunk_ = ChunkState{};
      chunk_.cv = kIv;
      chunk_.counter = total;
    }
    std::size_t take = std::min(kBlake3ChunkLen - chunk_.len(), data.size());
    chunk_update(data.first(take));
    data = data.subspan(take);
  }
}

void Blake3::update(std::string_view text) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void Blake3::finalize(std::span<std::uint8_t> out) const {
  Output o = chunk_output();
  // Folds from the newest subtree down, each stack entry as the left child; with an empty stack
  // the chunk itself is the root, which also covers empty input.
  for (std::size_t i = stack_len_; i-- > 0;) {
    Words8 cv = first8(compress(o.cv, o.block_words, o.counter, o.block_len, o.flags));
    o = Output{kIv, parent_block(stack_[i], cv), 0, kBlake3BlockLen, kParent};
  }
  std::uint64_t block_counter = 0;
  while (!out.empty()) {
    // The root flag is added only here; each 64 bytes of output take a new counter, so 100 bytes
    // use counters 0 and 1 (64 + 36 bytes), read little-endian from all 16 words.
    Words16 s = compress(o.cv, o.block_words, block_counter++, o.block_len, o.flags | kRoot);
    std::size_t take = std::min<std::size_t>(64, out.size());
    for (std::size_t i = 0; i < take; ++i) out[i] = std::uint8_t(s[i / 4] >> (8 * (i % 4)));
    out = out.subspan(take);
  }
}

Blake3Digest Blake3::finalize() const {
  Blake3Digest d;
  finalize(d);
  return d;
}

Blake3Digest blake3_hash(std::span<const std::uint8_t> data) {
  Blake3 h;
  h.update(data);
  return h.finalize();
}

}  // namespace qf::mesh0
