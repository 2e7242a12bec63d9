// A datagram from a company DNS server, through the leak probe's judge: the
// verdict depends on the header alone, and only the reply to this query
// (its id, the response bit) can pass or fail the server.
#include <cstdint>
#include <span>
#include <string_view>

#include "client/dns/dns_probe.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace qf::client;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> reply(data, size);
  constexpr std::string_view kName = "probe.example";
  const std::uint16_t id = size >= 2 ? static_cast<std::uint16_t>(data[0] << 8 | data[1]) : 0x1234;
  auto v = dns_probe_judge(reply, id, kName);
  using K = DnsProbeVerdict::Kind;
  bool ours = size >= kDnsHeaderLen && (data[2] & 0x80) != 0;
  QF_FUZZ_CHECK((v.kind == K::NotOurs) == !ours);
  QF_FUZZ_CHECK((v.kind == K::Pass) == v.message.empty());
  if (ours) {
    bool pass = (data[3] & 0x0f) == 0 && (data[6] != 0 || data[7] != 0);
    QF_FUZZ_CHECK((v.kind == K::Pass) == pass);
    // The header decides: the same first 12 bytes give the same verdict.
    auto head = dns_probe_judge(reply.first(kDnsHeaderLen), id, kName);
    QF_FUZZ_CHECK(head.kind == v.kind && head.message == v.message);
  }
  // Another id is never the reply to this query.
  auto other = dns_probe_judge(reply, static_cast<std::uint16_t>(id ^ 0x8001), kName);
  QF_FUZZ_CHECK(other.kind == K::NotOurs);
  return 0;
}
