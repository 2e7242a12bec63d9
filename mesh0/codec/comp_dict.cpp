/*
 * Turns the [compress] configuration into a CompressSetup. compress_setup picks one of four
 * outcomes: off, plain zstd, a loaded dictionary or a failure. For a dictionary it reads the file
 * with a size cap and hands the bytes to dict_load. dict_load checks the size, proves the bytes
 * usable with throw-away compressor and decompressor contexts, then build_record hashes them into
 * a DictTag and prepares zstd CDict and DDict objects in one shared, immutable DictRecord.
 * setup_on copies the record's identity into the set-up so it can be announced and compared.
 */
#include "mesh0/codec/comp_dict.hpp"

#include "mesh0/base/byte_order.hpp"
#include "mesh0/base/text.hpp"

#include <openssl/evp.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <limits>

#include "mesh0/log.hpp"
#include "platform/placed_file.hpp"

namespace qf::mesh0 {
namespace {

constexpr std::string_view kReasonNoDict = "压缩已开、字典未启用";
constexpr std::string_view kReasonNoPath =
    "已启用字典压缩,但主控没有下发字典文件路径(`[compress].dict_file` 为空)—— "
    "请在主控「组网 → 全局设置 → 压缩」上传字典并下发以拿到完整收益";

// Divides by 1048576, so the unit is mebibytes: 8388608 gives "8.00 MB".
std::string mb_text(std::uint64_t n) { return fmt::format("{:.2f} MB", double(n) / 1048576.0); }

std::string oversize_text(std::uint64_t n, std::uint64_t limit) {
  // Estimated resident memory is three times the dictionary plus a fixed 11534336 bytes. The guard
  // saturates to the largest u64 instead of wrapping when 3n would overflow. Example: n = 8388608
  // gives 36700160, shown as "35.00 MB".
  std::uint64_t resident = n > (std::numeric_limits<std::uint64_t>::max() - 11534336) / 3
                               ? std::numeric_limits<std::uint64_t>::max()
                               : 3 * n + 11534336;
  return fmt::format(
      "字典 {} 超过本节点上限 {}(超出 {}),已拒绝加载,本 VNI 本次不启用压缩,隧道不受影响。"
      "上限由 node.toml 的 `[compress].dict_max_bytes` 决定(当前 = {},缺省 {}),"
      "在主控「组网 → 全局设置 → 压缩」改完重新下发即可;绝对硬上限 {} 写死在代码里,配置改不动它。"
      "⚠️ 调大之前先看内存:这份字典要常驻约 {}(字典 + CDict + DDict),而且**每个 VNI 一份**",
      dict_size_text(n), dict_size_text(limit), dict_size_text(n - limit), dict_size_text(limit),
      mb_text(kDictDefaultMaxBytes), mb_text(kDictHardMaxBytes), mb_text(resident));
}

std::string unusable_text(std::string_view what, std::string_view zstd_error) {
  return fmt::format(
      "字典无法用于{}(zstd 报「{}」——它对畸形字典也报这条,消息名不副实,别按字面理解),"
      "已拒绝加载:请检查主控下发的字典是否被截断或损坏;本 VNI 本次不启用压缩,隧道不受影响",
      what, zstd_error);
}

// Loads the bytes into throw-away contexts; the zstd error text on failure.
std::optional<std::string> trial_compress(std::span<const std::uint8_t> dict, int level) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  if (c == nullptr) return std::string("Allocation error : not enough memory");
  // Each step runs only if the previous one reported no error, so rc ends up holding the first
  // failure. The context is freed on every path before the error name is read.
  std::size_t rc = ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
  if (!ZSTD_isError(rc)) rc = ZSTD_CCtx_loadDictionary(c, dict.data(), dict.size());
  // zstd digests a loaded dictionary only when a frame starts: make one.
  std::uint8_t out[64];
  // Compresses an empty input into a 64-byte stack buffer; the output itself is discarded.
  if (!ZSTD_isError(rc)) rc = ZSTD_compress2(c, out, sizeof out, "", 0);
  ZSTD_freeCCtx(c);
  if (ZSTD_isError(rc)) return std::string(ZSTD_getErrorName(rc));
  return std::nullopt;
}

// The decompression-side check: only loading is attempted here, no frame is decoded.
std::optional<std::string> trial_decompress(std::span<const std::uint8_t> dict) {
  ZSTD_DCtx* d = ZSTD_createDCtx();
  if (d == nullptr) return std::string("Allocation error : not enough memory");
  std::size_t rc = ZSTD_DCtx_loadDictionary(d, dict.data(), dict.size());
  ZSTD_freeDCtx(d);
  if (ZSTD_isError(rc)) return std::string(ZSTD_getErrorName(rc));
  return std::nullopt;
}

// Builds the record around checked bytes: tag, short tag, prepared dictionaries.
std::expected<DictRecordPtr, std::string> build_record(std::uint32_t vni, std::uint32_t version,
                                                       std::vector<std::uint8_t> bytes, std::int32_t level) {
  auto rec = std::make_shared<DictRecord>();
  // The tag is taken from the caller's bytes before they are moved into the record on the lines
  // below; after the move the local vector would be empty.
  rec->tag = dict_tag(vni, version, bytes);
  // The first four tag bytes are copied without any byte swap, so compress_open can memcmp them
  // directly against the head of a received segment.
  std::memcpy(&rec->short_tag, rec->tag.data(), 4);
  rec->vni = vni;
  rec->dict_version = version;
  rec->level = level;
  rec->bytes = std::move(bytes);
  // Both dictionaries are made from the record's own vector, after the move, at the clamped level.
  // If either comes back null, the build returns the allocation-error text and the partly built
  // record is released.
  rec->cdict.reset(ZSTD_createCDict(rec->bytes.data(), rec->bytes.size(), level));
  rec->ddict.reset(ZSTD_createDDict(rec->bytes.data(), rec->bytes.size()));
  if (!rec->cdict || !rec->ddict) return std::unexpected(std::string("Allocation error : not enough memory"));
  return DictRecordPtr(std::move(rec));
}

CompressSetup setup_on(const Compress& cfg, DictRecordPtr rec) {
  CompressSetup s;
  s.mode = kCompressModeOn;
  s.tag = rec->tag;
  s.vni = rec->vni;
  s.dict_version = rec->dict_version;
  s.entropy_skip = cfg.entropy_skip;
  s.pad_bucket = cfg.pad_bucket;
  // The record pointer is moved only after its tag, vni and version were read above.
  s.record = std::move(rec);
  return s;
}

// Mode 255 carries only the reason text. The record stays null and the mode is not "on", so
// TurnCodec::get returns null and nothing is compressed.
CompressSetup setup_failed(std::string error) {
  CompressSetup s;
  s.mode = kCompressModeFailed;
  s.error = std::move(error);
  return s;
}

}  // namespace

