/*
 * Checks the logging front end through a capture sink: each event that passes the process-wide
 * filter becomes one formatted line handed to the registered sinks. The fixture adds the sink in
 * SetUp and removes it in TearDown. TearDown also restores "info" so that one test's filter cannot
 * leak into the next. The tests pin the line layout (UTC timestamp, padded level, target, message,
 * key=value fields) and how texts, numbers and booleans are written. They also cover the escaping
 * of control characters, the parsing of filter specs, and that filtered events produce no line.
 */
#include "mesh0/log.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

namespace qf::log {
namespace {

struct Captured {
  std::vector<std::string> lines;
};

// ctx is the Captured object given to add_sink, and remove_sink is called with the same function
// and pointer pair.
void capture(Level, std::string_view line, void* ctx) { static_cast<Captured*>(ctx)->lines.emplace_back(line); }

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { add_sink(capture, &cap_); }
  void TearDown() override {
    remove_sink(capture, &cap_);
    set_filter("info");
  }
  Captured cap_;
};

TEST_F(LogTest, LineHasTimeLevelTargetMessageAndFields) {
  set_filter("info");
  info("qf_mesh0::mesh0::engine", "握手完成", {{"peer", 7}, {"operation", "mesh0_bind"}, {"result", "ok"}});
  ASSERT_EQ(cap_.lines.size(), 1u);
  const std::string& l = cap_.lines[0];
  EXPECT_NE(l.find("  INFO qf_mesh0::mesh0::engine: 握手完成 peer=7 operation=\"mesh0_bind\" result=\"ok\""),
            std::string::npos)
      << l;
  EXPECT_EQ(l.find('\x1b'), std::string::npos) << "no colour codes";
  EXPECT_EQ(l.find('\n'), std::string::npos);
  // 2026-12-13T18:55:02.123456Z: UTC with six digits of microseconds.
  ASSERT_GE(l.size(), 27u);
  // The timestamp is 27 characters: 19 for date and time, a dot, six microsecond digits and a Z.
  // The level therefore starts at index 27.
  const std::string shape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd') EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(l[i]))) << l;
    else EXPECT_EQ(l[i], shape[i]) << l;
  }
  // The level is right-aligned in five columns after one separating space, so INFO gets two spaces
  // in front.
  EXPECT_EQ(l.substr(27, 7), "  INFO ");
}

