// The form table: every command line the simulated tools accept, written as
// the client's documentation gives it. A form is one entry here plus its
// handler. The name of the form is what the journal records.

#include "form.hpp"
#include "handlers.hpp"

namespace winsim {
namespace {

using E = Effect;

const std::vector<Form>& table() {
  static const std::vector<Form> t = {
      // Adapter settings (our own adapter).
      {"netsh-set-mtu",
       "netsh",
       {"interface", "ipv4", "set", "subinterface", "\"{ifname}\"", "mtu={u32}", "store=active"},
       E::OwnAdapter,
       netsh_set_mtu},
      {"netsh-set-address",
       "netsh",
       {"interface", "ipv4", "set", "address", "name=\"{ifname}\"", "source=static", "addr={ip4}", "mask={mask}",
        "gateway=none", "store=active"},
       E::OwnAdapter,
       netsh_set_address},

      // IPv6 routes.
      {"netsh-add-route6",
       "netsh",
       {"interface", "ipv6", "add", "route", "{cidr6}", "interface={u32}", "store=active"},
       E::Network,
       netsh_add_route6},
      {"netsh-add-route6-hop",
       "netsh",
       {"interface", "ipv6", "add", "route", "{cidr6}", "interface={u32}", "{ip6}", "store=active"},
       E::Network,
       netsh_add_route6},
      {"netsh-delete-route6",
       "netsh",
       {"interface", "ipv6", "delete", "route", "{cidr6}", "interface={u32}"},
       E::Network,
       netsh_delete_route6},

      // IPv4 routes.
      {"route-add", "route", {"add", "{ip4}", "mask", "{mask}", "{ip4}", "if", "{u32}"}, E::Network, route_add},
      {"route-delete-host", "route", {"delete", "{ip4}", "mask", "255.255.255.255"}, E::Network, route_delete_host},

      // Process check.
      {"tasklist-pid", "tasklist", {"/FI", "PID eq {u32}", "/NH", "/FO", "CSV"}, E::Read, tasklist_pid},

      // PowerShell queries.
      {"ps-is-admin",
       "powershell",
       {"-NoProfile", "-Command",
        "([Security.Principal.WindowsPrincipal][Security.Principal.WindowsIdentity]::GetCurrent()).IsInRole([Security."
        "Principal.WindowsBuiltInRole]::Administrator)"},
       E::Read,
       ps_is_admin},
      {"ps-default-route-v4",
       "powershell",
       {"-NoProfile", "-Command",
        "Get-NetRoute -DestinationPrefix 0.0.0.0/0 -AddressFamily IPv4 | Sort-Object { $_.RouteMetric + "
        "$_.InterfaceMetric } | Select-Object -First 1 | ForEach-Object { \"$($_.NextHop) $($_.ifIndex)\" }"},
       E::Read,
       ps_default_route},
      {"ps-default-route-v6",
       "powershell",
       {"-NoProfile", "-Command",
        "Get-NetRoute -DestinationPrefix ::/0 -AddressFamily IPv6 | Sort-Object { $_.RouteMetric + "
        "$_.InterfaceMetric } | Select-Object -First 1 | ForEach-Object { \"$($_.NextHop) $($_.ifIndex)\" }"},
       E::Read,
       ps_default_route},
      {"ps-find-route-prefix",
       "powershell",
       {"-NoProfile", "-Command",
        "$r = (Find-NetRoute -RemoteIPAddress {ip} -ErrorAction SilentlyContinue)[1]; if ($r) { "
        "\"$($r.DestinationPrefix)|$($r.InterfaceAlias)\" }"},
       E::Read,
       ps_find_route_prefix},
      {"ps-find-route-hop",
       "powershell",
       {"-NoProfile", "-Command",
        "$r = (Find-NetRoute -RemoteIPAddress {ip4} -ErrorAction SilentlyContinue)[1]; if ($r) { "
        "\"$($r.NextHop)|$($r.InterfaceAlias)\" }"},
       E::Read,
       ps_find_route_hop},
      {"ps-host-route-count",
       "powershell",
       {"-NoProfile", "-Command",
        "(Get-NetRoute -AddressFamily IPv4 -DestinationPrefix {list32} -ErrorAction SilentlyContinue | "
        "Select-Object -ExpandProperty DestinationPrefix -Unique | Measure-Object).Count"},
       E::Read,
       ps_host_route_count},
      {"ps-prefix-count-v4",
       "powershell",
       {"-NoProfile", "-Command",
        "(Get-NetRoute -AddressFamily IPv4 -DestinationPrefix '{cidr4}' -ErrorAction SilentlyContinue | "
        "Measure-Object).Count"},
       E::Read,
       ps_prefix_count},
      {"ps-prefix-count-v6",
       "powershell",
       {"-NoProfile", "-Command",
        "(Get-NetRoute -AddressFamily IPv6 -DestinationPrefix '{cidr6}' -InterfaceIndex {u32} -ErrorAction "
        "SilentlyContinue | Measure-Object).Count"},
       E::Read,
       ps_prefix_count},
      {"ps-dns-servers-v4",
       "powershell",
       {"-NoProfile", "-Command",
        "(Get-DnsClientServerAddress -AddressFamily IPv4 | ForEach-Object ServerAddresses) -join ' '"},
       E::Read,
       ps_dns_servers},
      {"ps-dns-servers-v6",
       "powershell",
       {"-NoProfile", "-Command",
        "(Get-DnsClientServerAddress -AddressFamily IPv6 | ForEach-Object ServerAddresses) -join ' '"},
       E::Read,
       ps_dns_servers},
  };
  return t;
}

}  // namespace

std::span<const Form> forms() { return table(); }

}  // namespace winsim
