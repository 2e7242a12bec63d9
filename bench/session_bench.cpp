// Per-packet cost of sealing and opening mesh0 packets next to the raw
// OpenSSL ChaCha20-Poly1305 cost at the same size (fresh context per call,
// as a naive caller would do), and full handshakes per second.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

#include "mesh0/crypto/handshake.hpp"
#include "mesh0/crypto/keys.hpp"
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

void BM_Handshake(benchmark::State& state) {
  Key32 a = *key_decode(keypair_generate()->second);
  Key32 b = *key_decode(keypair_generate()->second);
  Key32 b_pub = *public_key_from_private(b);
  for (auto _ : state) {
    auto init = handshake_initiator_new(a, b_pub);
    auto resp = handshake_responder_new(b);
    auto m1 = handshake_write(*init);
    (void)handshake_read(*resp, *m1);
    auto m2 = handshake_write(*resp);
    (void)handshake_read(*init, *m2);
    benchmark::DoNotOptimize(session_keys_derive(*init));
    benchmark::DoNotOptimize(session_keys_derive(*resp));
  }
  state.counters["handshakes/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_SessionSeal)->Arg(64)->Arg(1420)->Arg(16384);
BENCHMARK(BM_SessionOpen)->Arg(64)->Arg(1420)->Arg(16384);
BENCHMARK(BM_RawEvpSeal)->Arg(64)->Arg(1420)->Arg(16384);
BENCHMARK(BM_RawEvpSealReusedCtx)->Arg(64)->Arg(1420)->Arg(16384);
BENCHMARK(BM_RawEvpOpenReusedCtx)->Arg(64)->Arg(1420)->Arg(16384);
BENCHMARK(BM_Handshake);
