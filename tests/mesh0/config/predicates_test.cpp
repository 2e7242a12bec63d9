// The text predicates and helpers behind the rules and the messages.

#include "mesh0/config/cidr.hpp"
#include "mesh0/config/field_reader.hpp"
#include "mesh0/config/predicates.hpp"
#include "mesh0/base/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace qf::mesh0 {
namespace {

// Each case pairs a text with the result endpoint_valid must give. The empty text is accepted. An
// IPv4 host needs a port from 1 to 65535, written in plain digits with no sign. Octets with a
// leading zero and surrounding spaces are refused. An IPv6 host must be bracketed, and a zone
// suffix after '%' must be digits. A dotted IPv4 tail counts as two groups, so six groups plus a
// tail fit but seven do not.
TEST(Endpoint, AcceptsSocketAddressesOnly) {
  using namespace std::string_view_literals;
  // The text is a string_view so that the sv literals below keep their embedded NUL bytes in the
  // length; a plain C string would end at the first NUL and hide the rest of the case.
  struct Case {
    std::string_view text;
    bool ok;
  } cases[] = {
      {"", true},
      {"203.0.113.5:51820", true},
      {"203.0.113.5:1", true},
      {"203.0.113.5:65535", true},
      {"203.0.113.5:0", false},
      {"203.0.113.5:65536", false},
      {"203.0.113.5", false},
      {"203.0.113.5:", false},
      {"203.0.113.5:+80", false},
      {"203.0.113.05:80", false},
      {" 203.0.113.5:80", false},
      {"203.0.113.5:80 ", false},
      {"gw.example.com:80", false},
      {"[2001:db8::1]:51820", true},
      {"[::]:1", true},
      {"[::1]:443", true},
      {"[1:2:3:4:5:6:7:8]:9", true},
      {"[1:2:3:4:5:6:7::]:9", true},
      {"[::2:3:4:5:6:7:8]:9", true},
      {"[::ffff:192.0.2.1]:80", true},
      {"[64:ff9b::192.0.2.1]:80", true},
      {"[fe80::1%3]:51820", true},
      {"[fe80::1%eth0]:51820", false},
      {"[fe80::1%]:51820", false},
      {"[1:2:3:4:5:6:7:8:9]:9", false},
      {"[1:2:3:4:5:6:7]:9", false},
      {"[1::2::3]:9", false},
      {"[12345::1]:9", false},
      {"[::g]:9", false},
      {"[2001:db8::1]", false},
      {"[2001:db8::1]:0", false},
      {"2001:db8::1:80", false},
      {"[203.0.113.5]:80", false},
      {"[1:2:3:4:5:6:1.2.3.4]:80", true},
      {"[1:2:3:4:5:6:7:1.2.3.4]:80", false},
      {"[1.2.3.4::5]:80", false},
      {"[1.2.3.4::]:80", false},
      {"[::1.2.3.4]:80", true},
      {"[1::1.2.3.4]:80", true},
      {"[::ffff:1.2.3]:80", false},
      // the whole text must parse: nothing may hide behind a NUL
      {"[2001:db8::1\0:zz]:51820"sv, false},
      {"[2001:db8::1\0]:51820"sv, false},
      {"[fe80::1%3\0]:51820"sv, false},
      {"203.0.113.5\0:80"sv, false},
      {"203.0.113.5:80\0"sv, false},
  };
  // Streaming the text into the failure message shows which case broke, since the whole table runs
  // as one test.
  for (const auto& c : cases) EXPECT_EQ(endpoint_valid(c.text), c.ok) << c.text;
}

// The expectations pin an ASCII-only rule: "éth" is refused even though é is a letter, because its
// first byte is not an ASCII letter.
TEST(Ifname, LettersFirstThenSafeCharacters) {
  EXPECT_TRUE(ifname_valid("a"));
  EXPECT_TRUE(ifname_valid("Z.b_c-9"));
  // 15 bytes is the longest accepted name; 16 is the first refused.
  EXPECT_TRUE(ifname_valid(std::string(15, 'x')));
  EXPECT_FALSE(ifname_valid(std::string(16, 'x')));
  EXPECT_FALSE(ifname_valid(""));
  EXPECT_FALSE(ifname_valid("_a"));
  EXPECT_FALSE(ifname_valid("a b"));
  EXPECT_FALSE(ifname_valid("a/b"));
  EXPECT_FALSE(ifname_valid("éth"));
}

TEST(KeyFormat, Exactly44Base64CharactersEndingInEquals) {
  EXPECT_TRUE(key_format_valid("mKQ7y2P9xR1cW0aZt4HnS8uVbE3fJ6dLg5iO2kQpYs0="));
  EXPECT_TRUE(key_format_valid(std::string(43, '/') + "="));
  EXPECT_TRUE(key_format_valid(std::string(42, 'A') + "=="));  // "=" may stand anywhere
  EXPECT_FALSE(key_format_valid(std::string(43, 'A') + "A"));
  EXPECT_FALSE(key_format_valid(std::string(44, 'A') + "="));
  EXPECT_FALSE(key_format_valid(std::string(42, 'A') + "_="));
  EXPECT_FALSE(key_format_valid(""));
}

// The input is trimmed before matching, which is case-sensitive. Empty and "none" give false, and
// "quic" gives true. The error echoes the trimmed text, so " off " is reported as off.
TEST(Obfs, ModeTexts) {
  EXPECT_EQ(obfs_mode_parse(""), false);
  EXPECT_EQ(obfs_mode_parse(" none "), false);
  EXPECT_EQ(obfs_mode_parse("\tquic\n"), true);
  EXPECT_EQ(obfs_mode_parse("Quic").error(), "underlay.obfs 非法:Quic(只支持 none / quic)");
  EXPECT_EQ(obfs_mode_parse(" off ").error(), "underlay.obfs 非法:off(只支持 none / quic)");
}

TEST(Cidr, ParseClearsHostBits) {
  auto c = cidr_parse(" 10.0.0.5 / +24 ");
  ASSERT_TRUE(c);
  EXPECT_EQ(ipv4_text(c->network), "10.0.0.0");
  EXPECT_EQ(c->prefix, 24);
  c = cidr_parse("10.1.2.3/0");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->network, 0u);
  EXPECT_EQ(cidr_parse("10.1.2.3/32")->network, 0x0A010203u);
  // The bad inputs cover a missing prefix, an empty prefix, a sign with no digits, a negative
  // prefix, a prefix above 32 (including 256), a three-octet address, a second slash, a missing
  // address, and digits split by a space.
  for (const char* bad : {"10.0.0.0", "10.0.0.0/", "10.0.0.0/+", "10.0.0.0/-", "10.0.0.0/-1", "10.0.0.0/33",
                          "10.0.0.0/256", "10.0.0/8", "10.0.0.0/8/8", "/8", "10.0.0.0/1 2"}) {
    EXPECT_FALSE(cidr_parse(bad)) << bad;
  }
}

