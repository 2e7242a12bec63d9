#pragma once
// A socket address as a plain value: IPv4 or IPv6 bytes, port, and for IPv6
// the flow information and scope id. No operating-system types here; the
// conversions to and from the system's socket addresses live with the
// platform's sockets (platform/linux/sockaddr_posix.hpp).

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qf::platform {

using Ipv4Bytes = std::array<std::uint8_t, 4>;
using Ipv6Bytes = std::array<std::uint8_t, 16>;

struct SockAddr {
  enum class Family : std::uint8_t { V4, V6 };

  Family family = Family::V4;
  // IPv4 uses the first 4 bytes; the rest stay zero.
  Ipv6Bytes addr{};
  std::uint16_t port = 0;      // host byte order
  std::uint32_t flowinfo = 0;  // IPv6 only
  std::uint32_t scope_id = 0;  // IPv6 only

  static SockAddr v4(Ipv4Bytes a, std::uint16_t port);
  static SockAddr v6(const Ipv6Bytes& a, std::uint16_t port, std::uint32_t flowinfo = 0, std::uint32_t scope_id = 0);

  bool is_v4() const { return family == Family::V4; }
  bool is_v6() const { return family == Family::V6; }
  Ipv4Bytes v4_bytes() const { return {addr[0], addr[1], addr[2], addr[3]}; }

  // Exact equality and a total order over every field (family first).
  friend auto operator<=>(const SockAddr&, const SockAddr&) = default;
  friend bool operator==(const SockAddr&, const SockAddr&) = default;
};

// Standard text form: "a.b.c.d:port"; "[v6]:port" with the RFC 5952
// compressed lower-case address ("::ffff:a.b.c.d" for IPv4-mapped addresses)
// and "%scope" inside the brackets when the scope id is not 0.
std::string to_string(const SockAddr& a);
// "a.b.c.d"
std::string ipv4_to_string(const Ipv4Bytes& a);
// RFC 5952 text of the 16 bytes, without brackets.
std::string ipv6_to_string(const Ipv6Bytes& a);

// Parses "a.b.c.d:port" or "[v6]:port" (optionally "[v6%scope]:port").
std::optional<SockAddr> sockaddr_parse(std::string_view text);
// Parses a dotted IPv4 address.
std::optional<Ipv4Bytes> ipv4_parse(std::string_view text);
// Parses an IPv6 address text (no brackets).
std::optional<Ipv6Bytes> ipv6_parse(std::string_view text);

// The IPv4-mapped IPv6 form ::ffff:a.b.c.d of an IPv4 address (same port,
// flow 0, scope 0); an IPv6 address is returned unchanged.
SockAddr sockaddr_v4_mapped(const SockAddr& a);

struct SockAddrHash {
  std::size_t operator()(const SockAddr& a) const noexcept;
};

}  // namespace qf::platform

template <>
struct std::hash<qf::platform::SockAddr> : qf::platform::SockAddrHash {};

template <>
struct fmt::formatter<qf::platform::SockAddr> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const qf::platform::SockAddr& a, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(qf::platform::to_string(a), ctx);
  }
};
