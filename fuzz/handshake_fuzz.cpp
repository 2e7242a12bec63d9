// Handshake messages: a responder reads the input as a HandshakeInit, an
// initiator reads it as the HandshakeResponse. A message that fails leaves
// the handshake exactly as it was: the genuine message read next still
// completes it, with keys that match the other side's.
#include <algorithm>
#include <cstdint>
#include <span>

#include "fuzz/fuzz_check.hpp"
#include "mesh0/crypto/crypto.hpp"
#include "mesh0/crypto/handshake.hpp"
#include "mesh0/crypto/keys.hpp"

using namespace qf::mesh0;

namespace {

Key32 key_of(std::uint8_t b) {
  Key32 k;
  k.fill(b);
  return k;
}

const Key32 kInitiator = key_of(0x11), kResponder = key_of(0x22);

MeshHandshake initiator() {
  auto hs = handshake_initiator_new(kInitiator, *public_key_from_private(kResponder));
  QF_FUZZ_CHECK(hs.has_value());
  handshake_set_ephemeral_for_test(*hs, key_of(0x33));
  handshake_set_payload_for_test(*hs, key_of(0x44));
  return std::move(*hs);
}

MeshHandshake responder() {
  auto hs = handshake_responder_new(kResponder);
  QF_FUZZ_CHECK(hs.has_value());
  handshake_set_ephemeral_for_test(*hs, key_of(0x55));
  handshake_set_payload_for_test(*hs, key_of(0x66));
  return std::move(*hs);
}

bool same_keys(const SessionKeys& a, const SessionKeys& b) {
  return std::ranges::equal(a.send_key.bytes(), b.recv_key.bytes()) &&
         std::ranges::equal(a.recv_key.bytes(), b.send_key.bytes());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> msg(data, size);
  MeshHandshake i = initiator();
  auto m1 = handshake_write(i);
  QF_FUZZ_CHECK(m1.has_value());

  // The input as message 1.
  MeshHandshake r = responder();
  if (handshake_read(r, msg)) {
    (void)handshake_remote_static(r);
    (void)handshake_write(r);
    (void)session_keys_derive(r);
    r = responder();
  }
  QF_FUZZ_CHECK(handshake_read(r, *m1).has_value());
  QF_FUZZ_CHECK(handshake_remote_static(r) == *public_key_from_private(kInitiator));
  auto m2 = handshake_write(r);
  QF_FUZZ_CHECK(m2.has_value());

  // The input as message 2: a forgery must not spoil the pending initiator.
  const bool genuine = std::ranges::equal(msg, *m2);
  QF_FUZZ_CHECK(handshake_read(i, msg).has_value() == genuine);
  if (!genuine) QF_FUZZ_CHECK(handshake_read(i, *m2).has_value());
  auto ki = session_keys_derive(i);
  auto kr = session_keys_derive(r);
  QF_FUZZ_CHECK(ki && kr && same_keys(*ki, *kr));
  return 0;
}
