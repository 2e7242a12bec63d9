/*
 * Resolves a host and a decimal port to the first IPv4 address getaddrinfo returns, or nullopt.
 */
#include "platform/resolve.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

namespace qf::platform {

std::optional<Ipv4Bytes> resolve_first_ipv4(std::string_view host, std::string_view port) {
  // The port must be 1 to 5 decimal digits; "65536" passes this check but fails the range check
  // below.
  if (host.empty() || port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  std::string name(host), service(port);
  // An embedded NUL would silently cut the name at c_str(), so such names are rejected.
  if (name.find('\0') != std::string::npos) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  // AI_NUMERICSERV stops getaddrinfo from looking up service names.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (::getaddrinfo(name.c_str(), service.c_str(), &hints, &list) != 0 || list == nullptr) return std::nullopt;
  std::optional<Ipv4Bytes> found;
  for (auto* a = list; a != nullptr && !found; a = a->ai_next) {
    if (a->ai_family != AF_INET || a->ai_addrlen < sizeof(sockaddr_in)) continue;
    sockaddr_in sin;
    std::memcpy(&sin, a->ai_addr, sizeof sin);
    Ipv4Bytes b;
    std::memcpy(b.data(), &sin.sin_addr, 4);
    found = b;
  }
  ::freeaddrinfo(list);
  return found;
}

}  // namespace qf::platform
