// Cost of the controller client's local cryptography: one SRP-6a login's
// client side over the 4096-bit group, and sealing/opening a device-call
// envelope.
#include <benchmark/benchmark.h>

#include "client/core/envelope.hpp"
#include "client/core/srp.hpp"

namespace {

using namespace qf::client;

// Salt, verifier and server ephemeral are set up once outside the loop. "010203" is the hex form
// of the salt {1, 2, 3}. Each iteration times a new client ephemeral plus the proof.
void BM_SrpClientSide(benchmark::State& state) {
  Bn k = srp_multiplier();
  Bn x = srp_compute_x(srp_group(), Bytes{1, 2, 3}, "alice", "pw");
  Bn v = srp_power_of_g(srp_group(), x.get());
  Bn b = bn_from_hex("1234567890abcdef1234567890abcdef");
  std::string b_hex = hex_encode(bn_bytes(srp_server_public(srp_group(), k.get(), v.get(), b.get()).get()));
  for (auto _ : state) {
    SrpEphemeral e = srp_client_ephemeral();
    auto proof = srp_client_proof(k.get(), "alice", "pw", "010203", b_hex, e.a.get(), e.A.get());
    benchmark::DoNotOptimize(proof);
  }
}
// Reported in milliseconds.
BENCHMARK(BM_SrpClientSide)->Unit(benchmark::kMillisecond);

void BM_EnvelopeSealOpen(benchmark::State& state) {
  std::string plaintext(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    auto sealed = envelope_seal(plaintext, "device-token");
    auto opened = envelope_open(*sealed, "device-token");
    benchmark::DoNotOptimize(opened);
  }
  // Counts the plaintext once per iteration, although each iteration both seals and opens it.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_EnvelopeSealOpen)->Arg(64)->Arg(4096)->Arg(65536);

}  // namespace
