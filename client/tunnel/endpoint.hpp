#pragma once
// The gateway's endpoint text ("host:port", "[v6]:port") as an address.

#include <optional>
#include <string>
#include <string_view>

namespace qf::client {

// An IPv4 host part as it is; an IPv6 host part gives nothing; a name is
// resolved with its port ("name:port", a name without a port gives nothing)
// and the first IPv4 address of the resolver is the answer. May block in the
// system resolver.
std::optional<std::string> endpoint_ipv4(std::string_view endpoint);

// The bracketed IPv6 host part of "[v6]:port", in compressed form; nothing
// for anything else. Never resolves names.
std::optional<std::string> endpoint_ipv6(std::string_view endpoint);

}  // namespace qf::client
