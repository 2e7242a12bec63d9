/*
 * Tests the byte codecs. Hex encodes in lowercase and decodes either case. Base64 decoding is
 * strict and uses only the standard alphabet. UTF-8 checking names the first bad sequence, and the
 * shared text helpers provide a lossy UTF-8 conversion and a Unicode trim. Decoding errors are
 * compared as exact strings.
 */
#include "client/core/codec.hpp"
#include "mesh0/base/text.hpp"

#include <gtest/gtest.h>

namespace qf::client {
namespace {

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Hex, EncodesLowercaseAndDecodesEitherCase) {
  EXPECT_EQ(hex_encode(Bytes{0x00, 0xAB, 0x0F}), "00ab0f");
  EXPECT_EQ(hex_decode("00AbcD").value(), (Bytes{0x00, 0xAB, 0xCD}));
  EXPECT_EQ(hex_decode("").value(), Bytes{});
}

// An odd length is reported before any character is checked ("abc", "00 11"). Otherwise the first
// non-hex character is named with its position, and a newline is shown escaped.
TEST(Hex, DescribesFaults) {
  struct Case {
    std::string_view in, error;
  } cases[] = {
      {"abc", "Odd number of digits"},
      {"zz", "Invalid character 'z' at position 0"},
      {"0g", "Invalid character 'g' at position 1"},
      {"00 1", "Invalid character ' ' at position 2"},
      {"00 11", "Odd number of digits"},
      {"00 x", "Invalid character ' ' at position 2"},
      {"0\n", "Invalid character '\\n' at position 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_decode(c.in).error(), c.error) << c.in;
}

// Input lengths 0 to 6 cover every remainder modulo 3, so each padding form is round-tripped.
TEST(Base64, RoundTripsEveryTailLength) {
  for (std::string_view s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    std::string text = base64_encode(bytes_of(s));
    EXPECT_EQ(base64_decode(text).value(), bytes_of(s)) << text;
  }
  EXPECT_EQ(base64_encode(bytes_of("fo")), "Zm8=");
  EXPECT_EQ(base64_encode(Bytes{0xFB, 0xFF}), "+/8=");
}

// Input length must be a multiple of 4, padding may appear only at the end, and the spare bits of
// the last symbol must be zero; "Zh==" fails on that last rule. Bad symbols are reported by byte
// value and offset.
TEST(Base64, StrictDecodingTable) {
  struct Case {
    std::string_view in, error;
  } cases[] = {
      {"Zm8", "Invalid padding"},  // padding left out
      {"Zg", "Invalid padding"},
      {"Zg=", "Invalid padding"},  // half the padding
      {"Z", "Invalid input length: 1"},
      {"Zm9vY", "Invalid input length: 5"},
      {"Zm9v=", "Invalid symbol 61, offset 4."},
      {"Zh==", "Invalid last symbol 104, offset 1."},  // unused bits not zero
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm-v", "Invalid symbol 45, offset 2."},  // URL-safe alphabet refused
      {"Zm_v", "Invalid symbol 95, offset 2."},
      {"Zm9v\n", "Invalid symbol 10, offset 4."},  // trailing line feed
      {" Zm9v", "Invalid symbol 32, offset 0."},
      {"Zm9vZm9v Zm8=", "Invalid symbol 32, offset 8."},
      {"Z===", "Invalid symbol 61, offset 1."},
      {"====", "Invalid symbol 61, offset 0."},
      {"Zg=A", "Invalid symbol 61, offset 2."},
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},  // padding in the middle
      {"Zm8==", "Invalid symbol 61, offset 3."},
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error(), c.error) << c.in;
  }
}

// An error gives the length of the bad sequence and its start index. A sequence cut off at the end
// is reported as incomplete, and an encoded surrogate is refused at its first byte. The lossy form
// replaces invalid bytes with U+FFFD.
TEST(Utf8, FindsTheFirstBadSequence) {
  EXPECT_EQ(utf8_fault("组网 ok"), "");
  EXPECT_EQ(utf8_fault("ab\xff"), "invalid utf-8 sequence of 1 bytes from index 2");
  EXPECT_EQ(utf8_fault("a\xe7\xbb"), "incomplete utf-8 byte sequence from index 1");
  EXPECT_EQ(utf8_fault("\xe7\xbbx"), "invalid utf-8 sequence of 2 bytes from index 0");
  EXPECT_EQ(utf8_fault("\xed\xa0\x80"), "invalid utf-8 sequence of 1 bytes from index 0");  // surrogate
  EXPECT_EQ(mesh0::utf8_lossy("a\xffz"), "a\xEF\xBF\xBDz");
}

// trim removes Unicode whitespace such as U+3000 and the no-break space, but leaves other
// non-ASCII text alone.
TEST(UnicodeTrim, RemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(mesh0::trim(" \t\u3000https://x\u00a0\n"), "https://x");
  EXPECT_EQ(mesh0::trim("组网"), "组网");
  EXPECT_EQ(mesh0::trim("   "), "");
}

}  // namespace
}  // namespace qf::client
