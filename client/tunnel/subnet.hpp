#pragma once
// Company subnet texts: an IPv4 address, "/", a prefix length.

#include "client/tunnel/ip_addr.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace qf::client {

// The normalised text "{address}/{prefix}" (host bits kept). Errors, quoting
// the text as given: "网段格式不对:{}" (no "/"), "网段地址非法:{}",
// "前缀长度非法:{}" (not 0..32, an optional "+" allowed).
std::expected<std::string, std::string> subnet_parse(std::string_view text);

// True when `address` lies in the subnet; false for a text that does not
// parse. The subnet's address need not be aligned to its prefix.
bool subnet_contains_ip(std::string_view subnet, const platform::Ipv4Bytes& address);

}  // namespace qf::client
