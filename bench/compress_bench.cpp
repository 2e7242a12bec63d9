// Per-packet cost of payload compression at 1420 bytes: entropy check,
// compress + pad, decompress, with and without a shared dictionary, plus the
// per-turn codec build; beside them zstd's own cost for the same payloads at
// the same level and dictionary, and the targets (our cost within 1.2x of
// zstd's own).

#include <benchmark/benchmark.h>
#include <zstd.h>

#include <random>
#include <string>
#include <vector>

#include "bench/bench_targets.hpp"
#include "mesh0/codec/comp.hpp"

namespace {

using qf::mesh0::DictRecordPtr;
using Bytes = std::vector<std::uint8_t>;

// Builds an n-byte packet: 0x45 0x00, then words picked by an mt19937 seeded with seed, appended
// until at least n bytes, then cut to exactly n. The same seed gives the same bytes, so every
// benchmark here that uses seed 7 works on one identical payload.
Bytes text_packet(std::size_t n, unsigned seed) {
  static const std::string words[] = {
      "GET ",     "/api/v1/items",      " HTTP/1.1\r\n", "Host: example.internal\r\n", "Accept: application/json\r\n",
      "{\"id\":", "\"name\":\"item\",", "}\r\n"};
  std::mt19937 rng(seed);
  Bytes out = {0x45, 0x00};
  while (out.size() < n) {
    const std::string& w = words[rng() % 8];
    out.insert(out.end(), w.begin(), w.end());
  }
  out.resize(n);
  return out;
}

constexpr int kLevel = 9;

// Appends 1420-byte packets from seeds 1000 upward until the size reaches 65536 and does not trim.
// 46 packets give 65320 bytes, so a 47th is added, for 66740 bytes. Both record and ZstdOwn call
// this, so both sides use the same dictionary.
Bytes dict_bytes() {
  Bytes dict;
  for (unsigned s = 1000; dict.size() < 65536; ++s) {
    Bytes p = text_packet(1420, s);
    dict.insert(dict.end(), p.begin(), p.end());
  }
  return dict;
}

// Both records use kLevel, which is also the level ZstdOwn uses, so the two sides compress at the
// same level.
DictRecordPtr record(bool with_dict) {
  if (!with_dict) return *qf::mesh0::dict_plain(0, kLevel);
  return *qf::mesh0::dict_load(0, 1, dict_bytes(), 0, kLevel);
}

// zstd alone: one reused context, the dictionary digested once.
struct ZstdOwn {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  // These stay null without a dictionary; compress and decompress test them to choose between the
  // dictionary and plain zstd calls.
  ZSTD_CDict* cdict = nullptr;
  ZSTD_DDict* ddict = nullptr;
  explicit ZstdOwn(bool with_dict) {
    if (!with_dict) return;
    Bytes d = dict_bytes();
    cdict = ZSTD_createCDict(d.data(), d.size(), kLevel);
    ddict = ZSTD_createDDict(d.data(), d.size());
  }
  ~ZstdOwn() {
    ZSTD_freeCDict(cdict);
    ZSTD_freeDDict(ddict);
    ZSTD_freeCCtx(cctx);
    ZSTD_freeDCtx(dctx);
  }
  // Returns the compressed size or a zstd error code. out must already be sized; the callers use
  // ZSTD_compressBound.
  std::size_t compress(Bytes& out, const Bytes& in) {
    return cdict ? ZSTD_compress_usingCDict(cctx, out.data(), out.size(), in.data(), in.size(), cdict)
                 : ZSTD_compressCCtx(cctx, out.data(), out.size(), in.data(), in.size(), kLevel);
  }
  // n is the compressed length, which is passed instead of in.size() because the packed buffer is
  // larger than its contents.
  std::size_t decompress(Bytes& out, const Bytes& in, std::size_t n) {
    return ddict ? ZSTD_decompress_usingDDict(dctx, out.data(), out.size(), in.data(), n, ddict)
                 : ZSTD_decompressDCtx(dctx, out.data(), out.size(), in.data(), n);
  }
};

void BM_ZstdOwnCompress(benchmark::State& state) {
  ZstdOwn z(state.range(0) != 0);
  Bytes pkt = text_packet(1420, 7), out(ZSTD_compressBound(1420));
  for (auto _ : state) benchmark::DoNotOptimize(z.compress(out, pkt));
  state.SetBytesProcessed(std::int64_t(state.iterations()) * 1420);
}

void BM_ZstdOwnDecompress(benchmark::State& state) {
  ZstdOwn z(state.range(0) != 0);
  Bytes pkt = text_packet(1420, 7), packed(ZSTD_compressBound(1420)), out(1500);
  // Compresses once outside the loop, so only decompression is timed.
  const std::size_t n = z.compress(packed, pkt);
  for (auto _ : state) benchmark::DoNotOptimize(z.decompress(out, packed, n));
  state.SetBytesProcessed(std::int64_t(state.iterations()) * 1420);
}

void BM_Compress(benchmark::State& state) {
  auto rec = record(state.range(0) != 0);
  auto codec = *qf::mesh0::session_codec_new(rec);
  qf::mesh0::CompressSetup setup;
  setup.mode = qf::mesh0::kCompressModeOn;
  Bytes pkt = text_packet(1420, 7);
  std::size_t wire = 0;
  for (auto _ : state) {
    // When the check returns true, the iteration is counted but nothing is compressed, and wire
    // keeps its earlier value.
    if (qf::mesh0::compress_entropy_check(setup, pkt)) continue;
    auto seg = qf::mesh0::compress_payload(codec, pkt);
    auto payload = qf::mesh0::compress_frame_pad(*seg, pkt.size(), 64);
    wire = payload->size();
    benchmark::DoNotOptimize(payload);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * 1420);
  // The size of the last payload produced, reported beside the time.
  state.counters["wire_bytes"] = double(wire);
}

void BM_Decompress(benchmark::State& state) {
  auto rec = record(state.range(0) != 0);
  auto codec = *qf::mesh0::session_codec_new(rec);
  Bytes pkt = text_packet(1420, 7);
  auto seg = *qf::mesh0::compress_payload(codec, pkt);
  for (auto _ : state) {
    auto plain = qf::mesh0::decompress_with_tag(codec, seg, 1500);
    benchmark::DoNotOptimize(plain);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * 1420);
}

// Builds a fresh codec from the same record in each iteration, so only codec construction is
// timed; no byte count is set.
void BM_CodecPerTurn(benchmark::State& state) {
  auto rec = record(state.range(0) != 0);
  for (auto _ : state) {
    auto codec = qf::mesh0::session_codec_new(rec);
    benchmark::DoNotOptimize(codec);
  }
}

void BM_RandomPayloadSkipped(benchmark::State& state) {
  qf::mesh0::CompressSetup setup;
  setup.mode = qf::mesh0::kCompressModeOn;
  // Fills 1420 bytes from an mt19937 seeded with 3; only the entropy check is timed.
  Bytes pkt(1420);
  std::mt19937 rng(3);
  for (auto& b : pkt) b = std::uint8_t(rng());
  for (auto _ : state) benchmark::DoNotOptimize(qf::mesh0::compress_entropy_check(setup, pkt));
}

// Arg 0 and 1 yield run names such as "BM_Compress/dict:0", which are the names main's targets
// look up.
BENCHMARK(BM_Compress)->ArgName("dict")->Arg(0)->Arg(1);
BENCHMARK(BM_Decompress)->ArgName("dict")->Arg(0)->Arg(1);
BENCHMARK(BM_CodecPerTurn)->ArgName("dict")->Arg(0)->Arg(1);
BENCHMARK(BM_RandomPayloadSkipped);
BENCHMARK(BM_ZstdOwnCompress)->ArgName("dict")->Arg(0)->Arg(1);
BENCHMARK(BM_ZstdOwnDecompress)->ArgName("dict")->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
  using T = qf::bench::Target;
  std::vector<T> targets;
  // For each dictionary setting, two ratio targets: our time may be at most 1.2 times zstd's time
  // for the same setting. Example: if BM_ZstdOwnCompress/dict:1 takes 2000 ns, the limit for
  // BM_Compress/dict:1 is 2400 ns.
  for (const char* d : {"0", "1"}) {
    const std::string dict = std::string("/dict:") + d;
    const std::string what = std::string(d[0] == '1' ? " with dictionary" : " no dictionary");
    targets.push_back(
        T{"BM_Compress" + dict, "compress 1420 B (ns)," + what, 1.2, true, {}, "BM_ZstdOwnCompress" + dict});
    targets.push_back(
        T{"BM_Decompress" + dict, "decompress 1420 B (ns)," + what, 1.2, true, {}, "BM_ZstdOwnDecompress" + dict});
  }
  return qf::bench::run_with_targets(argc, argv, targets);
}
