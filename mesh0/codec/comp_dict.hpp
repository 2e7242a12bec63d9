#pragma once
// Compression set-up: the [compress] table turned into one shared
// dictionary record (prepared zstd dictionaries plus the identity peers
// compare), or "off", or a failure text.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mesh0/config/node_config.hpp"

struct ZSTD_CDict_s;
struct ZSTD_DDict_s;

namespace qf::mesh0 {

inline constexpr std::string_view kCompLogTarget = "qf_mesh0::mesh0::comp";

inline constexpr std::string_view kDictTagLabel = "qf-mesh/L1-dict/v1";
inline constexpr std::uint64_t kDictMinBytes = 256;
inline constexpr std::uint64_t kDictDefaultMaxBytes = 8388608;  // 8 MiB
inline constexpr std::uint64_t kDictHardMaxBytes = 67108864;    // 64 MiB
inline constexpr std::int32_t kCompressLevelMin = 1;
inline constexpr std::int32_t kCompressLevelMax = 19;

inline constexpr std::uint8_t kCompressModeOn = 1;
inline constexpr std::uint8_t kCompressModeOff = 2;
inline constexpr std::uint8_t kCompressModeFailed = 255;

// SHA-256 over label, vni, dict_version, length and the dictionary bytes.
using DictTag = std::array<std::uint8_t, 32>;

// The identity of a dictionary, as peers announce and compare it.
struct DictIdent {
  DictTag tag{};
  std::uint32_t vni = 0;
  std::uint32_t dict_version = 0;

  bool operator==(const DictIdent&) const = default;
};

// "VNI {} 字典 v{}({})" with the first 8 tag bytes in hex.
std::string dict_ident_text(const DictIdent& ident);

struct CDictFree {
  void operator()(ZSTD_CDict_s* d) const;
};
struct DDictFree {
  void operator()(ZSTD_DDict_s* d) const;
};

// One loaded dictionary; immutable once built, shared by the set-up and
// every per-turn codec.
struct DictRecord {
  std::vector<std::uint8_t> bytes;  // empty for the plain record
  std::unique_ptr<ZSTD_CDict_s, CDictFree> cdict;
  std::unique_ptr<ZSTD_DDict_s, DDictFree> ddict;
  DictTag tag{};
  std::uint32_t vni = 0;
  std::uint32_t dict_version = 0;
  std::uint32_t short_tag = 0;  // tag bytes 0..3 in memory order
  std::int32_t level = 9;

  DictIdent ident() const { return {tag, vni, dict_version}; }
  std::string text() const { return dict_ident_text(ident()); }
};

using DictRecordPtr = std::shared_ptr<const DictRecord>;

// The engine's compression set-up. mode: 1 on, 2 off, 255 failed.
struct CompressSetup {
  std::uint8_t mode = kCompressModeOff;
  DictRecordPtr record;       // mode 1
  float entropy_skip = 7.0f;  // as configured; clamped where used
  DictTag tag{};
  std::uint32_t vni = 0;
  std::uint32_t dict_version = 0;
  std::uint16_t pad_bucket = 0;
  std::string error;  // mode 255

  bool on() const { return mode == kCompressModeOn; }
  // True when the set-up holds a dictionary with content.
  bool has_dictionary() const { return record && !record->bytes.empty(); }
};

CompressSetup compress_setup(const Compress& cfg);
CompressSetup compress_setup_plain(const Compress& cfg, std::string_view reason);

std::expected<DictRecordPtr, std::string> dict_load(std::uint32_t vni, std::uint32_t dict_version,
                                                    std::vector<std::uint8_t> bytes, std::uint64_t limit,
                                                    std::int32_t level);
std::expected<DictRecordPtr, std::string> dict_plain(std::uint32_t vni, std::int32_t level);

DictTag dict_tag(std::uint32_t vni, std::uint32_t dict_version, std::span<const std::uint8_t> bytes);

// (limit, warning) for a configured dict_max_bytes.
std::pair<std::uint64_t, std::optional<std::string>> dict_max_bytes_clamp(std::uint64_t value);

// The dictionary version number of a configured version text.
std::uint32_t dict_version_from_text(std::string_view text);

std::int32_t compress_level_clamp(std::int32_t level);

// "{} 字节", "{:.1} KB" or "{:.2} MB".
std::string dict_size_text(std::uint64_t n);

// The engine's status text for a set-up: "未启用", "已加载(...)" or the
// plain-zstd text. (Mode 255 at start is shown by the engine itself.)
std::string compress_setup_text(const CompressSetup& setup);

}  // namespace qf::mesh0
