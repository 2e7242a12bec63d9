/*
 * Tests sealing JSON text into an encrypted envelope (nonce, ciphertext and tag in base64) under a
 * text key, and opening it again. Each seal draws a fresh nonce. Opening checks the base64 of each
 * field, then the nonce and tag lengths, then decrypts, then requires UTF-8. The last test
 * exchanges envelopes in both directions with a Python controller reached through TestController.
 */
#include "client/core/envelope.hpp"

#include <gtest/gtest.h>

#include "tests/client/test_peers.hpp"

namespace qf::client {
namespace {

TEST(Envelope, SealsFreshNoncesAndOpens) {
  auto one = envelope_seal(std::string_view("{\"a\":1}"), "token").value();
  auto two = envelope_seal(std::string_view("{\"a\":1}"), "token").value();
  EXPECT_NE(one.nonce, two.nonce);
  EXPECT_NE(one.ciphertext, two.ciphertext);
  EXPECT_EQ(envelope_open(one, "token").value(), "{\"a\":1}");
  EXPECT_EQ(envelope_open(two, "token").value(), "{\"a\":1}");
}

// "{}" is 2 bytes, and its ciphertext is 4 base64 characters with one '=', so the ciphertext is as
// long as the plaintext. The 16-character nonce decodes to 12 bytes, and the 24-character tag
// ending "==" decodes to 16.
TEST(Envelope, EmptyObjectShape) {
  auto e = envelope_seal(std::string_view("{}"), "k").value();
  EXPECT_EQ(e.nonce.size(), 16u);
  EXPECT_EQ(e.nonce.find('='), std::string::npos);
  EXPECT_EQ(e.ciphertext.size(), 4u);
  EXPECT_TRUE(e.ciphertext.ends_with("=") && !e.ciphertext.ends_with("=="));
  EXPECT_EQ(e.tag.size(), 24u);
  EXPECT_TRUE(e.tag.ends_with("=="));
}

TEST(Envelope, OpeningFaults) {
  const auto good = envelope_seal(std::string_view("{\"x\":true}"), "token").value();
  // Copies the good envelope and applies one change, so each case differs from a valid message in
  // a single field.
  auto altered = [&](auto change) {
    EncryptedMessage m = good;
    change(m);
    return m;
  };
  Bytes tag = base64_decode(good.tag).value();
  // One bit of the decoded tag is flipped and then re-encoded. The base64 stays valid, and only
  // decryption can reject it.
  tag[3] ^= 0x40;
  struct Case {
    EncryptedMessage message;
    // A wrong key and a changed tag give the same error. A nonce of 16 bytes or a tag of 15 bytes
    // fails the length check before decryption. Invalid UTF-8 seals fine and is refused only on
    // open.
    std::string key, error;
  } cases[] = {
      {altered([](auto& m) { m.nonce = "*" + m.nonce.substr(1); }), "token",
       "nonce base64:Invalid symbol 42, offset 0."},
      {altered([](auto& m) { m.ciphertext.pop_back(); }), "token", "ciphertext base64:Invalid padding"},
      {altered([](auto& m) { m.ciphertext += "A"; }), "token", "ciphertext base64:Invalid symbol 61, offset 14."},
      {altered([](auto& m) { m.tag = m.tag.substr(0, 22); }), "token", "tag base64:Invalid padding"},
      {altered([](auto& m) { m.tag = m.tag.substr(0, 21) + "B=="; }), "token",
       "tag base64:Invalid last symbol 66, offset 21."},
      {altered([](auto& m) { m.nonce = base64_encode(Bytes(16, 1)); }), "token", "信封格式不对(nonce/tag 长度)"},
      {altered([](auto& m) { m.tag = base64_encode(Bytes(15, 1)); }), "token", "信封格式不对(nonce/tag 长度)"},
      {good, "other", "解密失败:密钥不对或报文被改"},
      {altered([&](auto& m) { m.tag = base64_encode(tag); }), "token", "解密失败:密钥不对或报文被改"},
      {envelope_seal(std::string_view("a\xff"), "token").value(), "token",
       "明文不是 UTF-8:invalid utf-8 sequence of 1 bytes from index 1"},
  };
  for (const auto& c : cases) {
    auto r = envelope_open(c.message, c.key);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

// The text holds non-ASCII characters. The controller's seal must open here, this code's seal must
// open there, and a wrong key must give the controller's InvalidTag.
TEST(Envelope, AgreesWithThePythonController) {
  qf::test::TestController ctl;
  const std::string key = "4f2a-device-token", text = "{\"组网\":[1,2,3]}";
  auto theirs = ctl.post("/seal", {{"key", key}, {"plaintext", text}});
  auto opened = envelope_open(encrypted_message_from_json(theirs).value(), key);
  EXPECT_EQ(opened.value(), text);
  auto ours = envelope_seal(text, key).value();
  EXPECT_EQ(ctl.post("/open", {{"key", key}, {"envelope", encrypted_message_to_json(ours)}})["plaintext"], text);
  EXPECT_EQ(ctl.post("/open", {{"key", "other"}, {"envelope", encrypted_message_to_json(ours)}})["error"],
            "InvalidTag");
}

}  // namespace
}  // namespace qf::client
