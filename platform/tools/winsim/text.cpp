/*
 * Reads and prints the address, prefix, mask and number texts the tools use, and does bitwise
 * prefix tests on Addr bytes. IPv4 is parsed strictly here. IPv6 passes a character filter and
 * then goes to the platform parser. Prefix parsing keeps host bits; cidr_network clears them.
 */
#include "text.hpp"

#include "platform/sockaddr.hpp"

#include <algorithm>

namespace winsim {

std::optional<Addr> ip4_parse(std::string_view s) {
  if (s.empty() || s.size() > 15) return std::nullopt;
  Addr a;
  int part = 0;
  std::size_t i = 0;
  while (part < 4) {
    std::size_t start = i;
    unsigned v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3)
      v = v * 10 + static_cast<unsigned>(s[i++] - '0');
    std::size_t n = i - start;
    if (n == 0 || v > 255 || (n > 1 && s[start] == '0')) return std::nullopt;
    a.b[static_cast<std::size_t>(part++)] = static_cast<std::uint8_t>(v);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != s.size()) return std::nullopt;
  return a;
}

std::optional<Addr> ip6_parse(std::string_view s) {
  // Only hex digits, colons and dots pass, so a zone suffix such as "%eth0" or brackets are
  // rejected.
  if (s.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) return std::nullopt;
  auto b = qf::platform::ipv6_parse(s);
  if (!b) return std::nullopt;
  Addr a;
  a.v6 = true;
  a.b = *b;
  return a;
}

std::optional<Addr> ip_parse(std::string_view s) {
  // IPv4 is tried first; text that fails it still goes to the IPv6 parser.
  if (auto a = ip4_parse(s)) return a;
  return ip6_parse(s);
}

std::optional<std::uint32_t> u32_parse(std::string_view s) {
  // At most 10 digits keeps the 64-bit sum from overflowing before the 32-bit limit check. Signs
  // and spaces are rejected.
  if (s.empty() || s.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > 0xffffffffu) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

std::optional<int> mask_prefix(std::string_view s) {
  auto a = ip4_parse(s);
  if (!a) return std::nullopt;
  std::uint32_t v = std::uint32_t{a->b[0]} << 24 | std::uint32_t{a->b[1]} << 16 | std::uint32_t{a->b[2]} << 8 | a->b[3];
  int len = 0;
  while (len < 32 && (v & (0x80000000u >> len))) ++len;
  std::uint32_t want = len == 0 ? 0 : ~std::uint32_t{0} << (32 - len);
  if (v != want) return std::nullopt;
  return len;
}

std::optional<Cidr> cidr_parse(std::string_view s, bool bare_ok) {
  auto slash = s.find('/');
  if (slash == std::string_view::npos) {
    if (!bare_ok) return std::nullopt;
    auto a = ip_parse(s);
    if (!a) return std::nullopt;
    return Cidr{*a, a->v6 ? 128 : 32};
  }
  auto a = ip_parse(s.substr(0, slash));
  auto len_text = s.substr(slash + 1);
  auto len = len_text.size() <= 3 ? u32_parse(len_text) : std::nullopt;
  if (!a || !len || *len > (a->v6 ? 128u : 32u)) return std::nullopt;
  return Cidr{*a, static_cast<int>(*len)};
}

bool ifname_ok(std::string_view s) {
  // At most 15 characters, and neither "." nor "..". Slashes, quotes, colons, spaces and control
  // characters are refused.
  if (s.empty() || s.size() > 15 || s == "." || s == "..") return false;
  return std::none_of(s.begin(), s.end(), [](char c) {
    return c == '/' || c == '"' || c == ':' || c == '\'' || static_cast<unsigned char>(c) <= ' ';
  });
}

std::string addr_text(const Addr& a) {
  if (!a.v6) return qf::platform::ipv4_to_string({a.b[0], a.b[1], a.b[2], a.b[3]});
  return qf::platform::ipv6_to_string(a.b);
}

std::string cidr_text(const Cidr& c) { return addr_text(c.addr) + "/" + std::to_string(c.len); }

std::string unspecified(bool v6) { return v6 ? "::" : "0.0.0.0"; }

bool cidr_contains(const Cidr& c, const Addr& a) {
  if (c.addr.v6 != a.v6) return false;
  // Only the first `len` bits are compared, so length 0 matches every address of the same family.
  // An address of the other family never matches.
  for (int bit = 0; bit < c.len; ++bit) {
    auto byte = static_cast<std::size_t>(bit / 8);
    std::uint8_t m = static_cast<std::uint8_t>(0x80u >> (bit % 8));
    if ((c.addr.b[byte] & m) != (a.b[byte] & m)) return false;
  }
  return true;
}

Cidr cidr_network(Cidr c) {
  int total = c.addr.v6 ? 128 : 32;
  for (int bit = c.len; bit < total; ++bit) {
    auto byte = static_cast<std::size_t>(bit / 8);
    c.addr.b[byte] = static_cast<std::uint8_t>(c.addr.b[byte] & ~(0x80u >> (bit % 8)));
  }
  return c;
}

}  // namespace winsim
