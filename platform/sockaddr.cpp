/*
 * Builds, prints, parses and hashes socket addresses. IPv6 text uses the compressed form: the
 * longest run of two or more zero groups becomes "::", and a v4-mapped address prints its last
 * four bytes dotted. Parsing accepts "a.b.c.d:port" or "[v6%scope]:port".
 */
#include "platform/sockaddr.hpp"

#include <algorithm>

namespace qf::platform {
namespace {

// True for ::ffff:a.b.c.d, that is, ten zero bytes followed by two 0xff bytes.
bool is_v4_mapped(const Ipv6Bytes& a) {
  return std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; }) && a[10] == 0xff &&
         a[11] == 0xff;
}

std::uint16_t group(const Ipv6Bytes& a, int i) { return static_cast<std::uint16_t>(a[2 * i] << 8 | a[2 * i + 1]); }

// The longest run of two or more zero groups (the first on a tie), as
// [start, start + len); len 0 when there is none.
std::pair<int, int> longest_zero_run(const Ipv6Bytes& a) {
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (group(a, i) != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && group(a, j) == 0) ++j;
    // Strict greater-than keeps the first run on a tie; for example, groups 1:0:0:2:0:0:3:4 give
    // start 1 and length 2.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  // A lone zero group is printed as "0", not as "::".
  if (best_len < 2) return {-1, 0};
  return {best, best_len};
}

}  // namespace

SockAddr SockAddr::v4(Ipv4Bytes a, std::uint16_t port) {
  SockAddr s;
  s.family = Family::V4;
  std::copy(a.begin(), a.end(), s.addr.begin());
  s.port = port;
  return s;
}

SockAddr SockAddr::v6(const Ipv6Bytes& a, std::uint16_t port, std::uint32_t flowinfo, std::uint32_t scope_id) {
  SockAddr s;
  s.family = Family::V6;
  s.addr = a;
  s.port = port;
  s.flowinfo = flowinfo;
  s.scope_id = scope_id;
  return s;
}

std::string ipv4_to_string(const Ipv4Bytes& a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

std::string ipv6_to_string(const Ipv6Bytes& a) {
  if (is_v4_mapped(a)) return fmt::format("::ffff:{}.{}.{}.{}", a[12], a[13], a[14], a[15]);
  auto [start, len] = longest_zero_run(a);
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == start) {
      out += "::";
      // Skips the rest of the run. For groups 1:0:0:0:0:0:0:1 (run at 1, length 6) the loop writes
      // "1", then "::", then jumps to group 7; since out ends in ':', no colon is added, giving
      // "1::1".
      i += len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", group(a, i));
  }
  return out;
}

std::string to_string(const SockAddr& a) {
  if (a.is_v4()) return fmt::format("{}:{}", ipv4_to_string(a.v4_bytes()), a.port);
  // A non-zero scope id goes after '%' inside the brackets, the form sockaddr_parse reads back.
  if (a.scope_id != 0) return fmt::format("[{}%{}]:{}", ipv6_to_string(a.addr), a.scope_id, a.port);
  return fmt::format("[{}]:{}", ipv6_to_string(a.addr), a.port);
}

std::optional<SockAddr> sockaddr_parse(std::string_view text) {
  // Splitting at the last colon keeps "[::1]" whole as the host in "[::1]:53"; an empty port is
  // refused.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 >= text.size()) return std::nullopt;
  unsigned port = 0;
  for (char c : text.substr(colon + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so a long digit string is refused before it can overflow.
    if (port > 65535) return std::nullopt;
  }
  auto host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    std::uint32_t scope = 0;
    if (auto pct = host.find('%'); pct != std::string_view::npos) {
      auto digits = host.substr(pct + 1);
      if (digits.empty()) return std::nullopt;
      for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t next = std::uint64_t{scope} * 10 + static_cast<unsigned>(c - '0');
        // The scope is accumulated in 64 bits, so a value above 4294967295 is refused instead of
        // wrapping.
        if (next > 0xffffffffu) return std::nullopt;
        scope = static_cast<std::uint32_t>(next);
      }
      host = host.substr(0, pct);
    }
    auto v6 = ipv6_parse(host);
    if (!v6) return std::nullopt;
    return SockAddr::v6(*v6, static_cast<std::uint16_t>(port), 0, scope);
  }
  // A host without brackets is parsed as IPv4 only.
  auto v4 = ipv4_parse(host);
  if (!v4) return std::nullopt;
  return SockAddr::v4(*v4, static_cast<std::uint16_t>(port));
}

// Turns an IPv4 address into ::ffff:a.b.c.d with the same port; an IPv6 address is returned
// unchanged.
SockAddr sockaddr_v4_mapped(const SockAddr& a) {
  if (a.is_v6()) return a;
  Ipv6Bytes m{};
  m[10] = 0xff;
  m[11] = 0xff;
  std::copy(a.addr.begin(), a.addr.begin() + 4, m.begin() + 12);
  return SockAddr::v6(m, a.port);
}

std::size_t SockAddrHash::operator()(const SockAddr& a) const noexcept {
  // FNV-1a over every field that equality looks at.
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&h](std::uint8_t b) {
    h ^= b;
    h *= 0x100000001b3ull;
  };
  mix(static_cast<std::uint8_t>(a.family));
  for (auto b : a.addr) mix(b);
  mix(static_cast<std::uint8_t>(a.port >> 8));
  mix(static_cast<std::uint8_t>(a.port));
  for (int s = 0; s < 32; s += 8) mix(static_cast<std::uint8_t>(a.flowinfo >> s));
  for (int s = 0; s < 32; s += 8) mix(static_cast<std::uint8_t>(a.scope_id >> s));
  return static_cast<std::size_t>(h);
}

}  // namespace qf::platform
