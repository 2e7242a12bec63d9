/*
 * Converts between the portable SockAddr and the kernel's sockaddr_in and sockaddr_in6 layouts,
 * and parses address text into raw bytes. Ports and IPv6 flow labels change between host and
 * network byte order here. Address bytes are copied unchanged, so SockAddr holds them in network
 * order.
 */
#include "platform/linux/sockaddr_posix.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

namespace qf::platform {

socklen_t to_sockaddr(const SockAddr& a, sockaddr_storage& out) {
  // Zeroing clears sin_zero and any padding, so no stray bytes reach the kernel.
  std::memset(&out, 0, sizeof out);
  if (a.is_v4()) {
    auto* s = reinterpret_cast<sockaddr_in*>(&out);
    s->sin_family = AF_INET;
    s->sin_port = htons(a.port);
    std::memcpy(&s->sin_addr, a.addr.data(), 4);
    return sizeof(sockaddr_in);
  }
  // Any address that is not IPv4 is written as IPv6.
  auto* s = reinterpret_cast<sockaddr_in6*>(&out);
  s->sin6_family = AF_INET6;
  s->sin6_port = htons(a.port);
  s->sin6_flowinfo = htonl(a.flowinfo);
  s->sin6_scope_id = a.scope_id;
  std::memcpy(&s->sin6_addr, a.addr.data(), 16);
  return sizeof(sockaddr_in6);
}

std::optional<SockAddr> from_sockaddr(const sockaddr* sa, socklen_t len) {
  // The family field must be present before it can be read.
  if (sa == nullptr || len < static_cast<socklen_t>(sizeof(sa_family_t))) return std::nullopt;
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in s;
    // Copying into a local struct avoids reading the caller's buffer through a differently typed
    // pointer.
    std::memcpy(&s, sa, sizeof s);
    Ipv4Bytes b;
    std::memcpy(b.data(), &s.sin_addr, 4);
    return SockAddr::v4(b, ntohs(s.sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 s;
    std::memcpy(&s, sa, sizeof s);
    Ipv6Bytes b;
    std::memcpy(b.data(), &s.sin6_addr, 16);
    return SockAddr::v6(b, ntohs(s.sin6_port), ntohl(s.sin6_flowinfo), s.sin6_scope_id);
  }
  return std::nullopt;
}

namespace {

// The whole text must be the address: inet_pton would stop at a NUL.
bool text_has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

std::optional<Ipv4Bytes> ipv4_parse(std::string_view text) {
  if (text_has_nul(text)) return std::nullopt;
  // inet_pton needs a NUL-terminated string, which a string_view does not guarantee.
  std::string s(text);
  in_addr a;
  // inet_pton returns 1 only on success: 0 means malformed text.
  if (::inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  Ipv4Bytes b;
  std::memcpy(b.data(), &a, 4);
  return b;
}

std::optional<Ipv6Bytes> ipv6_parse(std::string_view text) {
  if (text_has_nul(text)) return std::nullopt;
  std::string s(text);
  in6_addr a;
  if (::inet_pton(AF_INET6, s.c_str(), &a) != 1) return std::nullopt;
  Ipv6Bytes b;
  std::memcpy(b.data(), &a, 16);
  return b;
}

}  // namespace qf::platform
