// Console output becomes text: UTF-8 as it is, else the OEM code page.

#include "client/tunnel/console_output.hpp"
#include "tests/support/netns.hpp"

#include <gtest/gtest.h>

namespace qf::client {
namespace {

TEST(ConsoleOutput, OemBytesDecodeLikeGbk) {
  auto want = qf::test::sh_out(
      "python3 -c 'import sys; sys.stdout.buffer.write(bytes.fromhex(\"c4e3\").decode(\"gbk\").encode())'");
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(decode_console_output("\xC4\xE3"), want);
}

TEST(ConsoleOutput, Table) {
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""},
      {"plain ascii\r\n", "plain ascii\r\n"},
      {"\xE4\xBD\xA0\xE5\xA5\xBD", "\xE4\xBD\xA0\xE5\xA5\xBD"},  // UTF-8 stays as it is
      {"\xC4\xE3\xBA\xC3", "\xE4\xBD\xA0\xE5\xA5\xBD"},          // GBK for the same two characters
      {"ok \xC4\xE3 \xFF", "ok \xE4\xBD\xA0 \xEF\xBF\xBD"},      // a byte the page lacks is U+FFFD
      {"cut \xC4", "cut \xEF\xBF\xBD"},                          // a cut-off double byte too
  };
  for (const auto& c : cases) EXPECT_EQ(decode_console_output(c.bytes), c.text) << c.bytes;
}

TEST(ConsoleOutput, SplitsAtUnicodeWhiteSpace) {
  auto parts = split_white(
      " a\t\tb\xE3\x80\x80"
      "c\r\n d ");  // U+3000 ideographic space
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0], "a");
  EXPECT_EQ(parts[1], "b");
  EXPECT_EQ(parts[2], "c");
  EXPECT_EQ(parts[3], "d");
  EXPECT_TRUE(split_white(" \r\n").empty());
}

}  // namespace
}  // namespace qf::client
