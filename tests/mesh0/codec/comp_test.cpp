/*
 * Tests the per-session compression codec: the text shown for each skip reason and state, the
 * entropy gate that decides whether a packet is worth compressing, tag-prefixed zstd compression
 * with its size limits, the length-prefixed padding of a segment, and decompression with its
 * refusals. Helpers build a dictionary record from synthetic text packets and a session codec from
 * that record. Sender and receiver codecs made from one record must round-trip, and frames are
 * also checked with the zstd command-line tool. Crafted frames show that a frame claiming or
 * producing more than the caller's plaintext limit is refused.
 */
#include "mesh0/codec/comp.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <limits>

#include "comp_test_util.hpp"
#include "tests/support/netns.hpp"

namespace qf::mesh0 {
namespace {

using testing::Bytes;
using K = CompressSkip::Kind;

// Concatenates 512-byte text packets with seeds 100, 101, … until the buffer holds at least 8192
// bytes, which takes exactly 16 packets (16 × 512 = 8192). The record is loaded as VNI 0 with the
// given version, which later shows up in the record's text.
DictRecordPtr dict_record(std::uint32_t version = 3) {
  Bytes dict;
  for (unsigned seed = 100; dict.size() < 8192; ++seed) {
    Bytes p = testing::text_packet(512, seed);
    dict.insert(dict.end(), p.begin(), p.end());
  }
  return *dict_load(0, version, dict, 0, 9);
}

SessionCodec codec_of(const DictRecordPtr& rec) { return *session_codec_new(rec); }

// Compression is switched on and only the entropy threshold varies; every other setup field keeps
// its default.
CompressSetup setup_with(float entropy_skip) {
  CompressSetup s;
  s.mode = kCompressModeOn;
  s.entropy_skip = entropy_skip;
  return s;
}

// Most kinds map to a fixed message; too_large and dedup_cache embed their arguments in the text.
TEST(CompressSkipText, AllVariants) {
  EXPECT_EQ(compress_skip_text(CompressSkip::of(K::Disabled)), "压缩未启用");
  EXPECT_EQ(compress_skip_text(CompressSkip::of(K::HighEntropy)), "流量熵过高(已加密/已压缩),跳过压缩");
  EXPECT_EQ(compress_skip_text(CompressSkip::of(K::Grew)), "压缩后反而变大,按原文发送");
  EXPECT_EQ(compress_skip_text(CompressSkip::of(K::TooSmall)), "报文过小,压缩不划算");
  EXPECT_EQ(compress_skip_text(CompressSkip::too_large(65536, 65535)),
            "明文 65536 字节超过压缩上限 65535 字节(压得出来但对端解不出来),按原文发送");
  EXPECT_EQ(compress_skip_text(CompressSkip::of(K::DiskFull)), "磁盘空间不足,已降级为不压缩");
  EXPECT_EQ(compress_skip_text(CompressSkip::dedup_cache("x")), "去重缓存异常(x),已降级为不压缩");
  EXPECT_EQ(compress_skip_text(CompressSkip::of(K::Mismatch)), "两端压缩档位/字典版本不一致,本次会话降级为不压缩");
}

// off() with no reason and off(kind) give different texts; on_with wraps the record's own text,
// which names the VNI and dictionary version.
TEST(CompressStateText, OnOffAndReasons) {
  auto rec = dict_record();
  EXPECT_EQ(compress_state_text(CompressState::off()), "未启用");
  EXPECT_EQ(compress_state_text(CompressState::off(K::Mismatch)), "两端压缩档位/字典版本不一致,本次会话降级为不压缩");
  EXPECT_EQ(compress_state_text(CompressState::on_with(rec->ident())), fmt::format("已启用({})", rec->text()));
  EXPECT_TRUE(rec->text().starts_with("VNI 0 字典 v3("));
}

// In `pairs` every byte value appears exactly twice, so its plug-in entropy is 8 bits. The rows
// show the rules: under 128 bytes is TooSmall before any measuring; a sample is skipped only when
// its entropy exceeds the threshold (8 > 7.99 skips, 8 > 8 does not); thresholds clamp to [0, 8];
// NaN acts as 7. Two alternating values (1 bit) exceed a clamped 0, while one repeated value (0
// bits) does not.
TEST(EntropyCheck, Table) {
  Bytes pairs(512);
  for (std::size_t i = 0; i < 512; ++i) pairs[i] = std::uint8_t(i / 2);
  Bytes two_values(600);
  for (std::size_t i = 0; i < two_values.size(); ++i) two_values[i] = std::uint8_t(i % 2);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    Bytes data;
    float threshold;
    std::optional<K> want;
  } cases[] = {
      {"127 bytes", Bytes(127, 0), 7.0f, K::TooSmall},
      {"128 zero bytes measured", Bytes(128, 0), 7.0f, std::nullopt},
      {"1000 zeros", Bytes(1000, 0), 7.0f, std::nullopt},
      {"every value twice", pairs, 7.0f, K::HighEntropy},
      {"every value twice, 7.99", pairs, 7.99f, K::HighEntropy},
      {"every value twice, 8", pairs, 8.0f, std::nullopt},
      {"every value twice, 9 clamps to 8", pairs, 9.0f, std::nullopt},
      {"random 1420", testing::random_bytes(1420), 7.0f, K::HighEntropy},
      {"random, NaN is 7", testing::random_bytes(1420), nan, K::HighEntropy},
      {"text, NaN is 7", testing::text_packet(1420), nan, std::nullopt},
      {"two values, negative is 0", two_values, -1.0f, K::HighEntropy},
      {"one value, negative is 0", Bytes(600, 9), -1.0f, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = compress_entropy_check(setup_with(c.threshold), c.data);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got && c.want) {
      EXPECT_EQ(got->kind, *c.want) << c.name;
    }
  }
  // The estimate adds (K−1)/(2N·ln 2) for K distinct values in N bytes. For 40 distinct bytes that
  // is log2 40 ≈ 5.32 plus 39/(80·0.693) ≈ 0.70. For `pairs` the same term would add about 0.36,
  // yet 8.0 is expected, so the result is capped at 8.
  EXPECT_FLOAT_EQ(compress_entropy_bits(pairs), 8.0f);
  Bytes forty(40);
  for (std::size_t i = 0; i < 40; ++i) forty[i] = std::uint8_t(i);
  EXPECT_NEAR(compress_entropy_bits(forty), std::log2(40.0) + 39.0 / (80.0 * std::log(2.0)), 1e-5);
}

// Uses a codec with no trained dictionary. The limits are 128 to 65535 plaintext bytes inclusive,
// and random data is reported as Grew because its frame is not smaller.
TEST(CompressWithTag, SkipTable) {
  auto codec = codec_of(*dict_plain(0, 9));
  struct Case {
    const char* name;
    Bytes data;
    std::optional<CompressSkip> want;
  } cases[] = {
      {"too small", testing::text_packet(127), CompressSkip::of(K::TooSmall)},
      {"smallest measured", Bytes(128, 'a'), std::nullopt},
      {"largest", testing::text_packet(65535), std::nullopt},
      {"too large", testing::text_packet(65536), CompressSkip::too_large(65536, 65535)},
      {"grew", testing::random_bytes(1420), CompressSkip::of(K::Grew)},
  };
  for (const auto& c : cases) {
    auto got = compress_with_tag(codec, c.data);
    if (c.want) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), *c.want) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name;
      // A successful result starts with the codec's 4-byte short tag and is strictly shorter than
      // the plaintext.
      EXPECT_EQ(std::memcmp(got->data(), &codec.short_tag, 4), 0);
      EXPECT_LT(got->size(), c.data.size());
    }
  }
}

