#pragma once
// The handlers of the form table, one group per tool.

#include "form.hpp"
#include "net.hpp"

namespace winsim {

// The routing table and interfaces for a handler; false with the error in
// `c.err` when they cannot be read.
bool read_view(Call& c, NetView& view);

// netsh
int netsh_set_mtu(Call& c);
int netsh_set_address(Call& c);
int netsh_add_route6(Call& c);
int netsh_delete_route6(Call& c);
int netsh_set_metric(Call& c);

// route
int route_add(Call& c);
int route_delete_host(Call& c);

// powershell
int ps_is_admin(Call& c);
int ps_default_route(Call& c);
int ps_find_route_prefix(Call& c);
int ps_find_route_hop(Call& c);
int ps_host_route_count(Call& c);
int ps_prefix_count(Call& c);
int ps_dns_servers(Call& c);

// the DNS takeover (powershell, netsh, ipconfig)
int ps_resolve_a(Call& c);
int ps_dns_servers_if(Call& c);
int ps_dns_servers_other(Call& c);
int ps_set_dns(Call& c);
int ps_reset_dns(Call& c);
int ps_default_hop(Call& c);
int ipconfig_flushdns(Call& c);

// tasklist
int tasklist_pid(Call& c);

// schtasks
int schtasks_create(Call& c);
int schtasks_delete(Call& c);
int schtasks_run_now(Call& c);
int schtasks_end(Call& c);
int schtasks_query(Call& c);

}  // namespace winsim
