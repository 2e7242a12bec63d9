// Per-packet cost of sealing and opening mesh0 packets (up to 256 bytes
// libsodium, beyond it OpenSSL with one context per direction; 120 bytes
// is the payload of a 92-byte UDP datagram) next to the raw
// ChaCha20-Poly1305 cost at the same size through OpenSSL (a fresh context
// per call, as a naive caller would do, and one reused context) and through
// libsodium (one plain call, no context); X25519 through libsodium and
// through OpenSSL's key objects; full handshakes and responder answers per
// second. Ends with the speed targets and the figures of this run.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <vector>

#include "bench/bench_targets.hpp"
#include "mesh0/crypto/crypto.hpp"
#include "mesh0/crypto/handshake.hpp"
#include "mesh0/crypto/keys.hpp"
#include "mesh0/crypto/static_dh.hpp"
#include "mesh0/session/session.hpp"

namespace {

using namespace qf::mesh0;

Key32 key_of(std::uint8_t b) {
  Key32 k;
  k.fill(b);
  return k;
}

void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_SessionSeal(benchmark::State& state) {
  Session s = session_new(1, 2, key_of(1), key_of(2), Instant{});
  std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0x5A);
  std::vector<std::uint8_t> arena;
  arena.reserve(payload.size() + 64);
  for (auto _ : state) {
    arena.clear();
    benchmark::DoNotOptimize(session_seal(s, PacketType::Data, 0, payload, Instant{}, arena));
  }
  set_bytes(state);
}

void BM_SessionOpen(benchmark::State& state) {
  Session tx = session_new(1, 2, key_of(1), key_of(2), Instant{});
  Session rx = session_new(2, 1, key_of(2), key_of(1), Instant{});
  std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0x5A);
  // Pre-seal a ring of packets; the receive window is reset when the ring
  // wraps so every open is a real, accepted open.
  std::vector<std::vector<std::uint8_t>> ring;
  for (int i = 0; i < 1024; ++i) ring.push_back(*session_seal_to_vec(tx, PacketType::Data, 0, payload, Instant{}));
  std::vector<std::uint8_t> out;
  out.reserve(payload.size());
  std::size_t i = 0;
  for (auto _ : state) {
    if (i == ring.size()) {
      state.PauseTiming();
      rx.window = ReplayWindow{};
      rx.none_received = true;
      i = 0;
      state.ResumeTiming();
    }
    out.clear();
    benchmark::DoNotOptimize(session_open(rx, ring[i++], Instant{}, out));
  }
  set_bytes(state);
}

// Raw EVP: new context, init, AAD, encrypt, final, tag, free.
void BM_RawEvpSeal(benchmark::State& state) {
  Key32 key = key_of(1);
  std::uint8_t nonce[12] = {};
  std::uint8_t ad[16] = {};
  std::uint8_t tag[16];
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce);
    EVP_EncryptUpdate(ctx, nullptr, &len, ad, sizeof ad);
    EVP_EncryptUpdate(ctx, buf.data(), &len, buf.data(), static_cast<int>(buf.size()));
    EVP_EncryptFinal_ex(ctx, buf.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
    EVP_CIPHER_CTX_free(ctx);
    benchmark::DoNotOptimize(tag);
  }
  set_bytes(state);
}

// Raw EVP with one reused context (the floor for any caller).
void BM_RawEvpSealReusedCtx(benchmark::State& state) {
  Key32 key = key_of(1);
  std::uint8_t nonce[12] = {};
  std::uint8_t ad[16] = {};
  std::uint8_t tag[16];
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(state.range(0)), 0x5A);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    int len = 0;
    EVP_EncryptInit_ex2(ctx, cipher, key.data(), nonce, nullptr);
    EVP_EncryptUpdate(ctx, nullptr, &len, ad, sizeof ad);
    EVP_EncryptUpdate(ctx, buf.data(), &len, buf.data(), static_cast<int>(buf.size()));
    EVP_EncryptFinal_ex(ctx, buf.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
    benchmark::DoNotOptimize(tag);
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  set_bytes(state);
}