// The zstd frame the codec makes of `plain`, measured with its own context.
std::size_t frame_len(SessionCodec& codec, const Bytes& plain) {
  // A buffer of ZSTD_compressBound bytes always has room for the frame. Reusing the codec's own
  // context keeps the dictionary and parameters the same as compress_with_tag's, so the lengths
  // match.
  Bytes out(ZSTD_compressBound(plain.size()));
  return ZSTD_compress2(codec.cctx.get(), out.data(), out.size(), plain.data(), plain.size());
}

// With the 4-byte tag, the output is f + 4 bytes. When that equals n, nothing is saved and the
// result is Grew. One byte shorter (f + 5 == n) yields an output of n − 1, so the rule is "tagged
// output strictly smaller than the plaintext".
TEST(CompressWithTag, GrewBoundaryIsAFrameOfNMinusFour) {
  auto codec = codec_of(*dict_plain(0, 9));
  // Random bytes followed by a run of zeros: each zero adds one byte to the
  // plaintext and about nothing to the frame, so some run length makes the
  // frame exactly n - 4 and the next one n - 5.
  const Bytes noise = testing::random_bytes(600, 11);
  std::optional<Bytes> at_boundary, below_boundary;
  // Stops as soon as both lengths are found, or after 255 added zeros.
  for (std::size_t zeros = 0; zeros < 256 && !(at_boundary && below_boundary); ++zeros) {
    Bytes plain = noise;
    plain.resize(noise.size() + zeros, 0);
    const std::size_t f = frame_len(codec, plain);
    if (f + 4 == plain.size()) at_boundary = plain;
    if (f + 5 == plain.size()) below_boundary = plain;
  }
  ASSERT_TRUE(at_boundary && below_boundary);
  EXPECT_EQ(compress_with_tag(codec, *at_boundary).error(), CompressSkip::of(K::Grew));
  auto fits = compress_with_tag(codec, *below_boundary);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->size(), below_boundary->size() - 1);
}