void CDictFree::operator()(ZSTD_CDict_s* d) const { ZSTD_freeCDict(d); }
void DDictFree::operator()(ZSTD_DDict_s* d) const { ZSTD_freeDDict(d); }

std::string dict_ident_text(const DictIdent& ident) {
  std::string hex;
  // Only the first 8 of the 32 tag bytes are printed, as 16 lowercase hex digits.
  for (int i = 0; i < 8; ++i) hex += fmt::format("{:02x}", ident.tag[std::size_t(i)]);
  return fmt::format("VNI {} 字典 v{}({})", ident.vni, ident.dict_version, hex);
}

// The thresholds pick the unit: 1023 gives "1023 字节", 1536 gives "1.5 KB", and 1048576 and above
// go through mb_text.
std::string dict_size_text(std::uint64_t n) {
  if (n < 1024) return fmt::format("{} 字节", n);
  if (n < 1048576) return fmt::format("{:.1f} KB", double(n) / 1024.0);
  return mb_text(n);
}

std::int32_t compress_level_clamp(std::int32_t level) {
  return std::clamp(level, kCompressLevelMin, kCompressLevelMax);
}

// A blank text gives 0. A decimal with an optional leading '+' that fits in 32 bits gives its
// value, so "+7" gives 7. Anything else, such as "4294967296" or "v2", gives the 32-bit FNV-1a
// hash of the trimmed text, including any '+'.
std::uint32_t dict_version_from_text(std::string_view text) {
  const std::string_view t = trim_ascii(text);
  if (t.empty()) return 0;
  std::string_view digits = t.front() == '+' ? t.substr(1) : t;
  bool numeric =
      !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (numeric) {
    std::uint64_t v = 0;
    for (char c : digits) {
      v = v * 10 + std::uint64_t(c - '0');
      // Stops once the value passes 32 bits. Because v was at most 0xFFFFFFFF before this step, v
      // * 10 + 9 still fits in 64 bits, so a long digit string cannot wrap back into range.
      if (v > 0xFFFFFFFFull) break;
    }
    if (v <= 0xFFFFFFFFull) return std::uint32_t(v);
  }
  std::uint32_t h = 0x811c9dc5u;
  for (unsigned char c : t) h = (h ^ c) * 16777619u;
  return h;
}

