// The form table: every command line the simulated tools accept, written as
// the client's documentation gives it. A form is one entry here plus its
// handler. The name of the form is what the journal records.

#include "form.hpp"
#include "handlers.hpp"

namespace winsim {
namespace {

using E = Effect;

std::vector<Form> build() {
  std::vector<Form> t = {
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

      // The boot task (the one task name the client uses).
      {"schtasks-delete",
       "schtasks",
       {"/Delete", "/F", "/TN", "Quillfern Mesh AutoConnect"},
       E::HostState,
       schtasks_delete},
      {"schtasks-create",
       "schtasks",
       {"/Create", "/F", "/SC", "ONSTART", "/RU", "SYSTEM", "/RL", "HIGHEST", "/TN", "Quillfern Mesh AutoConnect",
        "/TR", "{text}"},
       E::HostState,
       schtasks_create},
      {"schtasks-run", "schtasks", {"/Run", "/TN", "Quillfern Mesh AutoConnect"}, E::HostState, schtasks_run_now},
      {"schtasks-query",
       "schtasks",
       {"/Query", "/TN", "Quillfern Mesh AutoConnect", "/V", "/FO", "LIST"},
       E::Read,
       schtasks_query},
      {"schtasks-end", "schtasks", {"/End", "/TN", "Quillfern Mesh AutoConnect"}, E::HostState, schtasks_end},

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
      {"ps-prefix-count-v4-if",
       "powershell",
       {"-NoProfile", "-Command",
        "(Get-NetRoute -AddressFamily IPv4 -DestinationPrefix '{cidr4}' -InterfaceIndex {u32} -ErrorAction "
        "SilentlyContinue | Measure-Object).Count"},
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

      // The DNS takeover: resolver questions and the adapter's DNS servers.
      {"ps-resolve-a",
       "powershell",
       {"-NoProfile", "-Command",
        "$r = Resolve-DnsName -Name '{name}' -Server {ip} -Type A -DnsOnly -QuickTimeout -ErrorAction "
        "SilentlyContinue; if ($r) { 'YES' } else { 'NO' }"},
       E::Read,
       ps_resolve_a},
      {"ps-dns-servers-if",
       "powershell",
       {"-NoProfile", "-Command",
        "(Get-DnsClientServerAddress -InterfaceIndex {u32} | ForEach-Object ServerAddresses) -join ' '"},
       E::Read,
       ps_dns_servers_if},
      {"ps-dns-servers-other",
       "powershell",
       {"-NoProfile", "-Command",
        "(Get-DnsClientServerAddress | Where-Object { $_.InterfaceIndex -ne {u32} } | ForEach-Object "
        "ServerAddresses) -join ' '"},
       E::Read,
       ps_dns_servers_other},
      {"ps-set-dns",
       "powershell",
       {"-NoProfile", "-Command", "Set-DnsClientServerAddress -InterfaceIndex {u32} -ServerAddresses @({iplist})"},
       E::Network,
       ps_set_dns},
      {"ps-reset-dns",
       "powershell",
       {"-NoProfile", "-Command",
        "Set-DnsClientServerAddress -InterfaceIndex {u32} -ResetServerAddresses -ErrorAction SilentlyContinue"},
       E::Network,
       ps_reset_dns},
      {"ps-default-hop-v4",
       "powershell",
       {"-NoProfile", "-Command",
        "(Get-NetRoute -AddressFamily IPv4 -DestinationPrefix '0.0.0.0/0' -ErrorAction SilentlyContinue | "
        "Sort-Object RouteMetric | Select-Object -First 1).NextHop"},
       E::Read,
       ps_default_hop},
      {"netsh-set-metric-v4",
       "netsh",
       {"interface", "ipv4", "set", "interface", "{u32}", "metric={u32}", "store=active"},
       E::OwnAdapter,
       netsh_set_metric},
      {"netsh-set-metric-v6",
       "netsh",
       {"interface", "ipv6", "set", "interface", "{u32}", "metric={u32}", "store=active"},
       E::OwnAdapter,
       netsh_set_metric},
      {"ipconfig-flushdns", "ipconfig", {"/flushdns"}, E::Read, ipconfig_flushdns},
  };
  // PowerShell is run with and without -NonInteractive: every script form
  // takes both.
  std::vector<Form> both;
  // Every powershell entry above has exactly three arguments starting with "-NoProfile". Each
  // therefore gets a twin reading "-NoProfile -NonInteractive -Command <script>" with the same
  // name, effect and handler. The journal records the same name whichever way the tool was run.
  for (const auto& f : t) {
    // The original is always kept, and its twin comes right after it, so the table's order is
    // otherwise unchanged.
    both.push_back(f);
    if (f.tool == "powershell" && f.argv.size() == 3 && f.argv[0] == "-NoProfile") {
      // The copy's argv views point into string literals, which have static storage, so the twin's
      // arguments stay valid.
      Form twin = f;
      twin.argv.insert(twin.argv.begin() + 1, "-NonInteractive");
      both.push_back(std::move(twin));
    }
  }
  return both;
}

}  // namespace

std::span<const Form> forms() {
  // Built once on the first call; C++ makes the initialisation of a function-local static
  // thread-safe. The returned span refers into this vector, which lives until the program ends.
  static const std::vector<Form> table = build();
  return table;
}

}  // namespace winsim
