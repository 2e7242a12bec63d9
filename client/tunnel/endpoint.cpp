/*
 * Extracts the host from an endpoint text and gives it back as an IPv4 or IPv6 address string.
 * Literal addresses are parsed and reformatted. Only endpoint_ipv4 falls back to the system
 * resolver for names.
 */
#include "client/tunnel/endpoint.hpp"

#include "client/tunnel/ip_addr.hpp"
#include "mesh0/base/text.hpp"
#include "platform/resolve.hpp"

namespace qf::client {
namespace {

// The text before the last ":" (all of it without one), without leading
// "[" and trailing "]".
std::string_view host_part(std::string_view endpoint) {
  auto colon = endpoint.rfind(':');
  // rfind takes the colon before the port even in bracketed IPv6, e.g. "[fe80::1]:51820" gives
  // "[fe80::1]" and then "fe80::1".
  auto host = colon == std::string_view::npos ? endpoint : endpoint.substr(0, colon);
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  return host;
}

}  // namespace

std::optional<std::string> endpoint_ipv4(std::string_view endpoint) {
  auto host = host_part(endpoint);
  if (auto a = ip_addr_parse(host)) {
    if (std::holds_alternative<platform::Ipv4Bytes>(*a)) return ip_addr_text(*a);
    return std::nullopt;
  }
  // For a name, the text is split again at its last colon: "example.org:443" asks the resolver for
  // "example.org" with service "443".
  auto colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto found = platform::resolve_first_ipv4(endpoint.substr(0, colon), endpoint.substr(colon + 1));
  if (!found) return std::nullopt;
  return ip_addr_text(*found);
}

std::optional<std::string> endpoint_ipv6(std::string_view endpoint) {
  // Only the IPv6 path trims white space first; an empty or blank text gives nothing before any
  // parsing.
  auto text = mesh0::trim(endpoint);
  if (text.empty()) return std::nullopt;
  auto a = ip_addr_parse(host_part(text));
  if (!a || !std::holds_alternative<platform::Ipv6Bytes>(*a)) return std::nullopt;
  return ip_addr_text(*a);
}

}  // namespace qf::client