TEST(Cidr, ContainsAndOverlap) {
  EXPECT_TRUE(cidr_contains("192.168.100.1", "192.168.100.0/24"));
  EXPECT_FALSE(cidr_contains("192.168.101.1", "192.168.100.0/24"));
  EXPECT_FALSE(cidr_contains(" 192.168.100.1", "192.168.100.0/24"));
  EXPECT_TRUE(cidr_contains("8.8.8.8", "0.0.0.0/0"));
  EXPECT_FALSE(cidr_contains("8.8.8.8", "bad"));
  EXPECT_TRUE(cidr_overlap("10.0.0.5/24", "10.0.0.128/25"));
  EXPECT_TRUE(cidr_overlap("10.0.0.0/8", "10.200.0.0/16"));
  EXPECT_FALSE(cidr_overlap("10.0.0.0/24", "10.0.1.0/24"));
  EXPECT_TRUE(cidr_overlap("0.0.0.0/0", "172.16.0.0/12"));
  EXPECT_FALSE(cidr_overlap("10.0.0.0/8", "bad"));
}

// Both ends are stripped of ASCII white space and of Unicode spaces such as no-break space,
// ideographic space, line separator and NEL. Inner spaces stay, and a text of only spaces trims to
// empty.
TEST(Text, TrimUsesUnicodeWhiteSpace) {
  EXPECT_EQ(trim(" \t\n\r\v\f a b \u00A0\u3000\u2028\u0085"), "a b");
  EXPECT_EQ(trim("\u200Bx"), "\u200Bx");  // zero-width space is not white space
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim(""), "");
}

