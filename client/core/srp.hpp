#pragma once
// SRP-6a password proof against the controller.
//
// The core is generic over the group and the hash so that published vectors
// can be run through it; the controller uses the 4096-bit group with g = 5 and
// SHA-256, with its own choices: u = H(A ‖ B) without padding, the proof
// M1 = H(A ‖ B ‖ S), the reply M2 = H(A ‖ M1 ‖ S), and S itself (as hex) as the
// key string of the registration envelope. Only k pads (g to the length of N).

#include "client/core/api_client.hpp"
#include "client/core/codec.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qf::client {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
// A big number that is wiped when released.
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn_new();
Bn bn_from_bytes(std::span<const std::uint8_t> big_endian);
Bn bn_from_hex(std::string_view hex);  // for tests and constants; null on bad input
// Minimal big-endian bytes; zero gives the single byte 0x00.
Bytes bn_bytes(const BIGNUM* v);
// bn_bytes padded with leading zeros to `width` bytes.
Bytes bn_padded(const BIGNUM* v, std::size_t width);

struct SrpGroup {
  Bn N;
  Bn g;
  const EVP_MD* hash;
};

// The controller's group: the 4096-bit prime of RFC 5054, g = 5, SHA-256.
// Built once, safely from any thread.
const SrpGroup& srp_group();

// Generic steps (any group and hash).
Bytes srp_hash(const SrpGroup& group, std::initializer_list<std::span<const std::uint8_t>> parts);
Bn srp_compute_k(const SrpGroup& group);                                     // H(N ‖ PAD(g))
Bn srp_compute_x(const SrpGroup& group, std::span<const std::uint8_t> salt,  // H(salt ‖ H(I ":" P))
                 std::string_view user, std::string_view password);
Bn srp_compute_u(const SrpGroup& group, const BIGNUM* A, const BIGNUM* B, bool pad);  // H(A ‖ B)
Bn srp_power_of_g(const SrpGroup& group, const BIGNUM* exponent);                     // g^e mod N
Bn srp_server_public(const SrpGroup& group, const BIGNUM* k, const BIGNUM* v, const BIGNUM* b);
// S = (B - k·g^x)^(a + u·x) mod N; refuses B ≡ 0 (mod N).
std::expected<Bn, std::string> srp_client_secret(const SrpGroup& group, const BIGNUM* k, const BIGNUM* B,
                                                 const BIGNUM* x, const BIGNUM* a, const BIGNUM* u);

// The login's steps, over the controller's group.
Bn srp_multiplier();

struct SrpEphemeral {
  Bn a;  // secret: never sent or stored
  Bn A;
};
SrpEphemeral srp_client_ephemeral();
// A as sent in "a_pub": hex of its minimal bytes.
std::string srp_public_hex(const BIGNUM* A);

struct SrpClientProof {
  std::string proof_hex;  // hex(M1)
  Bn S;
};
std::expected<SrpClientProof, std::string> srp_client_proof(const BIGNUM* k, std::string_view user,
                                                            std::string_view password, std::string_view salt_hex,
                                                            std::string_view b_pub_hex, const BIGNUM* a,
                                                            const BIGNUM* A);
bool srp_verify_server_proof(const BIGNUM* A, std::string_view client_proof_hex, const BIGNUM* S,
                             std::string_view server_proof);
// hex(bytes(S)): the key string of the registration envelope.
std::string srp_session_key_hex(const BIGNUM* S);

// "login/start" with {"a_pub", "username"}.
std::expected<Json, ApiError> login_start(const ApiClient& client, std::string_view user, std::string_view a_pub_hex);
// "login/verify" with {"client_proof", "sid"} and "totp" when one is given.
std::expected<Json, ApiError> login_verify(const ApiClient& client, std::string_view sid,
                                           std::string_view client_proof_hex, std::optional<std::string_view> totp);

}  // namespace qf::client