// Zero means unset and yields the 8 MiB default with no warning. Values below 256 are raised to
// 256 and values above 64 MiB are cut to the hard cap, each with a warning. Anything in between
// passes unchanged.
std::pair<std::uint64_t, std::optional<std::string>> dict_max_bytes_clamp(std::uint64_t value) {
  if (value == 0) return {kDictDefaultMaxBytes, std::nullopt};
  if (value < kDictMinBytes) {
    return {kDictMinBytes, fmt::format("node.toml 的 `[compress].dict_max_bytes` 配了 {} 字节,低于字典下限 {} 字节,"
                                       "本次按下限处理;如果本意是不用字典,请改 `dict_enabled = false`",
                                       value, kDictMinBytes)};
  }
  if (value <= kDictHardMaxBytes) return {value, std::nullopt};
  return {kDictHardMaxBytes,
          fmt::format("node.toml 的 `[compress].dict_max_bytes` 配了 {},超过写死的硬上限 {},"
                      "本次按硬上限处理。字典要常驻内存参与匹配(约字典大小的 3 倍 + 11MB,每 VNI 一份),"
                      "上限不是越大越好 —— §12.7e 实测 4MB 就已经省 92.3%",
                      mb_text(value), mb_text(kDictHardMaxBytes))};
}

DictTag dict_tag(std::uint32_t vni, std::uint32_t dict_version, std::span<const std::uint8_t> bytes) {
  // Layout: the 18-byte label at offset 0, vni big-endian at 18, dict_version at 22, and the byte
  // length as a big-endian u64 at 26, 34 bytes in all. Because of this, identical content under
  // another VNI or version gives a different tag.
  std::uint8_t head[34];
  std::memcpy(head, kDictTagLabel.data(), kDictTagLabel.size());
  store_be32(head + 18, vni);
  store_be32(head + 22, dict_version);
  store_be64(head + 26, bytes.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  DictTag tag{};
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, head, sizeof head);
  // The plain record has no bytes, so only the header is hashed.
  if (!bytes.empty()) EVP_DigestUpdate(ctx, bytes.data(), bytes.size());
  EVP_DigestFinal_ex(ctx, tag.data(), nullptr);
  EVP_MD_CTX_free(ctx);
  return tag;
}

