/*
 * Holds the text predicates the validation rules call: interface names, the key text form,
 * endpoints and the obfs mode. Each predicate looks at single ASCII bytes; no locale is involved.
 * Endpoints split on brackets or on the first colon, and the host part goes to the IPv4 helper or,
 * for IPv6, to the system parser.
 */
#include "mesh0/config/predicates.hpp"

#include "mesh0/base/text.hpp"
#include "platform/sockaddr.hpp"

#include <fmt/format.h>

namespace qf::mesh0 {
namespace {

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Stops as soon as the value passes 65535, so a long digit string cannot overflow. "0" and "65536"
// fail, while "080" is accepted as 80.
bool port_valid(std::string_view s) {
  if (s.empty()) return false;
  unsigned long v = 0;
  for (char c : s) {
    if (!ascii_digit(c)) return false;
    v = v * 10 + static_cast<unsigned long>(c - '0');
    if (v > 65535) return false;
  }
  return v >= 1;
}

// The scope must be a decimal number of at most 0xFFFFFFFF; zero is allowed.
bool scope_valid(std::string_view s) {
  if (s.empty()) return false;
  unsigned long long v = 0;
  for (char c : s) {
    if (!ascii_digit(c)) return false;
    v = v * 10 + static_cast<unsigned long long>(c - '0');
    if (v > 0xFFFFFFFFull) return false;
  }
  return true;
}

}  // namespace

bool ifname_valid(std::string_view name) {
  if (name.empty() || name.size() > kIfnameMax || !ascii_letter(name.front())) return false;
  for (char c : name) {
    if (!ascii_letter(c) && !ascii_digit(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

bool key_format_valid(std::string_view key) {
  // '=' is allowed at any position, not only the last one.
  if (key.size() != 44 || key.back() != '=') return false;
  for (char c : key) {
    if (!ascii_letter(c) && !ascii_digit(c) && c != '+' && c != '/' && c != '=') return false;
  }
  return true;
}

// The system's own parser decides what an IPv6 text is: a hand-written
// grammar let through forms such as "1.2.3.4::5".
bool ipv6_text_valid(std::string_view s) { return platform::ipv6_parse(s).has_value(); }

bool endpoint_valid(std::string_view ep) {
  if (ep.empty()) return true;
  if (ep.front() == '[') {
    auto close = ep.find(']');
    // ']' must be followed directly by ':'. In "[fe80::1%2]:51820" the scope is "2", the address
    // "fe80::1" and the port "51820".
    if (close == std::string_view::npos || ep.substr(close + 1, 1) != ":") return false;
    std::string_view addr = ep.substr(1, close - 1);
    if (auto pct = addr.find('%'); pct != std::string_view::npos) {
      if (!scope_valid(addr.substr(pct + 1))) return false;
      addr = addr.substr(0, pct);
    }
    return ipv6_text_valid(addr) && port_valid(ep.substr(close + 2));
  }
  auto colon = ep.find(':');
  if (colon == std::string_view::npos) return false;
  return is_ipv4_text(ep.substr(0, colon)) && port_valid(ep.substr(colon + 1));
}

std::expected<bool, std::string> obfs_mode_parse(std::string_view text) {
  std::string_view t = trim(text);
  // An empty or "none" value after trimming means camouflage is off.
  if (t.empty() || t == "none") return false;
  if (t == "quic") return true;
  return std::unexpected(fmt::format("underlay.obfs 非法:{}(只支持 none / quic)", t));
}

}  // namespace qf::mesh0
