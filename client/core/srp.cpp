/*
 * Client side of an SRP password login over the RFC 3526 4096-bit prime, with generator 5 and
 * SHA-256. srp_client_ephemeral makes the secret a and the public A, and login_start sends A. With
 * the salt and B from the reply, srp_client_proof derives x, u and the shared secret S, and
 * returns the proof M1 to send with login_verify. srp_verify_server_proof then checks the server's
 * proof from A, M1 and S, and srp_session_key_hex turns S into key text. Big numbers use OpenSSL's
 * secure allocation, secret exponents run in constant time, and byte copies of secrets are wiped
 * at scope exit.
 */
#include "client/core/srp.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <mutex>
#include <stdexcept>

namespace qf::client {
namespace {

struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using BnCtx = std::unique_ptr<BN_CTX, CtxFree>;

// A failed allocation throws, so callers never test for a null context.
BnCtx ctx_new() {
  BnCtx ctx(BN_CTX_secure_new());
  if (!ctx) throw std::bad_alloc();
  return ctx;
}

// Turns a null result from an OpenSSL allocation into std::bad_alloc.
Bn checked(BIGNUM* b) {
  if (!b) throw std::bad_alloc();
  return Bn(b);
}

// Wipes a byte buffer when it goes out of scope.
struct Wiped {
  Bytes bytes;
  ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// r = base^e mod N in constant time with respect to e.
Bn mod_exp_secret(const SrpGroup& group, const BIGNUM* base, const BIGNUM* e) {
  auto ctx = ctx_new();
  // The flag is set on a copy, so the caller's number keeps its own flags.
  Bn exp = checked(BN_dup(e));
  BN_set_flags(exp.get(), BN_FLG_CONSTTIME);
  Bn r = bn_new();
  if (!BN_mod_exp_mont_consttime(r.get(), base, exp.get(), group.N.get(), ctx.get(), nullptr))
    throw std::runtime_error("BN_mod_exp_mont_consttime failed");
  return r;
}

// The digest is read as an unsigned big-endian number.
Bn hash_to_bn(const SrpGroup& group, std::initializer_list<std::span<const std::uint8_t>> parts) {
  Bytes digest = srp_hash(group, parts);
  return bn_from_bytes(digest);
}

}  // namespace

Bn bn_new() { return checked(BN_secure_new()); }

Bn bn_from_bytes(std::span<const std::uint8_t> big_endian) {
  Bn b = bn_new();
  // An empty span gives zero.
  if (!BN_bin2bn(big_endian.data(), static_cast<int>(big_endian.size()), b.get())) throw std::bad_alloc();
  return b;
}

Bn bn_from_hex(std::string_view hex) {
  auto bytes = hex_decode(hex);
  // Bad hex yields a null Bn rather than an error text, so callers must test the result.
  if (!bytes) return nullptr;
  return bn_from_bytes(*bytes);
}

Bytes bn_bytes(const BIGNUM* v) {
  Bytes out(static_cast<std::size_t>(BN_num_bytes(v)));
  BN_bn2bin(v, out.data());
  // BN_num_bytes is 0 for zero, so zero is written as one 0 byte: 255 gives {0xFF}, and 0 gives
  // {0x00}.
  if (out.empty()) out.push_back(0);
  return out;
}

Bytes bn_padded(const BIGNUM* v, std::size_t width) {
  Bytes raw = bn_bytes(v);
  // Left-pads with zero bytes: width 4 and 0x0102 give 00 00 01 02. A value already as wide or
  // wider comes back unpadded.
  if (raw.size() >= width) return raw;
  Bytes out(width - raw.size(), 0);
  out.insert(out.end(), raw.begin(), raw.end());
  return out;
}

const SrpGroup& srp_group() {
  // Built once on first use; C++ makes this local static initialisation thread-safe.
  static const SrpGroup group = [] {
    SrpGroup g{checked(BN_get_rfc3526_prime_4096(nullptr)), bn_new(), EVP_sha256()};
    BN_set_word(g.g.get(), 5);
    return g;
  }();
  return group;
}

Bytes srp_hash(const SrpGroup& group, std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || !EVP_DigestInit_ex(md.get(), group.hash, nullptr)) throw std::runtime_error("digest init failed");
  // Parts are joined with no separator or length, so the hash covers their plain concatenation in
  // order.
  for (auto part : parts) EVP_DigestUpdate(md.get(), part.data(), part.size());
  // Sized from the hash, which is 32 bytes for SHA-256.
  Bytes out(static_cast<std::size_t>(EVP_MD_get_size(group.hash)));
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), out.data(), &len);
  return out;
}

