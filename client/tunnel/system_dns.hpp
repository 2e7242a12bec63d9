#pragma once
// The DNS servers the system's interfaces use (the tunnel adapter's too),
// asked of PowerShell: sorted as texts, without duplicates, without loopback
// (IPv4 127/8; IPv6 ::1) and, for IPv6, without fe80::/9 (link-local and
// site-local). A failing query reads as no servers.

#include <string>
#include <string_view>
#include <vector>

namespace qf::client {

std::vector<std::string> system_dns_v4();
std::vector<std::string> system_dns_v6();

// The readers of the answers, apart for tests and fuzzing.
std::vector<std::string> system_dns_v4_read(std::string_view output);
std::vector<std::string> system_dns_v6_read(std::string_view output);

}  // namespace qf::client
