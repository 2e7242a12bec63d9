/*
 * Tests the text helpers: a Unicode-aware trim, an ASCII-only trim, lossy UTF-8 decoding,
 * quote_text's escaping, and the base64 decoder's fault kinds and offsets. The Unicode trim runs
 * as a value-parameterised suite over one TrimCase table, with each instance named after its case.
 * The other tests loop over inline tables and print the input on failure.
 */
#include "mesh0/base/text.hpp"

#include "mesh0/base/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qf::mesh0 {
namespace {

using namespace std::string_literals;

// One table for the Unicode trim. On well-formed text every trim the tree
// once had agreed; they differed on ill-formed sequences, which one decoder
// took for spaces (overlong forms, bad continuation bytes) and a byte-pattern
// matcher took E2 80 00..7F for U+2000..200A. An ill-formed sequence is never
// white space.
struct TrimCase {
  const char* name;
  std::string in;
  std::string want;
};

// gtest calls this to print a failing parameter, so the report shows the case name instead of the
// raw and often ill-formed bytes.
void PrintTo(const TrimCase& c, std::ostream* os) { *os << c.name; }

class UnicodeTrim : public ::testing::TestWithParam<TrimCase> {};

TEST_P(UnicodeTrim, KeepsAllButWhiteSpaceAtTheEnds) { EXPECT_EQ(trim(GetParam().in), GetParam().want); }

// Only well-formed code points count as white space: zero-width space, BOM and the information
// separators stay. An ill-formed sequence also stays, and it stops the trim on its side, yet white
// space beyond it is still removed: "a\xE2 " becomes "a\xE2". Cases holding a NUL use the s suffix
// so that the literal is not cut at the NUL. The last argument names each instance after its case.
INSTANTIATE_TEST_SUITE_P(Cases, UnicodeTrim,
                         ::testing::Values(TrimCase{"Empty", "", ""}, TrimCase{"OnlySpaces", "  \t ", ""},
                                           TrimCase{"AsciiSpaces", " \t\r\n\v\fa b\f", "a b"},
                                           TrimCase{"Nel", "\u0085a\u0085", "a"},
                                           TrimCase{"Nbsp", "\u00a0a\u00a0", "a"}, TrimCase{"Ogham", "\u1680a", "a"},
                                           TrimCase{"EnQuadToHairSpace", "\u2000\u200aa\u2005", "a"},
                                           TrimCase{"SeparatorsAndIdeographic", "\u2028\u2029a\u202f\u205f\u3000", "a"},
                                           TrimCase{"ZeroWidthSpaceStays", "\u200ba\u200b", "\u200ba\u200b"},
                                           TrimCase{"BomStays", "\ufeffa", "\ufeffa"},
                                           TrimCase{"InformationSeparatorsStay",
                                                    "\x1c"
                                                    "a\x1f",
                                                    "\x1c"
                                                    "a\x1f"},
                                           TrimCase{"ChineseInside", " 组网 节点 ", "组网 节点"},
                                           TrimCase{"OverlongSpaceTwoBytes",
                                                    "\xC0\xA0"
                                                    "a\xC0\xA0",
                                                    "\xC0\xA0"
                                                    "a\xC0\xA0"},
                                           TrimCase{"OverlongSpaceThreeBytes",
                                                    "\xE0\x80\xA0"
                                                    "a",
                                                    "\xE0\x80\xA0"
                                                    "a"},
                                           TrimCase{"BadContinuation",
                                                    "\xE2\x80\x41"
                                                    "a\xE2\x80\x41",
                                                    "\xE2\x80\x41"
                                                    "a\xE2\x80\x41"},
                                           TrimCase{"NulContinuation",
                                                    "\xE2\x80\x00"
                                                    "a"s,
                                                    "\xE2\x80\x00"
                                                    "a"s},
                                           TrimCase{"NulSecondByte",
                                                    "\xE2\x00\x80"
                                                    "a"s,
                                                    "\xE2\x00\x80"
                                                    "a"s},
                                           TrimCase{"SpaceAsThirdByte", "\xE2\x80 a", "\xE2\x80 a"},
                                           TrimCase{"CutIdeographicSpace", "a\xE3\x80", "a\xE3\x80"},
                                           TrimCase{"StrayContinuationThenSpace", "a\x80 ", "a\x80"},
                                           TrimCase{"LeadByteThenSpace", "a\xE2 ", "a\xE2"},
                                           TrimCase{"FfBetweenSpaces", " \xFF ", "\xFF"},
                                           TrimCase{"Surrogate",
                                                    "\xED\xA0\x80"
                                                    "a",
                                                    "\xED\xA0\x80"
                                                    "a"},
                                           TrimCase{"CutSequenceBeforeSpace", "a\xF0\x9F\u3000", "a\xF0\x9F"}),
                         [](const auto& i) { return std::string(i.param.name); });

// Only the six ASCII blanks are removed; U+3000 and U+00A0 at the ends stay.
TEST(AsciiTrim, TrimsOnlyAsciiWhiteSpace) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {" \t\r\n\v\f", ""}, {" a b ", "a b"}, {"\u3000a\u00a0", "\u3000a\u00a0"}, {"\fx\v", "x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trim_ascii(in), want) << in;
}

// A truncated but otherwise valid prefix becomes one U+FFFD. Bytes that cannot start or continue
// any valid sequence, as in the overlong C0 80 or the surrogate ED A0 80, get one U+FFFD each.
TEST(Utf8Lossy, OneReplacementPerIllFormedSequence) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"组网 ok", "组网 ok"},
      {"a\xFF"
       "b",
       "a\uFFFD"
       "b"},
      {"a\xE2\x80"
       "b",
       "a\uFFFD"
       "b"},                                   // the longest well-formed prefix is one sequence
      {"a\xE2\x80", "a\uFFFD"},                // cut at the end
      {"\xF0\x9F\x98", "\uFFFD"},              // three bytes of a four-byte sequence
      {"\xC0\x80", "\uFFFD\uFFFD"},            // overlong: each byte on its own
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate: each byte on its own
      {"\x80\x80", "\uFFFD\uFFFD"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(utf8_lossy(in), want) << in;
}