TEST(Text, QuoteEscapes) {
  EXPECT_EQ(quote_text("plain 中文"), "\"plain 中文\"");
  EXPECT_EQ(quote_text("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // The explicit length of 4 makes the trailing NUL part of the string handed to quote_text.
  EXPECT_EQ(quote_text(std::string("\t\r\n\0", 4)), "\"\\t\\r\\n\\0\"");
  EXPECT_EQ(quote_text("\x01\x1b\x7f\u0085\u200B\u0301'"), "\"\\u{1}\\u{1b}\\u{7f}\\u{85}\\u{200b}\\u{301}'\"");
}

// The decoder must refuse stray continuation bytes, overlong forms, surrogates, code points above
// U+10FFFF and truncated sequences. utf8_lossy replaces each bad byte with U+FFFD.
TEST(Text, Utf8Checks) {
  EXPECT_TRUE(utf8_valid("节点 ok \U0001F600"));
  EXPECT_FALSE(utf8_valid("\xBD\xDA"));
  EXPECT_FALSE(utf8_valid("\xC0\x80"));          // overlong NUL
  EXPECT_FALSE(utf8_valid("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(utf8_valid("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(utf8_valid("\xE8\x8A"));          // cut short
  // The literal is split after \xFF so that the hex escape does not swallow the following 'b' as
  // another hex digit.
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a\uFFFD"
            "b");
}

// Whole values always get ".0", and exponent notation is never used: 1e20 is written out in full
// and 1.5e-7 becomes 0.00000015. 0.1 prints as 0.1 rather than its full binary expansion. Negative
// zero keeps its sign, and the non-finite values are spelled inf and NaN.
TEST(Messages, FloatTexts) {
  EXPECT_EQ(fields::float_text(1380.0), "1380.0");
  EXPECT_EQ(fields::float_text(0.5), "0.5");
  EXPECT_EQ(fields::float_text(-2.25), "-2.25");
  EXPECT_EQ(fields::float_text(1e20), "100000000000000000000.0");
  EXPECT_EQ(fields::float_text(1.5e-7), "0.00000015");
  EXPECT_EQ(fields::float_text(0.1), "0.1");
  EXPECT_EQ(fields::float_text(-0.0), "-0.0");
  EXPECT_EQ(fields::float_text(INFINITY), "inf");
  EXPECT_EQ(fields::float_text(NAN), "NaN");
}

// Range bounds are inclusive: 255 fits u8 and INT32_MIN fits i32. A value one past a bound, or -1
// for an unsigned type, produces a message naming the value and the type in u8/u64/i32 style.
TEST(Messages, IntegerRanges) {
  EXPECT_EQ(fields::integer_to<std::uint8_t>(255).value(), 255);
  EXPECT_EQ(fields::integer_to<std::uint8_t>(256).error(), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(fields::integer_to<std::uint64_t>(-1).error(), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(fields::integer_to<std::int32_t>(-2147483648LL).value(), INT32_MIN);
  EXPECT_EQ(fields::integer_to<std::int32_t>(2147483648LL).error(),
            "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(fields::integer_to<std::int64_t>(INT64_MIN).value(), INT64_MIN);
  // The found-string description escapes the inner quote before it is joined to the expected type.
  EXPECT_EQ(fields::invalid_type(fields::found_string("a\"b"), "u16"), "invalid type: string \"a\\\"b\", expected u16");
  // invalid_length puts the count first and uses the expectation text verbatim.
  EXPECT_EQ(fields::invalid_length(4, "struct Underlay with 17 elements"),
            "invalid length 4, expected struct Underlay with 17 elements");
}

}  // namespace
}  // namespace qf::mesh0