// Raw EVP open with one reused context.
void BM_RawEvpOpenReusedCtx(benchmark::State& state) {
  Key32 key = key_of(1);
  std::uint8_t nonce[12] = {};
  std::uint8_t ad[16] = {};
  std::uint8_t tag[16];
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> sealed(n, 0x5A), buf(n);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex2(ctx, cipher, key.data(), nonce, nullptr);
  EVP_EncryptUpdate(ctx, nullptr, &len, ad, sizeof ad);
  EVP_EncryptUpdate(ctx, sealed.data(), &len, sealed.data(), static_cast<int>(n));
  EVP_EncryptFinal_ex(ctx, sealed.data() + len, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
  for (auto _ : state) {
    std::copy(sealed.begin(), sealed.end(), buf.begin());
    EVP_DecryptInit_ex2(ctx, cipher, key.data(), nonce, nullptr);
    EVP_DecryptUpdate(ctx, nullptr, &len, ad, sizeof ad);
    EVP_DecryptUpdate(ctx, buf.data(), &len, buf.data(), static_cast<int>(n));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag);
    benchmark::DoNotOptimize(EVP_DecryptFinal_ex(ctx, buf.data() + len, &len));
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  set_bytes(state);
}

// libsodium's AEAD: one call, the key and nonce passed each time.
void BM_SodiumSeal(benchmark::State& state) {
  Key32 key = key_of(1);
  std::uint8_t nonce[12] = {};
  std::uint8_t ad[16] = {};
  std::uint8_t tag[16];
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(state.range(0)), 0x5A);
  if (sodium_init() < 0) state.SkipWithError("sodium_init failed");
  for (auto _ : state) {
    unsigned long long tag_len = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(buf.data(), tag, &tag_len, buf.data(), buf.size(), ad, sizeof ad,
                                                       nullptr, nonce, key.data());
    benchmark::DoNotOptimize(tag);
  }
  set_bytes(state);
}

void BM_SodiumOpen(benchmark::State& state) {
  Key32 key = key_of(1);
  std::uint8_t nonce[12] = {};
  std::uint8_t ad[16] = {};
  std::uint8_t tag[16];
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> sealed(n, 0x5A), buf(n);
  if (sodium_init() < 0) state.SkipWithError("sodium_init failed");
  unsigned long long tag_len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(sealed.data(), tag, &tag_len, sealed.data(), n, ad, sizeof ad,
                                                     nullptr, nonce, key.data());
  for (auto _ : state)
    benchmark::DoNotOptimize(crypto_aead_chacha20poly1305_ietf_decrypt_detached(buf.data(), nullptr, sealed.data(), n,
                                                                                tag, ad, sizeof ad, nonce, key.data()));
  set_bytes(state);
}

struct X25519Keys {
  Key32 priv = *key_decode(keypair_generate()->second);
  Key32 peer = *x25519_public_from_private(*key_decode(keypair_generate()->second));
};

// What the handshake calls: libsodium's scalar multiplication.
void BM_X25519Shared(benchmark::State& state) {
  X25519Keys k;
  for (auto _ : state) benchmark::DoNotOptimize(x25519_shared(k.priv, k.peer));
}

void BM_X25519Base(benchmark::State& state) {
  X25519Keys k;
  for (auto _ : state) benchmark::DoNotOptimize(x25519_public_from_private(k.priv));
}

// One X25519 derive through OpenSSL's key objects.
Key32 evp_derive(EVP_PKEY* mine, EVP_PKEY* theirs) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(mine, nullptr);
  Key32 out;
  std::size_t len = out.size();
  EVP_PKEY_derive_init(ctx);
  EVP_PKEY_derive_set_peer(ctx, theirs);
  EVP_PKEY_derive(ctx, out.data(), &len);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

// OpenSSL's derive with its key objects made per call (each private key
// object also computes its public key).
void BM_X25519EvpPerCall(benchmark::State& state) {
  X25519Keys k;
  for (auto _ : state) {
    EVP_PKEY* mine = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, k.priv.data(), k.priv.size());
    EVP_PKEY* theirs = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, k.peer.data(), k.peer.size());
    benchmark::DoNotOptimize(evp_derive(mine, theirs));
    EVP_PKEY_free(theirs);
    EVP_PKEY_free(mine);
  }
}

// OpenSSL's derive with both key objects made once (its floor).
void BM_X25519EvpPrebuilt(benchmark::State& state) {
  X25519Keys k;
  EVP_PKEY* mine = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, k.priv.data(), k.priv.size());
  EVP_PKEY* theirs = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, k.peer.data(), k.peer.size());
  for (auto _ : state) benchmark::DoNotOptimize(evp_derive(mine, theirs));
  EVP_PKEY_free(theirs);
  EVP_PKEY_free(mine);
}

void BM_Blake2s64(benchmark::State& state) {
  Key32 a = key_of(1), b = key_of(2);
  for (auto _ : state) benchmark::DoNotOptimize(blake2s256({a, b}));
}