TEST(QuoteText, IllFormedBytesShowAsReplacementAndC1IsEscaped) {
  EXPECT_EQ(quote_text("a\xFF"
                       "b"),
            "\"a\uFFFDb\"");
  EXPECT_EQ(quote_text("\xC2\x9B[31m"), "\"\\u{9b}[31m\"");
  EXPECT_EQ(quote_text("x\u202Ey"), "\"x\\u{202e}y\"");  // right-to-left override
}

// The one decoder's faults, in reading order; callers word them.
TEST(Base64, FaultKindsAndPositions) {
  using K = Base64Error::Kind;
  struct Case {
    std::string in;
    K kind;
    std::size_t offset;
    std::uint8_t byte;
  };
  // Faults are reported at the first offending byte, counted from the start of the whole input, as
  // AAAA!AAA shows. A '=' before data is a Symbol fault, a length not divisible by 4 is a Length
  // fault at the end, and three symbols without padding are a Padding fault. In Zh== the symbol h
  // (value 33) has nonzero low four bits that the single output byte would drop, hence LastSymbol.
  // In Zm9= the symbol 9 (value 61) likewise leaves nonzero low two bits.
  const std::vector<Case> cases = {
      {"ab!d", K::Symbol, 2, '!'},     {"a=bc", K::Symbol, 1, '='},     {"ab=c", K::Symbol, 2, '='},
      {"abcde", K::Length, 5, 0},      {"abc", K::Padding, 3, 0},       {"Zh==", K::LastSymbol, 1, 'h'},
      {"Zm9=", K::LastSymbol, 2, '9'}, {"AAAA!AAA", K::Symbol, 4, '!'},
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().kind, c.kind) << c.in;
    EXPECT_EQ(r.error().offset, c.offset) << c.in;
    EXPECT_EQ(r.error().byte, c.byte) << c.in;
  }
  // Five bytes make one full three-byte group and one of two bytes, so the text ends in a single
  // '='. Empty input decodes to an empty vector, not an error.
  const std::vector<std::uint8_t> bytes = {0, 1, 2, 0xfe, 0xff};
  EXPECT_EQ(base64_encode(bytes), "AAEC/v8=");
  EXPECT_EQ(base64_decode("AAEC/v8=").value(), bytes);
  EXPECT_EQ(base64_decode("").value(), std::vector<std::uint8_t>{});
}

}  // namespace
}  // namespace qf::mesh0
