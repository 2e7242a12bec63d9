// The sealing and opening contexts kept per thread: packets under alternating
// keys, and a packet that fails to open, must leave no trace in the next one.

#include "mesh0/crypto/aead.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qf::mesh0 {
namespace {

// The tag starts zeroed, so after a failed seal (already reported inside seal) two packets still
// compare field by field.
struct SealedPacket {
  std::vector<std::uint8_t> body;
  AeadTag tag{};
};

// Equal fills give byte-identical keys and different fills give different ones; fill 90 yields 90,
// 91, … 121. So key_of(1) twice in a row repeats the same key.
Key32 key_of(std::uint8_t fill) {
  Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(fill + i);
  return k;
}

SealedPacket seal(const Key32& key, std::uint64_t counter, std::size_t len) {
  SealedPacket s;
  // The plaintext is the counter's low byte repeated, so a receiver can rebuild the expected body
  // from the counter alone. The open test relies on this with 100 copies of the counter.
  s.body.assign(len, static_cast<std::uint8_t>(counter));
  const std::uint8_t ad[4] = {1, 2, 3, 4};
  auto tag = aead_seal(key, counter, ad, s.body);
  EXPECT_TRUE(tag.has_value());
  if (tag) s.tag = *tag;
  return s;
}

// The same seal on a thread of its own, whose contexts have never held a key.
SealedPacket seal_fresh(const Key32& key, std::uint64_t counter, std::size_t len) {
  SealedPacket s;
  // The join finishes before s is returned, so the lambda's write by reference is complete when
  // the caller reads it.
  std::thread([&] { s = seal(key, counter, len); }).join();
  return s;
}

TEST(AeadContexts, AlternatingKeysSealAsFreshContextsDo) {
  // The order covers a repeated key, a switch to a new key, a return to an earlier key, and a
  // final repeat. So this thread's contexts see both unchanged and changed keys between seals.
  const Key32 keys[] = {key_of(1), key_of(1), key_of(90), key_of(1), key_of(200), key_of(200)};
  std::uint64_t counter = 0;
  for (const Key32& k : keys) {
    for (std::size_t len : {0u, 1u, 64u, 1420u}) {
      SealedPacket here = seal(k, counter, len);
      SealedPacket fresh = seal_fresh(k, counter, len);
      EXPECT_EQ(here.body, fresh.body) << counter;
      EXPECT_EQ(here.tag, fresh.tag) << counter;
      ++counter;
    }
  }
}

TEST(AeadContexts, OpenAfterAFailureAndUnderAnotherKey) {
  const Key32 a = key_of(7), b = key_of(8);
  const std::uint8_t ad[4] = {1, 2, 3, 4};
  auto sealed_wire = [&](const Key32& k, std::uint64_t n) {
    SealedPacket s = seal(k, n, 100);
    s.body.insert(s.body.end(), s.tag.begin(), s.tag.end());
    return s.body;
  };
  auto good_a = sealed_wire(a, 1), good_b = sealed_wire(b, 2);
  auto bad_a = sealed_wire(a, 3);
  // Byte 5 lies inside the 100-byte body, ahead of the appended tag, so authentication of this
  // packet fails.
  bad_a[5] ^= 0x40;
  struct Step {
    const std::vector<std::uint8_t>* wire;
    const Key32* key;
    std::uint64_t counter;
    bool opens;
  };
  // good_a must still open under key a, counter 1, right after a tampered packet, a wrong key and
  // a wrong counter. That shows none of those failures lingers.
  const Step steps[] = {{&good_a, &a, 1, true},  {&bad_a, &a, 3, false}, {&good_a, &a, 1, true},
                        {&good_a, &b, 1, false}, {&good_b, &b, 2, true}, {&good_a, &a, 1, true},
                        {&good_a, &a, 2, false}, {&good_a, &a, 1, true}};
  for (const Step& s : steps) {
    std::vector<std::uint8_t> out;
    auto r = aead_open(*s.key, s.counter, ad, *s.wire, out);
    EXPECT_EQ(r.has_value(), s.opens) << s.counter;
    if (s.opens) {
      EXPECT_EQ(out, std::vector<std::uint8_t>(100, static_cast<std::uint8_t>(s.counter)));
    }
  }
}

}  // namespace
}  // namespace qf::mesh0
