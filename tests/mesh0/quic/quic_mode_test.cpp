/*
 * Checks the quic mode parser and the three text forms of a mode. Parsing trims surrounding
 * whitespace, including Unicode spaces, and is case-sensitive. An empty string or "off" parses to
 * no mode, which is a success, not an error. "auto" and any other text give an error message.
 */
#include "mesh0/quic/quic_mode.hpp"

#include <gtest/gtest.h>

namespace qf::mesh0 {
namespace {

// A nullopt mode means QUIC is off, and the text is still expected to parse successfully.
struct ModeCase {
  std::string text;
  std::optional<QuicMode> mode;
};

TEST(QuicModeParse, AcceptedTexts) {
  const ModeCase cases[] = {
      {"", std::nullopt},
      {"off", std::nullopt},
      {"  off\t", std::nullopt},
      {" fast ", QuicMode::Fast},
      {"reliable", QuicMode::Reliable},
      {"\u3000fast\u00a0", QuicMode::Fast},
  };
  // Each case must parse; the input is streamed into the failure message so the failing text is
  // shown.
  for (const auto& c : cases) {
    auto r = quic_mode_parse(c.text);
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(*r, c.mode) << c.text;
  }
}

TEST(QuicModeParse, AutoIsNextVersion) {
  auto r = quic_mode_parse("auto");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "quic=\"auto\"(按 leg 丢包率自动选)是下一版功能,本版请明确选 \"fast\" 或 \"reliable\" / quic=\"auto\" is "
            "a next-version feature; please choose \"fast\" or \"reliable\" explicitly");
}

TEST(QuicModeParse, UnknownShowsDebugFormTwice) {
  // Matching is case-sensitive, so " Fast " is rejected. The message shows the trimmed text in
  // both language halves.
  auto r = quic_mode_parse(" Fast ");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "无法识别的 quic 模式 \"Fast\",可选 \"\"(关)/\"fast\"/\"reliable\" / unrecognized quic mode \"Fast\"; "
            "valid: \"\"(off)/\"fast\"/\"reliable\"");
  auto q = quic_mode_parse("a\"b\\c\n");
  ASSERT_FALSE(q.has_value());
  EXPECT_NE(q.error().find("\"a\\\"b\\\\c\""), std::string::npos) << q.error();  // trailing newline trimmed
  auto ctl = quic_mode_parse("x\x01y");
  ASSERT_FALSE(ctl.has_value());
  EXPECT_NE(ctl.error().find("\"x\\u{1}y\""), std::string::npos) << ctl.error();
}

TEST(QuicModeText, StatusLogAndWire) {
  EXPECT_EQ(quic_mode_status_text(QuicMode::Fast), "fast");
  EXPECT_EQ(quic_mode_status_text(QuicMode::Reliable), "reliable");
  EXPECT_EQ(quic_mode_log_text(QuicMode::Fast), "Fast");
  EXPECT_EQ(quic_mode_log_text(QuicMode::Reliable), "Reliable");
  // Each mode has its own wire byte: 1 for Fast and 2 for Reliable.
  EXPECT_EQ(quic_mode_wire_byte(QuicMode::Fast), 1);
  EXPECT_EQ(quic_mode_wire_byte(QuicMode::Reliable), 2);
}

}  // namespace
}  // namespace qf::mesh0
