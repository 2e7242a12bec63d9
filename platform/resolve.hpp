#pragma once
// The system's name resolver (hosts file and DNS configuration of the host).

#include "platform/sockaddr.hpp"

#include <optional>
#include <string_view>

namespace qf::platform {

// The first IPv4 address the resolver gives for `host`, in its order of
// preference; nothing when the name does not resolve to IPv4 or `port` is
// not a decimal port number. Blocks while the resolver works.
std::optional<Ipv4Bytes> resolve_first_ipv4(std::string_view host, std::string_view port);

}  // namespace qf::platform
