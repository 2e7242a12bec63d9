// Cost of sending a run of equal-size datagrams to one destination: one
// system call per datagram, one call for the run (sendmmsg), one segmented
// send (UDP GSO). The receiver never reads, so the kernel drops what does not
// fit and the sender never waits.

#include "mesh0/device/transport.hpp"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

using namespace qf::mesh0;

struct Setup {
  UdpTransport tx;
  qf::platform::UdpSocket rx;
  SockAddr to;
  std::vector<std::vector<std::uint8_t>> bufs;
  std::vector<Bytes> run;

  Setup(std::size_t count, std::size_t seg) {
    tx = std::move(*udp_bind(0));
    rx = std::move(*qf::platform::UdpSocket::create(SockAddr::Family::V4));
    (void)rx.bind(SockAddr::v4({127, 0, 0, 1}, 0));
    to = *rx.local_addr();
    bufs.assign(count, std::vector<std::uint8_t>(seg, 0x5a));
    run.assign(bufs.begin(), bufs.end());
  }
};

void BM_OneCallPerDatagram(benchmark::State& state) {
  Setup s(static_cast<std::size_t>(state.range(0)), 1200);
  for (auto _ : state) {
    for (auto d : s.run) benchmark::DoNotOptimize(udp_send_to(s.tx, d, s.to));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_OneCallPerRun(benchmark::State& state) {
  Setup s(static_cast<std::size_t>(state.range(0)), 1200);
  s.tx.segmented_send_ok = false;
  for (auto _ : state) benchmark::DoNotOptimize(udp_send_gso(s.tx, s.run, 1200, s.to));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_SegmentedSend(benchmark::State& state) {
  Setup s(static_cast<std::size_t>(state.range(0)), 1200);
  for (auto _ : state) benchmark::DoNotOptimize(udp_send_gso(s.tx, s.run, 1200, s.to));
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetLabel(s.tx.segmented_send_ok ? "segmented" : "segmentation refused: per-run fallback");
}

BENCHMARK(BM_OneCallPerDatagram)->Arg(16)->Arg(48);
BENCHMARK(BM_OneCallPerRun)->Arg(16)->Arg(48);
BENCHMARK(BM_SegmentedSend)->Arg(16)->Arg(48);

}  // namespace
