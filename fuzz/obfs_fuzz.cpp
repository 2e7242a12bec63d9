// The camouflage unwrap: a datagram either passes unchanged or loses exactly
// one header, and what was stripped re-wraps to the datagram (first byte
// aside: any long-header first byte is accepted). A wrapped payload always
// strips back to itself.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "mesh0/device/obfs.hpp"

using namespace qf::mesh0;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> buf(data, data + size);
  const std::size_t len = obfs_strip(buf, buf.size());
  if (len == size) {
    QF_FUZZ_CHECK(std::equal(buf.begin(), buf.end(), data));
  } else {
    QF_FUZZ_CHECK(len + kObfsHeaderLen == size);
    Dcid dcid;
    std::copy_n(data + 6, kDcidLen, dcid.begin());
    auto again = obfs_wrap(dcid, data[18], std::span(buf.data(), len));
    QF_FUZZ_CHECK(again.has_value());
    QF_FUZZ_CHECK(std::equal(again->begin() + 1, again->end(), data + 1, data + size));
  }

  // The other direction: the input as a payload.
  if (size == 0 || size > kObfsMaxPayload) return 0;
  Dcid dcid{};
  std::copy_n(data, std::min(size, kDcidLen), dcid.begin());
  auto wrapped = obfs_wrap(dcid, static_cast<std::uint8_t>(size), std::span(data, size));
  QF_FUZZ_CHECK(wrapped.has_value());
  QF_FUZZ_CHECK(obfs_strip(*wrapped, wrapped->size()) == size);
  QF_FUZZ_CHECK(std::equal(data, data + size, wrapped->begin()));
  return 0;
}