void BM_HkdfSha256(benchmark::State& state) {
  Key32 salt = key_of(1), ikm = key_of(2);
  Key32 okm;
  for (auto _ : state) {
    auto prk = hkdf_sha256_extract(salt, ikm);
    benchmark::DoNotOptimize(hkdf_sha256_expand(*prk, ikm, okm));
  }
}

// Two nodes' keys, each with its static-static DH with the other computed
// once, as engines hold them.
struct HandshakeKeys {
  StaticKeyPair a = *static_key_pair(*key_decode(keypair_generate()->second));
  StaticKeyPair b = *static_key_pair(*key_decode(keypair_generate()->second));
  StaticDhTable a_dh, b_dh;
  HandshakeKeys() {
    a_dh.sync(a.private_key, std::span(&b.public_key, 1));
    b_dh.sync(b.private_key, std::span(&a.public_key, 1));
  }
};

void handshake_rate(benchmark::State& state) {
  state.counters["handshakes/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Both sides of one handshake, as two engines run it: static key pairs and
// the static-static DH computed once (Arg 1), or that DH computed in every
// handshake (Arg 0).
void BM_Handshake(benchmark::State& state) {
  HandshakeKeys k;
  const bool table = state.range(0) != 0;
  for (auto _ : state) {
    auto init = handshake_initiator_new(k.a, k.b.public_key, table ? &k.a_dh : nullptr);
    auto resp = handshake_responder_new(k.b);
    auto m1 = handshake_write(*init);
    (void)handshake_read(*resp, *m1, table ? &k.b_dh : nullptr);
    auto m2 = handshake_write(*resp);
    (void)handshake_read(*init, *m2);
    benchmark::DoNotOptimize(session_keys_derive(*init));
    benchmark::DoNotOptimize(session_keys_derive(*resp));
  }
  handshake_rate(state);
}

// The responder's part alone: read an init, write the answer, derive keys.
void BM_HandshakeResponder(benchmark::State& state) {
  HandshakeKeys k;
  const bool table = state.range(0) != 0;
  auto init = handshake_initiator_new(k.a, k.b.public_key);
  auto m1 = *handshake_write(*init);
  for (auto _ : state) {
    auto resp = handshake_responder_new(k.b);
    (void)handshake_read(*resp, m1, table ? &k.b_dh : nullptr);
    benchmark::DoNotOptimize(handshake_write(*resp));
    benchmark::DoNotOptimize(session_keys_derive(*resp));
  }
  handshake_rate(state);
}

}  // namespace

BENCHMARK(BM_SessionSeal)->Arg(64)->Arg(120)->Arg(1420)->Arg(16384);
BENCHMARK(BM_SessionOpen)->Arg(64)->Arg(120)->Arg(1420)->Arg(16384);
BENCHMARK(BM_RawEvpSeal)->Arg(64)->Arg(120)->Arg(1420)->Arg(16384);
BENCHMARK(BM_RawEvpSealReusedCtx)->Arg(64)->Arg(120)->Arg(1420)->Arg(16384);
BENCHMARK(BM_RawEvpOpenReusedCtx)->Arg(64)->Arg(120)->Arg(1420)->Arg(16384);
BENCHMARK(BM_SodiumSeal)->Arg(64)->Arg(120)->Arg(1420)->Arg(16384);
BENCHMARK(BM_SodiumOpen)->Arg(64)->Arg(120)->Arg(1420)->Arg(16384);
BENCHMARK(BM_X25519Shared);
BENCHMARK(BM_X25519Base);
BENCHMARK(BM_X25519EvpPerCall);
BENCHMARK(BM_X25519EvpPrebuilt);
BENCHMARK(BM_Blake2s64);
BENCHMARK(BM_HkdfSha256);
BENCHMARK(BM_Handshake)->Arg(0)->Arg(1);
BENCHMARK(BM_HandshakeResponder)->Arg(0)->Arg(1);

int main(int argc, char** argv) {
  return qf::bench::run_with_targets(
      argc, argv,
      {{"BM_SessionSeal/1420", "seal 1420 B (ns)", 750},
       {"BM_SessionSeal/64", "seal 64 B (ns)", 250},
       {"BM_Handshake/1", "full handshakes, both sides (/s)", 3000, false, "handshakes/s"},
       {"BM_HandshakeResponder/1", "responder answers, crypto only (/s)", 5000, false, "handshakes/s"}});
}
