/*
 * Tests how a compression dictionary gets from configuration to a usable record. This covers the
 * dict_max_bytes clamp, the dict_version text parse, size formatting, dict_load's floor, limit and
 * zstd checks, the level clamp, and the dictionary tag. compress_setup ties these together: it
 * reads the configured file and settles on Off, On (with or without a dictionary), or Failed.
 * compress_setup_text renders that result, and the fixture captures the log lines it writes.
 */
#include "mesh0/codec/comp_dict.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/format.h>

#include "comp_test_util.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/hex.hpp"

namespace qf::mesh0 {
namespace {

using testing::Bytes;

using qf::test::hex;

// 0 selects the 8388608-byte default without a warning. Values below the 256-byte floor or above
// the 67108864-byte ceiling are moved to that bound with a warning, and the bounds themselves pass
// silently.
TEST(DictMaxBytesClamp, Table) {
  struct Case {
    std::uint64_t value, limit;
    bool warns;
  } cases[] = {
      {0, 8388608, false},       {1, 256, true}, {255, 256, true}, {256, 256, false}, {67108864, 67108864, false},
      {67108865, 67108864, true}};
  for (const auto& c : cases) {
    auto [limit, warning] = dict_max_bytes_clamp(c.value);
    EXPECT_EQ(limit, c.limit) << c.value;
    EXPECT_EQ(warning.has_value(), c.warns) << c.value;
  }
  EXPECT_EQ(*dict_max_bytes_clamp(255).second,
            "node.toml 的 `[compress].dict_max_bytes` 配了 255 字节,低于字典下限 256 字节,本次按下限处理;"
            "如果本意是不用字典,请改 `dict_enabled = false`");
  EXPECT_EQ(*dict_max_bytes_clamp(67108865).second,
            "node.toml 的 `[compress].dict_max_bytes` 配了 64.00 MB,超过写死的硬上限 64.00 MB,本次按硬上限处理。"
            "字典要常驻内存参与匹配(约字典大小的 3 倍 + 11MB,每 VNI 一份),上限不是越大越好 —— §12.7e 实测 4MB "
            "就已经省 92.3%");
}

// Blank text gives 0. A trimmed decimal that fits 32 bits, with an optional '+' and any number of
// leading zeros, is taken as the number, so 20 digits ending in 42 still give 42. Anything else,
// including 4294967296, a minus sign or a lone '+', becomes the fnv hash of the trimmed text.
TEST(DictVersion, FromText) {
  auto fnv = [](std::string_view s) {
    std::uint32_t h = 0x811c9dc5u;
    for (unsigned char c : s) h = (h ^ c) * 16777619u;
    return h;
  };
  struct Case {
    std::string text;
    std::uint32_t want;
  } cases[] = {{"", 0},
               {"   ", 0},
               {"7", 7},
               {"+7", 7},
               {"007", 7},
               {"  7 ", 7},
               {"+42", 42},
               {"4294967295", 4294967295u},
               {"4294967296", fnv("4294967296")},
               {"v7", fnv("v7")},
               {"-7", fnv("-7")},
               {"+", fnv("+")},
               {" v7 ", fnv("v7")},
               {"00000000000000000042", 42}};
  for (const auto& c : cases) EXPECT_EQ(dict_version_from_text(c.text), c.want) << "'" << c.text << "'";
}

// KB values carry one decimal and MB values two. 2000 / 1024 = 1.95 prints as 2.0 KB, 5242880 = 5
// × 1048576 prints as 5.00 MB, and 1000 stays in bytes.
TEST(DictSizeText, Units) {
  EXPECT_EQ(dict_size_text(1000), "1000 字节");
  EXPECT_EQ(dict_size_text(2000), "2.0 KB");
  EXPECT_EQ(dict_size_text(5242880), "5.00 MB");
}

// Both the 256-byte floor and the limit passed as the fourth argument are inclusive.
TEST(DictLoad, SizeLimits) {
  EXPECT_FALSE(dict_load(0, 1, Bytes(255, 'a'), 1000, 9));
  EXPECT_EQ(dict_load(0, 1, Bytes(255, 'a'), 1000, 9).error(),
            "字典只有 255 字节,小于下限 256 字节:这么小的字典覆盖不了一条完整协议头,启用它只会白白多一层协商失败面");
  EXPECT_TRUE(dict_load(0, 1, Bytes(256, 'a'), 1000, 9));
  EXPECT_TRUE(dict_load(0, 1, Bytes(1000, 'a'), 1000, 9));
  EXPECT_FALSE(dict_load(0, 1, Bytes(1001, 'a'), 1000, 9));
}

TEST(DictLoad, OversizeMessages) {
  auto msg = [](const char* a, const char* b, const char* c, const char* d, const char* e) {
    return fmt::format(
        "字典 {} 超过本节点上限 {}(超出 {}),已拒绝加载,本 VNI 本次不启用压缩,隧道不受影响。上限由 node.toml 的 "
        "`[compress].dict_max_bytes` 决定(当前 = {},缺省 8.00 MB),在主控「组网 → 全局设置 → 压缩」改完重新下发即可;"
        "绝对硬上限 64.00 MB 写死在代码里,配置改不动它。⚠️ 调大之前先看内存:这份字典要常驻约 {}"
        "(字典 + CDict + DDict),而且**每个 VNI 一份**",
        a, b, c, d, e);
  };
  // The memory estimate is three times the dictionary size plus 11 MB. 3 × 2000 bytes adds under
  // 0.01 MB and rounds to 11.01 MB, while 3 × 5 MB + 11 MB gives 26.00 MB. The excess is the size
  // minus the limit: 5 MB − 4 MB = 1.00 MB.
  EXPECT_EQ(dict_load(0, 1, Bytes(2000, 'a'), 1000, 9).error(),
            msg("2.0 KB", "1000 字节", "1000 字节", "1000 字节", "11.01 MB"));
  EXPECT_EQ(dict_load(0, 1, Bytes(5242880, 'a'), 4194304, 9).error(),
            msg("5.00 MB", "4.00 MB", "1.00 MB", "4.00 MB", "26.00 MB"));
}

TEST(DictLoad, MalformedZstdDictionaryIsRefused) {
  // Starts with the zstd dictionary magic but carries no valid tables.
  Bytes bad(512, 0x11);
  bad[0] = 0x37, bad[1] = 0xA4, bad[2] = 0x30, bad[3] = 0xEC;
  // The bad dictionary is caught at load time, and the error quotes zstd's own message.
  auto r = dict_load(0, 1, bad, 0, 9);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("字典无法用于压缩(zstd 报「")) << r.error();
}

TEST(DictLoad, LevelClamp) {
  EXPECT_EQ(compress_level_clamp(0), 1);
  EXPECT_EQ(compress_level_clamp(-5), 1);
  EXPECT_EQ(compress_level_clamp(20), 19);
  EXPECT_EQ(compress_level_clamp(9), 9);
  // dict_load clamps the level as well, so 99 is stored as 19.
  EXPECT_EQ((*dict_load(0, 1, Bytes(300, 'a'), 0, 99))->level, 19);
}

TEST(DictTag, MatchesIndependentSha256) {
  Bytes dict = testing::text_packet(300);
  testing::TempDir dir;
  auto p = dir.write("d", dict);
  // Python's hashlib recomputes the tag independently. It hashes with SHA-256 a fixed domain text,
  // then VNI and version as big-endian 32-bit values, the length as a big-endian 64-bit value, and
  // finally the dictionary bytes.
  std::string py = fmt::format(
      "python3 -c \"import hashlib,struct;d=open('{}','rb').read();"
      "print(hashlib.sha256(b'qf-mesh/L1-dict/v1'+struct.pack('>IIQ',0,7,len(d))+d).hexdigest())\"",
      p.string());
  std::string want = qf::test::sh_out(py);
  while (!want.empty() && want.back() == '\n') want.pop_back();
  EXPECT_EQ(hex(dict_tag(0, 7, dict)), want);
  auto rec = *dict_load(0, 7, dict, 0, 9);
  EXPECT_EQ(hex(rec->tag), want);
  EXPECT_EQ(rec->text(), fmt::format("VNI 0 字典 v7({})", want.substr(0, 16)));
}

TEST(DictTag, VersionMattersPlainRecordsAgree) {
  Bytes dict(400, 'x');
  EXPECT_NE(dict_tag(0, 1, dict), dict_tag(0, 2, dict));
  // Plain records share one tag whatever their level, equal to the tag of version 0 over an empty
  // dictionary, so plain nodes agree even when their levels differ.
  EXPECT_EQ((*dict_plain(0, 3))->tag, (*dict_plain(0, 19))->tag);
  EXPECT_EQ((*dict_plain(0, 9))->tag, dict_tag(0, 0, {}));
}

class CompressSetupTest : public ::testing::Test {
 protected:
  Compress cfg() {
    Compress c;
    c.enabled = true;
    c.dict_enabled = true;
    return c;
  }
  testing::TempDir dir_;
  testing::LogCapture log_;
};

TEST_F(CompressSetupTest, DisabledIsOffSilently) {
  Compress c = cfg();
  c.enabled = false;
  c.dict_file = "/nonexistent/dict";
  // With compression off, the missing dictionary file is never opened and nothing is logged.
  auto s = compress_setup(c);
  EXPECT_EQ(s.mode, kCompressModeOff);
  EXPECT_TRUE(log_.lines.empty());
  EXPECT_EQ(compress_setup_text(s), "未启用");
}

TEST_F(CompressSetupTest, PlainRoads) {
  Compress c = cfg();
  c.dict_enabled = false;
  auto s = compress_setup(c);
  EXPECT_EQ(s.mode, kCompressModeOn);
  EXPECT_FALSE(s.has_dictionary());
  EXPECT_EQ(s.record->level, 9);
  EXPECT_TRUE(log_.has("压缩已开、字典未启用,本节点按**无字典纯 zstd**运行"));
  EXPECT_TRUE(log_.has("operation=compress_init"));
  EXPECT_EQ(compress_setup_text(s), "纯 zstd(无字典,约省一半;上传字典可到 90%+)");

  c = cfg();
  c.dict_file = "   ";
  EXPECT_EQ(compress_setup(c).mode, kCompressModeOn);
  EXPECT_TRUE(log_.has("(`[compress].dict_file` 为空)"));

  // A path that cannot be read, after its blanks are trimmed, falls back to plain zstd with the OS
  // error in the log. A size fault, by contrast, fails the setup.
  c.dict_file = " /nonexistent/qf-dict ";
  s = compress_setup(c);
  EXPECT_EQ(s.mode, kCompressModeOn);
  EXPECT_TRUE(log_.has("读不到压缩字典 /nonexistent/qf-dict:No such file or directory,本节点按"));
}

TEST_F(CompressSetupTest, DictionaryLoaded) {
  Compress c = cfg();
  c.dict_file = dir_.write("dict.bin", testing::text_packet(4096)).string();
  c.dict_version = "12";
  c.level = 30;
  // Level 30 is clamped to 19, the version text 12 parses to 12, and the padding bucket is 64.
  auto s = compress_setup(c);
  ASSERT_EQ(s.mode, kCompressModeOn) << s.error;
  EXPECT_TRUE(s.has_dictionary());
  EXPECT_EQ(s.dict_version, 12u);
  EXPECT_EQ(s.record->level, 19);
  EXPECT_EQ(s.tag, s.record->tag);
  EXPECT_EQ(s.pad_bucket, 64);
  EXPECT_EQ(compress_setup_text(s), fmt::format("已加载({})", s.record->text()));
}

TEST_F(CompressSetupTest, OversizeFileIsRefusedWithoutReadingIt) {
  // A sparse 4 GiB file: reading it whole would take the machine's memory.
  auto p = dir_.path / "huge.bin";
  ASSERT_EQ(qf::test::sh("truncate -s 4G " + p.string()), 0);
  Compress c = cfg();
  c.dict_file = p.string();
  c.dict_max_bytes = 1000;
  auto s = compress_setup(c);
  EXPECT_EQ(s.mode, kCompressModeFailed);
  // The accepted prefixes cover both units the size text may choose for 4 GiB.
  EXPECT_TRUE(s.error.starts_with("字典 4.00 GB") || s.error.starts_with("字典 4096.00 MB")) << s.error;
  EXPECT_EQ(compress_setup_text(s).substr(0, 13), "加载失败:");
}

TEST_F(CompressSetupTest, EndlessDeviceIsBoundedToTheLimit) {
  Compress c = cfg();
  c.dict_file = "/dev/zero";
  c.dict_max_bytes = 4096;
  // /dev/zero never ends, yet the setup returns. Its refusal reports a size that prints as 4.0 KB,
  // the same as the limit, so reading stopped near it.
  auto s = compress_setup(c);
  EXPECT_EQ(s.mode, kCompressModeFailed);
  EXPECT_TRUE(s.error.starts_with("字典 4.0 KB 超过本节点上限 4.0 KB")) << s.error;
}

TEST_F(CompressSetupTest, TooSmallDictionaryFails) {
  Compress c = cfg();
  c.dict_file = dir_.write("small.bin", Bytes(100, 'a')).string();
  auto s = compress_setup(c);
  EXPECT_EQ(s.mode, kCompressModeFailed);
  EXPECT_TRUE(s.error.starts_with("字典只有 100 字节"));
}

}  // namespace
}  // namespace qf::mesh0