// The output is a 2-byte big-endian segment length, then the segment, then zero padding up to a
// multiple of the bucket (0 means no padding). A result must be shorter than the plaintext. For
// example, 63 + 2 = 65 pads to 128, which does not beat 128, and 102 does not beat 102. A
// 65536-byte segment has no 16-bit length, while 65535 gives 65537.
TEST(CompressFramePad, Table) {
  struct Case {
    std::size_t seg, plain;
    std::uint16_t bucket;
    std::optional<std::size_t> want;
  } cases[] = {{62, 128, 64, 64},           {63, 128, 64, std::nullopt}, {100, 1420, 0, 102},
               {100, 102, 0, std::nullopt}, {100, 1420, 64, 128},        {65536, 70000, 0, std::nullopt},
               {65535, 70000, 0, 65537}};
  for (const auto& c : cases) {
    Bytes seg(c.seg, 0xAB);
    auto got = compress_frame_pad(seg, c.plain, c.bucket);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.seg << "/" << c.plain;
    if (!got) continue;
    EXPECT_EQ(got->size(), *c.want);
    // The first two bytes are the segment length; byte 2 is the segment's first byte. The last
    // byte is segment data only when no padding was added.
    EXPECT_EQ((std::size_t((*got)[0]) << 8) | (*got)[1], c.seg);
    EXPECT_EQ((*got)[2], 0xAB);
    EXPECT_EQ(got->back(), c.want == c.seg + 2 ? 0xAB : 0);
  }
  EXPECT_EQ(compress_frame_pad(Bytes(62, 1), 62, 128, 64)->size(), 64u);
}

// The parameter selects a trained dictionary record (true) or a plain one (false).
class RoundTrip : public ::testing::TestWithParam<bool> {};

// Sizes run from the smallest accepted to the largest, with three seeds each. Payloads where
// padding saves nothing are skipped. The receiver reads the length prefix and passes only the
// segment, never the padding, under a 65535-byte limit.
TEST_P(RoundTrip, TwoCodecsAgree) {
  auto rec = GetParam() ? dict_record() : *dict_plain(0, 9);
  auto sender = codec_of(rec);
  auto receiver = codec_of(rec);
  for (std::size_t n : {128u, 300u, 1420u, 9000u, 65535u}) {
    for (unsigned seed = 1; seed < 4; ++seed) {
      Bytes pkt = testing::text_packet(n, seed);
      auto seg = compress_with_tag(sender, pkt);
      ASSERT_TRUE(seg) << n;
      auto payload = compress_frame_pad(*seg, n, 64);
      if (!payload) continue;
      const std::size_t len = std::size_t((*payload)[0]) << 8 | (*payload)[1];
      auto back = decompress_with_tag(receiver, std::span(*payload).subspan(2, len), 65535);
      ASSERT_TRUE(back) << back.error();
      EXPECT_EQ(*back, pkt);
    }
  }
}

// After the 4-byte tag is stripped, the rest is a standard zstd frame. The zstd tool decodes it,
// given the same dictionary bytes via -D when one is used, so the tool must be installed.
TEST_P(RoundTrip, ZstdCommandLineDecodesOurFrames) {
  const bool with_dict = GetParam();
  auto rec = with_dict ? dict_record() : *dict_plain(0, 9);
  auto codec = codec_of(rec);
  testing::TempDir dir;
  Bytes pkt = testing::text_packet(1420, 9);
  auto seg = *compress_with_tag(codec, pkt);
  auto frame = dir.write("f.zst", Bytes(seg.begin() + 4, seg.end()));
  std::string cmd =
      fmt::format("zstd -q -d -c {} {} > {}", with_dict ? "-D " + dir.write("dict", rec->bytes).string() : "",
                  frame.string(), (dir.path / "out").string());
  ASSERT_EQ(qf::test::sh(cmd), 0) << cmd;
  EXPECT_EQ(testing::read_file(dir.path / "out"), pkt);
}

INSTANTIATE_TEST_SUITE_P(Dictionary, RoundTrip, ::testing::Bool(),
                         [](const auto& i) { return i.param ? "WithDictionary" : "WithoutDictionary"; });

