// Offload-header frames. A frame from the device splits into packets that,
// coalesced again, split back into the same packets. Packets coalesced into
// frames always give frames the device takes and that split again; split
// and coalesced once more, nothing changes (a fixed point).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "mesh0/device/tun_offload.hpp"

using namespace qf::mesh0;

namespace {

std::vector<PacketBytes> split(std::span<const std::uint8_t> frame, bool* ok = nullptr) {
  PacketBytes out;
  SegmentList segs;
  auto r = vnet_split(frame, out, segs);
  if (ok) *ok = r.has_value();
  if (!r) {
    QF_FUZZ_CHECK(out.empty() && segs.empty() && !r.error().empty());
    return {};
  }
  std::vector<PacketBytes> pkts;
  for (auto s : segs) {
    QF_FUZZ_CHECK(s.offset + s.len <= out.size());
    pkts.emplace_back(out.begin() + s.offset, out.begin() + s.offset + s.len);
  }
  return pkts;
}

// Coalesces and splits again; every frame must be one the device takes.
std::vector<PacketBytes> through_device(const std::vector<PacketBytes>& pkts) {
  std::vector<PacketBytes> back;
  for (const auto& f : tun_coalesce(pkts)) {
    QF_FUZZ_CHECK(vnet_frame_write_check(f.size(), true, "fuzz0").has_value());
    bool ok = false;
    auto part = split(f, &ok);
    QF_FUZZ_CHECK(ok);
    back.insert(back.end(), part.begin(), part.end());
  }
  return back;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {  // one frame from the device
    auto pkts = split({data + 1, size - 1});
    if (!pkts.empty()) QF_FUZZ_CHECK(through_device(pkts) == pkts);
    return 0;
  }
  FuzzedDataProvider in(data + 1, size - 1);  // packets to write
  std::vector<PacketBytes> pkts;
  while (in.remaining_bytes() > 0 && pkts.size() < 64) {
    auto p = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(1, 9000));
    if (!p.empty()) pkts.push_back(std::move(p));  // an empty packet is never written (a header-only frame)
  }
  for (const auto& p : pkts) (void)tcp_view_parse(p);
  auto once = through_device(pkts);
  QF_FUZZ_CHECK(through_device(once) == once);
  return 0;
}