std::expected<DictRecordPtr, std::string> dict_load(std::uint32_t vni, std::uint32_t dict_version,
                                                    std::vector<std::uint8_t> bytes, std::uint64_t limit,
                                                    std::int32_t level) {
  // Clamping here as well gives direct callers the same bounds that compress_setup uses.
  limit = dict_max_bytes_clamp(limit).first;
  const std::uint64_t n = bytes.size();
  // Size checks come before the trials, so undersized or oversized input never reaches zstd.
  if (n < kDictMinBytes) {
    return std::unexpected(fmt::format(
        "字典只有 {} 字节,小于下限 {} 字节:这么小的字典覆盖不了一条完整协议头,启用它只会白白多一层协商失败面", n,
        kDictMinBytes));
  }
  if (n > limit) return std::unexpected(oversize_text(n, limit));
  level = compress_level_clamp(level);
  if (auto err = trial_compress(bytes, level)) return std::unexpected(unusable_text("压缩", *err));
  if (auto err = trial_decompress(bytes)) return std::unexpected(unusable_text("解压", *err));
  return build_record(vni, dict_version, std::move(bytes), level);
}

// Runs the same trials on an empty span, then builds a record with version 0 and no bytes;
// has_dictionary reports that record as false.
std::expected<DictRecordPtr, std::string> dict_plain(std::uint32_t vni, std::int32_t level) {
  level = compress_level_clamp(level);
  if (auto err = trial_compress({}, level)) return std::unexpected(fmt::format("无字典压缩上下文创建失败:{}", *err));
  if (auto err = trial_decompress({})) return std::unexpected(fmt::format("无字典解压上下文创建失败:{}", *err));
  return build_record(vni, 0, {}, level);
}

CompressSetup compress_setup_plain(const Compress& cfg, std::string_view reason) {
  qf::log::info(kCompLogTarget, fmt::format("{},本节点按**无字典纯 zstd**运行", reason),
                {{"operation", "compress_init"}});
  // The plain record is built with vni 0, as is the dictionary record in compress_setup.
  auto rec = dict_plain(0, compress_level_clamp(cfg.level));
  if (!rec) return setup_failed(std::move(rec.error()));
  return setup_on(cfg, std::move(*rec));
}

CompressSetup compress_setup(const Compress& cfg) {
  if (!cfg.enabled) return CompressSetup{};
  if (!cfg.dict_enabled) return compress_setup_plain(cfg, kReasonNoDict);
  const std::string path(trim_ascii(cfg.dict_file));
  // A missing path or an unreadable file falls back to plain zstd. A file that is read but
  // rejected (too large, too small or unusable) gives mode 255 and no compression at all.
  if (path.empty()) return compress_setup_plain(cfg, kReasonNoPath);
  auto [limit, warning] = dict_max_bytes_clamp(cfg.dict_max_bytes);
  // The size is looked at before anything is read, and the read never takes
  // more than limit + 1 bytes.
  auto file = platform::file_read_all(path, limit);
  if (!file) return compress_setup_plain(cfg, fmt::format("读不到压缩字典 {}:{}", path, std::strerror(file.error())));
  // The clamp warning is logged only after a file was actually read.
  if (warning) qf::log::warn(kCompLogTarget, *warning, {{"operation", "compress_init"}});
  const std::uint32_t version = dict_version_from_text(cfg.dict_version);
  if (file->oversize != 0) return setup_failed(oversize_text(file->oversize, limit));
  auto rec = dict_load(0, version, std::move(file->bytes), limit, compress_level_clamp(cfg.level));
  if (!rec) return setup_failed(std::move(rec.error()));
  return setup_on(cfg, std::move(*rec));
}

std::string compress_setup_text(const CompressSetup& setup) {
  if (setup.mode == kCompressModeOff) return "未启用";
  if (setup.mode == kCompressModeFailed) return fmt::format("加载失败:{}", setup.error);
  // A plain record has empty bytes, so it skips this branch and gets the last text.
  if (setup.has_dictionary()) return fmt::format("已加载({})", setup.record->text());
  return "纯 zstd(无字典,约省一半;上传字典可到 90%+)";
}

}  // namespace qf::mesh0