Bn srp_compute_k(const SrpGroup& group) {
  Bytes n = bn_bytes(group.N.get());
  // k = H(N || PAD(g)), where g is left-padded to N's length, 512 bytes for the 4096-bit prime.
  return hash_to_bn(group, {n, bn_padded(group.g.get(), n.size())});
}

Bn srp_compute_x(const SrpGroup& group, std::span<const std::uint8_t> salt, std::string_view user,
                 std::string_view password) {
  // x = H(salt || H(user ':' password)); the identity and both digests live in Wiped buffers.
  Wiped identity;
  identity.bytes.reserve(user.size() + 1 + password.size());
  identity.bytes.insert(identity.bytes.end(), user.begin(), user.end());
  identity.bytes.push_back(':');
  identity.bytes.insert(identity.bytes.end(), password.begin(), password.end());
  Wiped inner{srp_hash(group, {identity.bytes})};
  Wiped outer{srp_hash(group, {salt, inner.bytes})};
  return bn_from_bytes(outer.bytes);
}

Bn srp_compute_u(const SrpGroup& group, const BIGNUM* A, const BIGNUM* B, bool pad) {
  // Without pad, u = H(A || B) over minimal bytes; with pad, both are widened to N's byte length.
  // srp_client_proof uses the unpadded form, so the other side must hash the same way.
  if (!pad) return hash_to_bn(group, {bn_bytes(A), bn_bytes(B)});
  std::size_t width = static_cast<std::size_t>(BN_num_bytes(group.N.get()));
  return hash_to_bn(group, {bn_padded(A, width), bn_padded(B, width)});
}

Bn srp_power_of_g(const SrpGroup& group, const BIGNUM* exponent) {
  return mod_exp_secret(group, group.g.get(), exponent);
}

// B = (k·v + g^b) mod N, the server's public value; g^b runs in constant time.
Bn srp_server_public(const SrpGroup& group, const BIGNUM* k, const BIGNUM* v, const BIGNUM* b) {
  auto ctx = ctx_new();
  Bn kv = bn_new(), out = bn_new();
  Bn gb = srp_power_of_g(group, b);
  BN_mod_mul(kv.get(), k, v, group.N.get(), ctx.get());
  BN_mod_add(out.get(), kv.get(), gb.get(), group.N.get(), ctx.get());
  return out;
}

std::expected<Bn, std::string> srp_client_secret(const SrpGroup& group, const BIGNUM* k, const BIGNUM* B,
                                                 const BIGNUM* x, const BIGNUM* a, const BIGNUM* u) {
  auto ctx = ctx_new();
  const BIGNUM* N = group.N.get();
  Bn b_mod = bn_new();
  BN_mod(b_mod.get(), B, N, ctx.get());
  // B ≡ 0 mod N is refused before any secret is combined with it.
  if (BN_is_zero(b_mod.get())) return std::unexpected(std::string("主控给的 B 非法(B mod N == 0)"));
  Bn gx = srp_power_of_g(group, x);
  Bn t = bn_new(), base = bn_new(), ux = bn_new(), e = bn_new();
  // base = (B − k·g^x) mod N; BN_nnmod brings a negative difference back into [0, N).
  BN_mod_mul(t.get(), k, gx.get(), N, ctx.get());
  BN_sub(base.get(), B, t.get());  // B used as received
  BN_nnmod(base.get(), base.get(), N, ctx.get());
  BN_mod_mul(ux.get(), u, x, N, ctx.get());
  // The secret exponent a + u·x, passed to the constant-time power.
  BN_add(e.get(), a, ux.get());
  BN_nnmod(e.get(), e.get(), N, ctx.get());
  return mod_exp_secret(group, base.get(), e.get());
}

Bn srp_multiplier() { return srp_compute_k(srp_group()); }