TEST_F(LogTest, FieldValuesWithSpacesAreQuoted) {
  set_filter("info");
  warn("t", "m", {{"error", "a b \"c\""}, {"empty", ""}});
  ASSERT_EQ(cap_.lines.size(), 1u);
  // Every text value is quoted, even an empty one, and inner double quotes are backslash-escaped.
  EXPECT_NE(cap_.lines[0].find(R"(error="a b \"c\"" empty="")"), std::string::npos) << cap_.lines[0];
}

TEST_F(LogTest, TextsQuotedAndEscapedNumbersAndBooleansPlain) {
  set_filter("info");
  error("qfc_desktop", "m",
        {{"path", "C:\\x"},
         {"line", "a\nb\r\tc\x01"},
         {"n", -3},
         {"big", std::uint64_t{1} << 40},
         {"ok", true},
         {"ratio", 0.5}});
  ASSERT_EQ(cap_.lines.size(), 1u);
  const std::string& l = cap_.lines[0];
  EXPECT_NE(
      l.find(R"(ERROR qfc_desktop: m path="C:\\x" line="a\nb\r\tc\u{1}" n=-3 big=1099511627776 ok=true ratio=0.5)"),
      std::string::npos)
      << l;
  EXPECT_EQ(l.find('\n'), std::string::npos);
}

// Outside text in a message or a field cannot start a line of its own or
// hide what it says: line feeds, carriage returns, the rest of C0, DEL and
// C1 are written escaped.
TEST_F(LogTest, ControlCharactersAreEscapedInMessagesAndFields) {
  set_filter("info");
  const std::string forged = "\n2026-12-15T06:00:00.000000Z  INFO qf_client::maps: 映射已更新";
  struct Case {
    std::string text;
    std::string message;  // as the message shows it
    std::string field;    // as a quoted field shows it
  } cases[] = {
      {"addr" + forged, "addr\\n2026-12-15T06:00:00.000000Z  INFO qf_client::maps: 映射已更新",
       "\"addr\\n2026-12-15T06:00:00.000000Z  INFO qf_client::maps: 映射已更新\""},
      {"a\rb\tc", "a\\rb\\tc", "\"a\\rb\\tc\""},
      {"esc\x1b[2Kdel\x7f", "esc\\u{1b}[2Kdel\\u{7f}", "\"esc\\u{1b}[2Kdel\\u{7f}\""},
      {"nel\u0085csi\u009b", "nel\\u{85}csi\\u{9b}", "\"nel\\u{85}csi\\u{9b}\""},
      {"kept \\ \" 中文 \u00a0", "kept \\ \" 中文 \u00a0", "\"kept \\\\ \\\" 中文 \u00a0\""},
  };
  for (const auto& c : cases) {
    cap_.lines.clear();
    warn("qf_client::maps", c.text, {{"mesh_addr", c.text}});
    ASSERT_EQ(cap_.lines.size(), 1u);
    const std::string& l = cap_.lines[0];
    // The message is unquoted, so in the last case backslash and quote stay as they are, while the
    // quoted field escapes both. NBSP and CJK text pass unchanged in both.
    EXPECT_NE(l.find("qf_client::maps: " + c.message + " mesh_addr=" + c.field), std::string::npos) << l;
    // No raw C0 byte or DEL may remain. The C1 characters U+0085 and U+009B are then checked
    // through their UTF-8 forms.
    for (unsigned char ch : l) EXPECT_FALSE(ch < 0x20 || ch == 0x7f) << l;
    EXPECT_EQ(l.find("\u0085"), std::string::npos) << l;
    EXPECT_EQ(l.find("\u009b"), std::string::npos) << l;
  }
}

struct FilterCase {
  const char* spec;
  Level level;
  const char* target;
  bool passes;
};

// A spec is a default level plus target=level directives. A directive covers its target and the
// targets beneath it, so qf_mesh0=error hides a Warn from qf_mesh0::mesh0::engine, while other
// targets keep the default. An unparseable spec acts as info, and level names ignore case.
TEST_F(LogTest, FilterTable) {
  const FilterCase cases[] = {
      {"info", Level::Info, "qf_client::tunnel", true},
      {"info", Level::Debug, "qf_client::tunnel", false},
      {"warn", Level::Info, "x", false},
      {"warn", Level::Error, "x", true},
      {"trace", Level::Trace, "x", true},
      {"info,qf_mesh0::mesh0::quic=trace", Level::Trace, "qf_mesh0::mesh0::quic", true},
      {"info,qf_mesh0::mesh0::quic=trace", Level::Trace, "qf_mesh0::mesh0::engine", false},
      {"debug,qf_mesh0=error", Level::Warn, "qf_mesh0::mesh0::engine", false},
      {"debug,qf_mesh0=error", Level::Debug, "qf_client", true},
      {"nonsense", Level::Info, "x", true},
      {"nonsense", Level::Debug, "x", false},
      {"DEBUG", Level::Debug, "x", true},
  };
  for (const auto& c : cases) {
    set_filter(c.spec);
    EXPECT_EQ(enabled(c.level, c.target), c.passes) << c.spec << " " << level_name(c.level) << " " << c.target;
  }
}

TEST_F(LogTest, FilteredEventsReachNoSink) {
  set_filter("error");
  info("t", "hidden");
  debug("t", "hidden");
  error("t", "shown");
  // Only the error event produces a line; the info and debug events below the filter reach no sink
  // at all.
  ASSERT_EQ(cap_.lines.size(), 1u);
  EXPECT_NE(cap_.lines[0].find("ERROR t: shown"), std::string::npos);
}

}  // namespace
}  // namespace qf::log
