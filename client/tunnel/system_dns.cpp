/*
 * Asks PowerShell for every interface's DNS server addresses, joined into one space-separated
 * line. It then filters them, sorts them and drops duplicates, giving a list of address texts.
 */
#include "client/tunnel/system_dns.hpp"

#include "client/tunnel/console_output.hpp"
#include "client/tunnel/ip_addr.hpp"
#include "client/tunnel/powershell_query.hpp"

#include <algorithm>

namespace qf::client {
namespace {

std::vector<std::string> sorted_unique(std::vector<std::string> v) {
  // Tokens keep their printed spelling, so sorting and deduplication compare texts.
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

}  // namespace

std::vector<std::string> system_dns_v4_read(std::string_view output) {
  std::vector<std::string> kept;
  for (auto token : split_white(output)) {
    auto a = ipv4_addr_parse(token);
    // Tokens that are not IPv4, IPv6 ones included, are dropped, and so is any address whose first
    // octet is 127.
    if (a && (*a)[0] != 127) kept.emplace_back(token);
  }
  return sorted_unique(std::move(kept));
}

std::vector<std::string> system_dns_v6_read(std::string_view output) {
  std::vector<std::string> kept;
  for (auto token : split_white(output)) {
    // Accepts either family, then keeps only the IPv6 values.
    auto a = ip_addr_parse(token);
    const auto* v6 = a ? std::get_if<platform::Ipv6Bytes>(&*a) : nullptr;
    if (v6 == nullptr) continue;
    platform::Ipv6Bytes loopback{};
    loopback[15] = 1;
    unsigned head = unsigned{(*v6)[0]} << 8 | (*v6)[1];
    // head holds the first 16 bits, and masking with 0xff80 keeps nine of them, so fe80:: and
    // fec0:: (0xfec0 & 0xff80 = 0xfe80) both drop.
    if (*v6 == loopback || (head & 0xff80) == 0xfe80) continue;
    kept.emplace_back(token);
  }
  return sorted_unique(std::move(kept));
}

std::vector<std::string> system_dns_v4() {
  auto out =
      powershell_query("(Get-DnsClientServerAddress -AddressFamily IPv4 | ForEach-Object ServerAddresses) -join ' '");
  return out ? system_dns_v4_read(*out) : std::vector<std::string>{};
}

std::vector<std::string> system_dns_v6() {
  auto out =
      powershell_query("(Get-DnsClientServerAddress -AddressFamily IPv6 | ForEach-Object ServerAddresses) -join ' '");
  return out ? system_dns_v6_read(*out) : std::vector<std::string>{};
}

}  // namespace qf::client