SrpEphemeral srp_client_ephemeral() {
  const SrpGroup& group = srp_group();
  // Draws 32 bytes from the private generator. Since 256 bits are always below the 4096-bit N, the
  // loop can only retry a zero.
  Wiped raw{Bytes(32)};
  Bn a;
  do {
    if (RAND_priv_bytes(raw.bytes.data(), static_cast<int>(raw.bytes.size())) != 1)
      throw std::runtime_error("random generator failed");
    a = bn_from_bytes(raw.bytes);
  } while (BN_is_zero(a.get()) || BN_cmp(a.get(), group.N.get()) >= 0);
  // Marks a for constant-time use in later exponentiations.
  BN_set_flags(a.get(), BN_FLG_CONSTTIME);
  Bn A = srp_power_of_g(group, a.get());
  return {std::move(a), std::move(A)};
}

std::string srp_public_hex(const BIGNUM* A) { return hex_encode(bn_bytes(A)); }

std::expected<SrpClientProof, std::string> srp_client_proof(const BIGNUM* k, std::string_view user,
                                                            std::string_view password, std::string_view salt_hex,
                                                            std::string_view b_pub_hex, const BIGNUM* a,
                                                            const BIGNUM* A) {
  const SrpGroup& group = srp_group();
  auto salt = hex_decode(salt_hex);
  // Decode errors keep the decoder's own message after a prefix.
  if (!salt) return std::unexpected(fmt::format("salt 不是 hex:{}", salt.error()));
  auto b_bytes = hex_decode(b_pub_hex);
  if (!b_bytes) return std::unexpected(fmt::format("B 不是 hex:{}", b_bytes.error()));
  Bn B = bn_from_bytes(*b_bytes);
  Bn x = srp_compute_x(group, *salt, user, password);
  BN_set_flags(x.get(), BN_FLG_CONSTTIME);
  Bn u = srp_compute_u(group, A, B.get(), false);
  auto S = srp_client_secret(group, k, B.get(), x.get(), a, u.get());
  if (!S) return std::unexpected(S.error());
  Wiped s_bytes{bn_bytes(S->get())};
  // M1 = H(A || B || S) over minimal byte forms; the copy of S's bytes is wiped afterwards.
  Bytes m1 = srp_hash(group, {bn_bytes(A), bn_bytes(B.get()), s_bytes.bytes});
  // S is returned for later use by srp_verify_server_proof and srp_session_key_hex.
  return SrpClientProof{hex_encode(m1), std::move(*S)};
}

bool srp_verify_server_proof(const BIGNUM* A, std::string_view client_proof_hex, const BIGNUM* S,
                             std::string_view server_proof) {
  auto m1 = hex_decode(client_proof_hex);
  // Proof text that is not hex fails verification rather than raising an error.
  if (!m1) return false;
  Wiped s_bytes{bn_bytes(S)};
  std::string expected = hex_encode(srp_hash(srp_group(), {bn_bytes(A), *m1, s_bytes.bytes}));
  // Compared as hex text: lengths are checked first because CRYPTO_memcmp needs equal sizes, then
  // the bytes are compared in constant time, so any difference in letter case also fails.
  return expected.size() == server_proof.size() &&
         CRYPTO_memcmp(expected.data(), server_proof.data(), expected.size()) == 0;
}

std::string srp_session_key_hex(const BIGNUM* S) {
  Wiped s_bytes{bn_bytes(S)};
  // Hex of S's minimal bytes; the temporary copy is wiped, but the returned text is not.
  return hex_encode(s_bytes.bytes);
}

std::expected<Json, ApiError> login_start(const ApiClient& client, std::string_view user, std::string_view a_pub_hex) {
  // Posts the user name and A in hex to login/start, returning the parsed reply or the API error.
  Json body = {{"username", user}, {"a_pub", a_pub_hex}};
  return api_post(client, "login/start", std::nullopt, body);
}

std::expected<Json, ApiError> login_verify(const ApiClient& client, std::string_view sid,
                                           std::string_view client_proof_hex, std::optional<std::string_view> totp) {
  Json body = {{"sid", sid}, {"client_proof", client_proof_hex}};
  // The one-time code is added only when given; otherwise the member is left out.
  if (totp) body["totp"] = *totp;
  return api_post(client, "login/verify", std::nullopt, body);
}

}  // namespace qf::client
