#pragma once
// An IPv4 address written in a test as text.

#include "client/tunnel/ip_addr.hpp"

#include <string_view>

namespace qf::client {

// The address `text` names; the test's own literal, so always valid.
inline platform::Ipv4Bytes v4(std::string_view text) { return *ipv4_addr_parse(text); }

}  // namespace qf::client
