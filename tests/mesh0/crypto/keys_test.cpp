/*
 * Tests how keys move between bytes and base64 text. Encoding round-trips, and 32 bytes become 44
 * characters. The strict decoder refuses bad lengths, misplaced padding, foreign characters and
 * nonzero trailing bits, each with an exact text. key_from_base64 trims surrounding whitespace,
 * Unicode spaces included, and wraps decoder errors with the expected length; key_parse inserts
 * its own prefix before the inner text. Generated pairs are checked against
 * public_key_from_private.
 */
#include "mesh0/crypto/keys.hpp"

#include <gtest/gtest.h>

#include "tests/mesh0/wire/wire_test_util.hpp"

namespace qf::mesh0 {
namespace {

// A known-good key text used as valid input and as the base for the malformed variants below.
const std::string kPriv = "d3ea4TgPnIfH4PX/7ULoXTDrgIpeFQbM6j0BHkKqAoI=";

// The empty string stands for a key that parsed.
std::string bad_key_text(std::string_view text) {
  auto r = key_from_base64(text);
  return r ? "" : session_error_text(r.error());
}

// Builds the outer text key_from_base64 puts around an inner error, so cases can compare the full
// message.
std::string wrapped(std::string_view inner) {
  return "密钥格式非法:" + std::string(inner) + "(应为 44 字符 base64,即 32 字节)";
}

TEST(Keys, Base64RoundTripAndLengths) {
  std::vector<std::uint8_t> k(32);
  for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(i * 7);
  auto text = key_to_base64(k);
  // 32 bytes is ten full 3-byte groups plus 2 bytes, so the last group ends in exactly one '='.
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(text.back(), '=');
  auto back = key_from_base64(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::vector<std::uint8_t>(back->begin(), back->end()), k);
  // RFC 4648 section 10.
  const std::pair<const char*, const char*> rfc[] = {{"", ""},
                                                     {"f", "Zg=="},
                                                     {"fo", "Zm8="},
                                                     {"foo", "Zm9v"},
                                                     {"foob", "Zm9vYg=="},
                                                     {"fooba", "Zm9vYmE="},
                                                     {"foobar", "Zm9vYmFy"}};
  for (auto [plain, enc] : rfc) {
    std::string_view p(plain);
    // key_to_base64 encodes any length, not only 32 bytes.
    EXPECT_EQ(key_to_base64(std::span(reinterpret_cast<const std::uint8_t*>(p.data()), p.size())), enc);
    auto decoded = base64_decode_strict(enc);
    ASSERT_TRUE(decoded) << enc;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), plain);
  }
}

TEST(Keys, StrictDecoderRefusals) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "base64 长度 3 不是 4 的倍数"},
      {"ab=c", "填充字符 '=' 只能出现在末尾,且最多两个"},
      {"a===", "填充字符 '=' 只能出现在末尾,且最多两个"},
      {"ab!d", "含非法 base64 字符 '!'"},
      {"ab\tc", "含非法 base64 字符 '\\t'"},
      {"Zh==", "非规范 base64 编码(尾部填充比特不为零)"},
      {"Zm9=", "非规范 base64 编码(尾部填充比特不为零)"},
  };
  for (const auto& [text, error] : cases) {
    auto r = base64_decode_strict(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
}

TEST(Keys, KeyTextRules) {
  EXPECT_TRUE(key_from_base64(kPriv));
  // Leading and trailing ASCII whitespace, CR and LF are trimmed before decoding.
  EXPECT_EQ(key_from_base64("  " + kPriv + "\n"), key_from_base64(kPriv));
  EXPECT_EQ(key_from_base64("\u3000" + kPriv + "\u00a0\r\n"), key_from_base64(kPriv));
  EXPECT_EQ(key_decode(kPriv), key_from_base64(kPriv));

  // Dropping the final '=' leaves 43 characters, refused before any decoding.
  EXPECT_EQ(bad_key_text(kPriv.substr(0, 43)), wrapped("base64 长度 43 不是 4 的倍数"));
  std::string noncanonical = kPriv;
  noncanonical[42] = 'J';  // 'I' is the canonical last character: its low bits are padding
  EXPECT_EQ(bad_key_text(noncanonical), wrapped("非规范 base64 编码(尾部填充比特不为零)"));
  // 48 characters decode to 36 bytes and empty text to 0; both pass the decoder and fail only the
  // length check.
  EXPECT_EQ(bad_key_text(std::string(48, 'A')), wrapped("解出 36 字节,应为 32 字节"));
  EXPECT_EQ(bad_key_text(""), wrapped("解出 0 字节,应为 32 字节"));

  std::string illegal = kPriv;
  illegal[5] = '*';
  auto peer = key_parse(illegal);
  ASSERT_FALSE(peer);
  // key_parse puts its prefix before the decoder's own text.
  EXPECT_EQ(session_error_text(peer.error()), wrapped("对端公钥含非法 base64 字符 '*'"));
  // The prefix is joined to the inner text with no space between them.
  EXPECT_EQ(session_error_text(key_parse("AAA").error()), wrapped("对端公钥base64 长度 3 不是 4 的倍数"));
  EXPECT_TRUE(key_parse(kPriv));
}

TEST(Keys, GeneratedPairsMatchTheirPublicKey) {
  auto a = keypair_generate();
  auto b = keypair_generate();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->first.size(), 44u);
  EXPECT_EQ(a->second.size(), 44u);
  // The first of each pair is the public key (checked below) and the second the private key; two
  // calls give different private keys.
  EXPECT_NE(a->second, b->second);
  auto priv = key_decode(a->second);
  ASSERT_TRUE(priv);
  EXPECT_EQ(key_to_base64(*public_key_from_private(*priv)), a->first);
}

}  // namespace
}  // namespace qf::mesh0
