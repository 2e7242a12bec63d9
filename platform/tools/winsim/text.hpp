#pragma once
// Address and number texts as the simulated tools read and print them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace winsim {

struct Addr {
  bool v6 = false;
  std::array<std::uint8_t, 16> b{};  // IPv4 in the first four bytes

  friend bool operator==(const Addr&, const Addr&) = default;
};

struct Cidr {
  Addr addr;
  int len = 0;
};

std::optional<Addr> ip4_parse(std::string_view s);
std::optional<Addr> ip6_parse(std::string_view s);
std::optional<Addr> ip_parse(std::string_view s);
std::optional<std::uint32_t> u32_parse(std::string_view s);
// Prefix length of a contiguous dotted mask.
std::optional<int> mask_prefix(std::string_view s);
// "a.b.c.d/n" or "v6/n"; a bare address is a host prefix when `bare_ok`.
std::optional<Cidr> cidr_parse(std::string_view s, bool bare_ok = false);
bool ifname_ok(std::string_view s);

std::string addr_text(const Addr& a);
std::string cidr_text(const Cidr& c);
// The unspecified address of the family ("0.0.0.0" or "::").
std::string unspecified(bool v6);
bool cidr_contains(const Cidr& c, const Addr& a);
// The prefix with its host bits cleared.
Cidr cidr_network(Cidr c);

}  // namespace winsim
