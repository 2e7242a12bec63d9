#pragma once
// Text predicates of the configuration rules.

#include <expected>
#include <string>
#include <string_view>

namespace qf::mesh0 {

// Longest interface name accepted, in bytes.
inline constexpr std::size_t kIfnameMax = 15;

// 1-15 bytes, an ASCII letter first, then ASCII letters, digits, "_", "." or "-".
bool ifname_valid(std::string_view name);

// 44 bytes of A-Z a-z 0-9 + / =, the last one "=" (the text form of a key).
bool key_format_valid(std::string_view key);

// Empty, or "a.b.c.d:port" or "[ipv6(%scope)]:port" with a port of 1-65535.
bool endpoint_valid(std::string_view endpoint);

// True for an IPv6 address in standard text form (no brackets, no scope).
bool ipv6_text_valid(std::string_view text);

// Camouflage on ("quic") or off ("" or "none"), after trimming; else an error text.
std::expected<bool, std::string> obfs_mode_parse(std::string_view text);

}  // namespace qf::mesh0