// A zero limit and a 4-byte segment (a tag with no frame) are refused before zstd is called, each
// with its own message.
TEST(DecompressWithTag, Refusals) {
  auto rec = dict_record();
  auto codec = codec_of(rec);
  auto seg = *compress_with_tag(codec, testing::text_packet(1420));
  EXPECT_EQ(decompress_with_tag(codec, seg, 0).error(), "解压上限为 0,无法解压;调用方必须给出明文长度上限");
  EXPECT_EQ(decompress_with_tag(codec, std::span(seg).first(4), 1500).error(),
            "压缩段只有 4 字节,连 4 字节字典标签都装不下:报文已被截断或损坏,按不可解压丢弃");

  auto plain = codec_of(*dict_plain(0, 9));
  // A codec without a dictionary has a different tag, so its segment is refused by tag comparison.
  // The message quotes the four received tag bytes in hex, in wire order.
  auto foreign = *compress_with_tag(plain, testing::text_packet(1420));
  const std::string tag_hex = fmt::format("{:02x}{:02x}{:02x}{:02x}", foreign[0], foreign[1], foreign[2], foreign[3]);
  EXPECT_EQ(
      decompress_with_tag(codec, foreign, 1500).error(),
      fmt::format(
          "压缩段字典标签 {} 与本端 {} 不符:对端用的不是这一份字典(常见于主控刚推了新版本、在途报文还是旧字典压的,"
          "或报文投递到了错的 VNI)。本包按不可解压丢弃,隧道不受影响",
          tag_hex, rec->text()));

  Bytes corrupt = seg;
  // Flipping bytes from 16 onward leaves the tag intact. The failure is therefore reported as a
  // zstd error, quoting the local dictionary and the limit.
  for (std::size_t i = 16; i < corrupt.size(); ++i) corrupt[i] ^= 0x5A;
  auto r = decompress_with_tag(codec, corrupt, 1500);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("zstd 解压失败(")) << r.error();
  EXPECT_TRUE(r.error().ends_with(fmt::format("本端字典 {},报文可能已损坏,或明文超出 1500 字节上限", rec->text())));
}

// A frame that expands far beyond the bound, tagged as ours.
Bytes bomb(const SessionCodec& codec, std::size_t plain, bool declare_size) {
  // With declare_size, the frame header records the 10-million content size, so a decoder can
  // refuse it before producing output. Otherwise the frame is made by streaming with the
  // content-size flag off, so the size is only discovered while decoding.
  Bytes zeros(plain, 0);
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, declare_size ? 1 : 0);
  Bytes out(4 + ZSTD_compressBound(plain));
  std::memcpy(out.data(), &codec.short_tag, 4);
  std::size_t f = 0;
  if (declare_size) {
    f = ZSTD_compress2(c, out.data() + 4, out.size() - 4, zeros.data(), plain);
  } else {
    ZSTD_inBuffer in{zeros.data(), plain, 0};
    ZSTD_outBuffer o{out.data() + 4, out.size() - 4, 0};
    ZSTD_compressStream2(c, &o, &in, ZSTD_e_end);
    f = o.pos;
  }
  ZSTD_freeCCtx(c);
  out.resize(4 + f);
  return out;
}

// Ten million zeros compress to under 1000 bytes; the expected message embeds zstd's own error
// name for decoding that frame into 1500 bytes.
TEST(DecompressWithTag, BombIsRefused) {
  auto rec = *dict_plain(0, 9);
  auto codec = codec_of(rec);
  auto declared = bomb(codec, 10'000'000, true);
  EXPECT_LT(declared.size(), 1000u);
  // Refused up front, in the words zstd has for a frame that does not fit.
  Bytes room(1500);
  const std::string zstd_says =
      ZSTD_getErrorName(ZSTD_decompress(room.data(), room.size(), declared.data() + 4, declared.size() - 4));
  EXPECT_EQ(
      decompress_with_tag(codec, declared, 1500).error(),
      fmt::format("zstd 解压失败({}):本端字典 {},报文可能已损坏,或明文超出 1500 字节上限", zstd_says, rec->text()));
  auto hidden = bomb(codec, 100'000, false);
  // The caller asks for 100000, but the message names 65535, so the limit is capped at 65535. The
  // 1500/1501 pair shows the limit is inclusive.
  auto r = decompress_with_tag(codec, hidden, 100'000);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().ends_with("或明文超出 65535 字节上限")) << r.error();
  EXPECT_TRUE(decompress_with_tag(codec, bomb(codec, 1500, false), 1500));
  EXPECT_FALSE(decompress_with_tag(codec, bomb(codec, 1501, false), 1500));
}

// A small MTU (1380) is raised to 1500, and 9000 is kept as is.
TEST(DecompressLimit, FromMtu) {
  EXPECT_EQ(compress_decompress_limit(1380), 1500u);
  EXPECT_EQ(compress_decompress_limit(9000), 9000u);
}

}  // namespace
}  // namespace qf::mesh0
