/*
 * Implements per-packet compression on zstd with prepared dictionaries. session_codec_new builds a
 * SessionCodec whose two contexts reference one record's dictionaries and whose record pointer
 * keeps them alive. On send, compress_entropy_check screens the plaintext, compress_with_tag
 * produces the tag-plus-frame segment, and compress_frame_pad wraps that segment in the
 * length-prefixed, bucket-padded payload. On receipt, decompress_with_tag checks the tag and
 * decompresses into a buffer of at most min(bound, 65535) bytes. Skip reasons and peer states are
 * rendered as message text for logs and callers.
 */
#include "mesh0/codec/comp.hpp"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fmt/format.h>

namespace qf::mesh0 {
namespace {

constexpr double kLn2 = 0.6931471805599453;

// zstd error codes are turned into zstd's own error names for the messages.
std::string zstd_error(std::size_t rc) { return ZSTD_getErrorName(rc); }

}  // namespace

void CCtxFree::operator()(ZSTD_CCtx_s* c) const { ZSTD_freeCCtx(c); }
void DCtxFree::operator()(ZSTD_DCtx_s* d) const { ZSTD_freeDCtx(d); }

std::string compress_skip_text(const CompressSkip& skip) {
  using K = CompressSkip::Kind;
  switch (skip.kind) {
    case K::Disabled: return "压缩未启用";
    case K::HighEntropy: return "流量熵过高(已加密/已压缩),跳过压缩";
    case K::Grew: return "压缩后反而变大,按原文发送";
    case K::TooSmall: return "报文过小,压缩不划算";
    case K::TooLarge:
      return fmt::format("明文 {} 字节超过压缩上限 {} 字节(压得出来但对端解不出来),按原文发送", skip.len, skip.limit);
    case K::DiskFull: return "磁盘空间不足,已降级为不压缩";
    case K::DedupCache: return fmt::format("去重缓存异常({}),已降级为不压缩", skip.text);
    case K::Mismatch: return "两端压缩档位/字典版本不一致,本次会话降级为不压缩";
  }
  return {};
}

std::string compress_state_text(const CompressState& state) {
  if (state.on) return fmt::format("已启用({})", dict_ident_text(state.ident));
  if (state.reason.kind == CompressSkip::Kind::Disabled) return "未启用";
  return compress_skip_text(state.reason);
}

std::expected<SessionCodec, std::string> session_codec_new(const DictRecordPtr& record) {
  SessionCodec codec;
  codec.cctx.reset(ZSTD_createCCtx());
  // A failed allocation is given zstd's own memory-allocation error code, so the one ZSTD_isError
  // check below reports both kinds of failure.
  std::size_t rc = codec.cctx ? ZSTD_CCtx_refCDict(codec.cctx.get(), record->cdict.get())
                              : std::size_t(-std::size_t(ZSTD_error_memory_allocation));
  if (ZSTD_isError(rc)) return std::unexpected(fmt::format("zstd 压缩上下文创建失败:{}", zstd_error(rc)));
  codec.dctx.reset(ZSTD_createDCtx());
  rc = codec.dctx ? ZSTD_DCtx_refDDict(codec.dctx.get(), record->ddict.get())
                  : std::size_t(-std::size_t(ZSTD_error_memory_allocation));
  if (ZSTD_isError(rc)) return std::unexpected(fmt::format("zstd 解压上下文创建失败:{}", zstd_error(rc)));
  codec.record = record;
  // The identity and short tag are copied out of the record when the codec is built.
  codec.ident = record->ident();
  codec.short_tag = record->short_tag;
  return codec;
}

float compress_entropy_bits(std::span<const std::uint8_t> data) {
  // Only the first 512 bytes are sampled, so a u16 count per byte value cannot overflow.
  const std::size_t n = std::min(data.size(), kEntropySampleBytes);
  if (n == 0) return 0.0f;
  std::array<std::uint16_t, 256> count{};
  for (std::size_t i = 0; i < n; ++i) ++count[data[i]];
  double h = 0.0;
  int k = 0;
  for (std::uint16_t c : count) {
    if (c == 0) continue;
    const double p = double(c) / double(n);
    h -= p * std::log2(p);
    ++k;
  }
  // Miller-Madow correction: (k - 1) / (2n) nats, divided by ln 2 to give bits. If 256 values each
  // appear twice, h is 8 plus about 0.36, which the clamp brings back to 8.
  h += double(k - 1) / (2.0 * double(n) * kLn2);
  return std::clamp(float(h), 0.0f, 8.0f);
}

float compress_entropy_threshold(float configured) {
  // std::clamp would pass NaN through unchanged, so NaN is replaced first.
  if (std::isnan(configured)) return 7.0f;
  return std::clamp(configured, 0.0f, 8.0f);
}

std::optional<CompressSkip> compress_entropy_check(const CompressSetup& setup, std::span<const std::uint8_t> plain) {
  if (plain.size() < kCompressMinPlain) return CompressSkip::of(CompressSkip::Kind::TooSmall);
  // Only entropy strictly above the threshold skips; a sample exactly at the threshold is still
  // compressed.
  if (compress_entropy_bits(plain) > compress_entropy_threshold(setup.entropy_skip))
    return CompressSkip::of(CompressSkip::Kind::HighEntropy);
  return std::nullopt;
}

std::expected<std::vector<std::uint8_t>, CompressSkip> compress_with_tag(SessionCodec& codec, std::uint32_t short_tag,
                                                                         std::span<const std::uint8_t> plain) {
  const std::size_t n = plain.size();
  if (n < kCompressMinPlain) return std::unexpected(CompressSkip::of(CompressSkip::Kind::TooSmall));
  if (n > kCompressMaxPlain) return std::unexpected(CompressSkip::too_large(n, kCompressMaxPlain));
  // ZSTD_compressBound is the worst-case frame size, so the frame always has room after the tag.
  std::vector<std::uint8_t> out(kShortTagBytes + ZSTD_compressBound(n));
  // The tag is stored in memory order, matching the memcmp in decompress_with_tag.
  std::memcpy(out.data(), &short_tag, kShortTagBytes);
  const std::size_t f =
      ZSTD_compress2(codec.cctx.get(), out.data() + kShortTagBytes, out.size() - kShortTagBytes, plain.data(), n);
  // A zstd failure is reported under the DedupCache kind, carrying zstd's error text.
  if (ZSTD_isError(f))
    return std::unexpected(CompressSkip::dedup_cache(fmt::format("zstd 压缩失败:{}", zstd_error(f))));
  // The segment must be strictly shorter than the plaintext; equal length counts as Grew.
  if (kShortTagBytes + f >= n) return std::unexpected(CompressSkip::of(CompressSkip::Kind::Grew));
  out.resize(kShortTagBytes + f);
  return out;
}

std::expected<std::vector<std::uint8_t>, CompressSkip> compress_with_tag(SessionCodec& codec,
                                                                         std::span<const std::uint8_t> plain) {
  return compress_with_tag(codec, codec.short_tag, plain);
}

// The skip reason is dropped; callers learn only that no segment was made.
std::optional<std::vector<std::uint8_t>> compress_payload(SessionCodec& codec, std::span<const std::uint8_t> plain) {
  auto seg = compress_with_tag(codec, plain);
  if (!seg) return std::nullopt;
  return std::move(*seg);
}

std::optional<std::vector<std::uint8_t>> compress_frame_pad(std::span<const std::uint8_t> segment,
                                                            std::size_t plain_len, std::uint16_t pad_bucket) {
  const std::size_t s = segment.size();
  if (s > 65535) return std::nullopt;
  const std::size_t e = s + kSegmentPrefixBytes;
  // Rounds up to the pad bucket: a 100-byte segment gives e = 102 and, with bucket 64, d = 128;
  // bucket 0 adds no padding.
  const std::size_t d = pad_bucket == 0 ? e : (e + pad_bucket - 1) / pad_bucket * pad_bucket;
  // The padded payload must stay strictly shorter than the plaintext: d = 128 against a 128-byte
  // plaintext gives nothing.
  if (d >= plain_len) return std::nullopt;
  // The zero fill supplies the padding bytes after the segment.
  std::vector<std::uint8_t> out(d, 0);
  // The big-endian prefix holds the segment length, tag included, not the padded size.
  out[0] = std::uint8_t(s >> 8);
  out[1] = std::uint8_t(s);
  std::memcpy(out.data() + kSegmentPrefixBytes, segment.data(), s);
  return out;
}

std::optional<std::vector<std::uint8_t>> compress_frame_pad(std::span<const std::uint8_t> segment,
                                                            std::size_t segment_len, std::size_t plain_len,
                                                            std::uint16_t pad_bucket) {
  // segment_len is clipped to the span's size before the prefix is taken.
  return compress_frame_pad(segment.first(std::min(segment_len, segment.size())), plain_len, pad_bucket);
}

std::expected<std::vector<std::uint8_t>, std::string> decompress_with_tag(SessionCodec& codec, std::uint32_t short_tag,
                                                                          std::span<const std::uint8_t> segment,
                                                                          std::uint64_t bound) {
  // A zero bound is refused outright.
  if (bound == 0) return std::unexpected(std::string("解压上限为 0,无法解压;调用方必须给出明文长度上限"));
  const std::size_t s = segment.size();
  // At least one frame byte must follow the 4-byte tag.
  if (s <= kShortTagBytes) {
    return std::unexpected(fmt::format(
        "压缩段只有 {} 字节,连 {} 字节字典标签都装不下:报文已被截断或损坏,按不可解压丢弃", s, kShortTagBytes));
  }
  if (std::memcmp(segment.data(), &short_tag, kShortTagBytes) != 0) {
    return std::unexpected(fmt::format(
        "压缩段字典标签 {:02x}{:02x}{:02x}{:02x} 与本端 {} 不符:对端用的不是这一份字典"
        "(常见于主控刚推了新版本、在途报文还是旧字典压的,或报文投递到了错的 VNI)。本包按不可解压丢弃,隧道不受影响",
        segment[0], segment[1], segment[2], segment[3], dict_ident_text(codec.ident)));
  }
  // The cap sizes the output buffer: bound 1500 gives 1500, and any bound above 65535 gives 65535.
  const std::size_t cap = std::size_t(std::min<std::uint64_t>(bound, kCompressMaxPlain));
  const auto frame = segment.subspan(kShortTagBytes);
  auto failed = [&](std::size_t rc) {
    return std::unexpected(fmt::format("zstd 解压失败({}):本端字典 {},报文可能已损坏,或明文超出 {} 字节上限",
                                       zstd_error(rc), dict_ident_text(codec.ident), cap));
  };
  // A frame that declares a larger plaintext is refused before any work,
  // with the failure zstd itself would give for the too small buffer.
  const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
  // Frames of unknown declared size go on to decompression, which fails on its own when the output
  // does not fit in cap.
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR && declared > cap)
    return failed(std::size_t(-std::size_t(ZSTD_error_dstSize_tooSmall)));
  std::vector<std::uint8_t> out(cap);
  const std::size_t r = ZSTD_decompressDCtx(codec.dctx.get(), out.data(), cap, frame.data(), frame.size());
  if (ZSTD_isError(r)) return failed(r);
  if (r > cap) return std::unexpected(fmt::format("解压后 {} 字节超出上限 {} 字节,按解压炸弹处理,已丢弃", r, cap));
  out.resize(r);
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> decompress_with_tag(SessionCodec& codec,
                                                                          std::span<const std::uint8_t> segment,
                                                                          std::uint64_t bound) {
  return decompress_with_tag(codec, codec.short_tag, segment, bound);
}

std::uint64_t compress_decompress_limit(std::uint32_t underlay_mtu) {
  // Never below 1500: an MTU of 1280 gives 1500, and 9000 gives 9000.
  return std::max<std::uint64_t>(underlay_mtu, 1500);
}

}  // namespace qf::mesh0
