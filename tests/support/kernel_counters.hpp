#pragma once
// Test support: the kernel's own counts of what happened to packets in a test
// namespace, for tests that account for every datagram they sent (what the
// link shed, what reached the input hook, what a socket's full buffer shed).

#include <cstdint>
#include <string>

#include "tests/support/netns.hpp"

namespace qf::test {

// A counter of /proc/net/snmp in `ns`: `proto` is the line's name ("Udp",
// "Tcp", "Ip"), `name` the column ("RcvbufErrors"); 0 when absent.
std::uint64_t snmp_counter(const NetNs& ns, const std::string& proto, const std::string& name);

// The packets of the named nftables counter `counter` of table inet `table`
// in `ns`; 0 when there is none.
std::uint64_t nft_packets(const NetNs& ns, const std::string& table, const std::string& counter);

// The packets link `dev` in `ns` dropped, received and sent together (a veth
// counts here what its peer could not take).
std::uint64_t link_dropped(const NetNs& ns, const std::string& dev);

// The packets every CPU's input backlog dropped (/proc/net/softnet_stat): not
// per namespace, so an upper bound of a test's own share.
std::uint64_t backlog_dropped();

}  // namespace qf::test
