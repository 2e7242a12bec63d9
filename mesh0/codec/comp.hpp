#pragma once
// Per-packet payload compression: skip reasons, per-peer state, the per-turn
// codec, the tagged zstd segment and its padded Data payload.
//
// Compressed Data payload (the plaintext of a Data packet with flags 0x01):
//   u16 BE L | 4-byte short tag | zstd frame (L - 4 bytes) | zero padding
// The padding makes 2 + L + P a multiple of the sender's pad bucket; the
// receiver ignores everything after the segment.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mesh0/codec/comp_dict.hpp"

struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;

namespace qf::mesh0 {

inline constexpr std::size_t kCompressMinPlain = 128;
inline constexpr std::size_t kCompressMaxPlain = 65535;
inline constexpr std::size_t kEntropySampleBytes = 512;
inline constexpr std::size_t kShortTagBytes = 4;
inline constexpr std::size_t kSegmentPrefixBytes = 2;
inline constexpr std::uint8_t kDataFlagCompressed = 0x01;

// Why a packet goes out uncompressed or a peer runs without compression.
struct CompressSkip {
  enum class Kind : std::uint8_t { Disabled, HighEntropy, Grew, TooSmall, TooLarge, DiskFull, DedupCache, Mismatch };
  Kind kind = Kind::Disabled;
  std::uint64_t len = 0;    // TooLarge
  std::uint64_t limit = 0;  // TooLarge
  std::string text;         // DedupCache

  static CompressSkip of(Kind k) { return CompressSkip{k}; }
  static CompressSkip too_large(std::uint64_t len, std::uint64_t limit) {
    return CompressSkip{Kind::TooLarge, len, limit};
  }
  static CompressSkip dedup_cache(std::string t) { return CompressSkip{Kind::DedupCache, 0, 0, std::move(t)}; }

  bool operator==(const CompressSkip&) const = default;
};

std::string compress_skip_text(const CompressSkip& skip);

// A peer's compression state: On with the agreed identity, or Off with a
// reason (Off(Disabled) is "off, no reason").
struct CompressState {
  bool on = false;
  DictIdent ident;      // when on
  CompressSkip reason;  // when off

  static CompressState on_with(const DictIdent& id) { return CompressState{true, id, {}}; }
  static CompressState off(CompressSkip::Kind k = CompressSkip::Kind::Disabled) {
    return CompressState{false, {}, CompressSkip::of(k)};
  }
  bool operator==(const CompressState& o) const { return on == o.on && (on ? ident == o.ident : reason == o.reason); }
};

std::string compress_state_text(const CompressState& state);

struct CCtxFree {
  void operator()(ZSTD_CCtx_s* c) const;
};
struct DCtxFree {
  void operator()(ZSTD_DCtx_s* d) const;
};

// One turn's compressor and decompressor, referencing the prepared
// dictionaries of one record (which it keeps alive).
struct SessionCodec {
  std::unique_ptr<ZSTD_CCtx_s, CCtxFree> cctx;
  std::unique_ptr<ZSTD_DCtx_s, DCtxFree> dctx;
  DictRecordPtr record;
  DictIdent ident;
  std::uint32_t short_tag = 0;  // tag bytes 0..3 in memory order
};

std::expected<SessionCodec, std::string> session_codec_new(const DictRecordPtr& record);

// Entropy estimate in bits per byte of the first 512 bytes (Miller-Madow
// corrected, clamped to 0..8).
float compress_entropy_bits(std::span<const std::uint8_t> data);
// The configured threshold made usable: NaN gives 7.0, then 0.0..8.0.
float compress_entropy_threshold(float configured);

std::optional<CompressSkip> compress_entropy_check(const CompressSetup& setup, std::span<const std::uint8_t> plain);

// Short tag followed by one zstd frame of the whole plaintext.
std::expected<std::vector<std::uint8_t>, CompressSkip> compress_with_tag(SessionCodec& codec,
                                                                         std::span<const std::uint8_t> plain);
std::expected<std::vector<std::uint8_t>, CompressSkip> compress_with_tag(SessionCodec& codec, std::uint32_t short_tag,
                                                                         std::span<const std::uint8_t> plain);
std::optional<std::vector<std::uint8_t>> compress_payload(SessionCodec& codec, std::span<const std::uint8_t> plain);

// The padded payload, or nothing when it would not be shorter than the
// plaintext (or the segment does not fit the 16-bit prefix).
std::optional<std::vector<std::uint8_t>> compress_frame_pad(std::span<const std::uint8_t> segment,
                                                            std::size_t plain_len, std::uint16_t pad_bucket);
std::optional<std::vector<std::uint8_t>> compress_frame_pad(std::span<const std::uint8_t> segment,
                                                            std::size_t segment_len, std::size_t plain_len,
                                                            std::uint16_t pad_bucket);

// The plaintext of a tagged segment, never longer than min(bound, 65535).
std::expected<std::vector<std::uint8_t>, std::string> decompress_with_tag(SessionCodec& codec,
                                                                          std::span<const std::uint8_t> segment,
                                                                          std::uint64_t bound);
std::expected<std::vector<std::uint8_t>, std::string> decompress_with_tag(SessionCodec& codec, std::uint32_t short_tag,
                                                                          std::span<const std::uint8_t> segment,
                                                                          std::uint64_t bound);

// The largest plaintext a compressed payload may expand to: max(mtu, 1500).
std::uint64_t compress_decompress_limit(std::uint32_t underlay_mtu);

}  // namespace qf::mesh0
