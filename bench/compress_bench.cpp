// Per-packet cost of payload compression at 1420 bytes: entropy check,
// compress + pad, decompress, with and without a shared dictionary, plus the
// per-turn codec build.

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "mesh0/codec/comp.hpp"

namespace {

using qf::mesh0::DictRecordPtr;
using Bytes = std::vector<std::uint8_t>;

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

DictRecordPtr record(bool with_dict) {
  if (!with_dict) return *qf::mesh0::dict_plain(0, 9);
  Bytes dict;
  for (unsigned s = 1000; dict.size() < 65536; ++s) {
    Bytes p = text_packet(1420, s);
    dict.insert(dict.end(), p.begin(), p.end());
  }
  return *qf::mesh0::dict_load(0, 1, dict, 0, 9);
}

void BM_Compress(benchmark::State& state) {
  auto rec = record(state.range(0) != 0);
  auto codec = *qf::mesh0::session_codec_new(rec);
  qf::mesh0::CompressSetup setup;
  setup.mode = qf::mesh0::kCompressModeOn;
  Bytes pkt = text_packet(1420, 7);
  std::size_t wire = 0;
  for (auto _ : state) {
    if (qf::mesh0::compress_entropy_check(setup, pkt)) continue;
    auto seg = qf::mesh0::compress_payload(codec, pkt);
    auto payload = qf::mesh0::compress_frame_pad(*seg, pkt.size(), 64);
    wire = payload->size();
    benchmark::DoNotOptimize(payload);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * 1420);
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
  Bytes pkt(1420);
  std::mt19937 rng(3);
  for (auto& b : pkt) b = std::uint8_t(rng());
  for (auto _ : state) benchmark::DoNotOptimize(qf::mesh0::compress_entropy_check(setup, pkt));
}

BENCHMARK(BM_Compress)->ArgName("dict")->Arg(0)->Arg(1);
BENCHMARK(BM_Decompress)->ArgName("dict")->Arg(0)->Arg(1);
BENCHMARK(BM_CodecPerTurn)->ArgName("dict")->Arg(0)->Arg(1);
BENCHMARK(BM_RandomPayloadSkipped);

}  // namespace
