// Key material is overwritten when the structures holding it are released.
#include "mesh0/crypto/secret.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>

#include "mesh0/crypto/handshake.hpp"
#include "mesh0/session/session.hpp"

namespace qf::mesh0 {
namespace {

// Builds a T in raw storage, destroys it, and reports whether `probe` bytes
// still appear in the storage.
template <typename T, typename Make>
bool survives_release(Make make, const Key32& probe) {
  alignas(T) unsigned char storage[sizeof(T)];
  T* obj = new (storage) T(make());
  obj->~T();
  return std::search(storage, storage + sizeof storage, probe.begin(), probe.end()) != storage + sizeof storage;
}

Key32 probe_key() {
  Key32 k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xA0 + i);
  return k;
}

TEST(Secret, KeysAreWipedOnRelease) {
  Key32 k = probe_key();
  EXPECT_FALSE(survives_release<SecretKey>([&] { return SecretKey(k); }, k));
  EXPECT_FALSE(survives_release<Session>([&] { return session_new(1, 2, k, k, Instant{}); }, k));
}

TEST(Secret, HandshakePayloadsAreWipedOnRelease) {
  Key32 k = probe_key();
  Key32 priv{};
  priv.fill(3);
  auto make = [&] {
    auto hs = std::move(*handshake_responder_new(priv));
    handshake_set_payload_for_test(hs, k);
    hs.peer_payload = k;
    return hs;
  };
  EXPECT_FALSE(survives_release<MeshHandshake>(make, k));
}

TEST(Secret, WipeVectorClearsItsWholeCapacity) {
  std::vector<std::uint8_t> v(64, 0x77);
  const std::uint8_t* data = v.data();
  v.resize(8);
  secure_wipe(v);
  EXPECT_TRUE(v.empty());
  EXPECT_TRUE(std::all_of(data, data + 64, [](std::uint8_t b) { return b == 0; }));
}

}  // namespace
}  // namespace qf::mesh0
