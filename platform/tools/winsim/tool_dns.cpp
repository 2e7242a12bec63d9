// The DNS client of the simulated host: the DNS servers of each interface
// (kept in host.json, since Linux has no such setting per interface), the
// interface metric, the resolver cache flush and Resolve-DnsName. In mirror
// mode Resolve-DnsName sends a real A query from this namespace, so that
// routes and firewall rules apply to it as to any other program; in model
// mode the servers named in host.json "dns_answers" answer.
//
// An interface's servers: "dns_static_v4/v6" (set by
// Set-DnsClientServerAddress, removed by its reset) before
// "dns_override_v4/v6" before "dns_v4/v6" (what the network gave it). The
// static servers and the metrics belong to the adapter and go with its
// device (adapter_settings.hpp).

#include "adapter_settings.hpp"
#include "handlers.hpp"
#include "net.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <random>

namespace winsim {
namespace {

using nlohmann::json;

// -QuickTimeout: one try, one second.
constexpr int kQuickTimeoutMs = 1000;

const json* list_at(const json& e, const std::string& key) {
  auto it = e.find(key);
  return it != e.end() && it->is_array() ? &*it : nullptr;
}

// The servers of one interface, IPv4 then IPv6.
std::vector<std::string> servers_of(Host& host, const std::string& alias) {
  std::vector<std::string> out;
  const auto* e = iface_entry(host, alias);
  if (e == nullptr) return out;
  for (const char* family : {"v4", "v6"}) {
    const json* list = nullptr;
    for (const char* kind : {"dns_static_", "dns_override_", "dns_"}) {
      if ((list = list_at(*e, std::string(kind) + family)) != nullptr) break;
    }
    if (list == nullptr) continue;
    for (const auto& s : *list) {
      if (s.is_string()) out.push_back(s.get<std::string>());
    }
  }
  return out;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

// Interface `index` of `view`; null when there is no such interface
// (PowerShell's own message in `c.err`).
const Iface* iface_for_set(Call& c, const NetView& view, std::uint32_t index) {
  const auto* i = iface_by_index(view, index);
  if (i == nullptr) {
    c.err =
        "Set-DnsClientServerAddress : No MSFT_DNSClientServerAddress objects found with property 'InterfaceIndex' "
        "equal to '" +
        std::to_string(index) + "'.\r\n";
  }
  return i;
}

void put16(std::vector<std::uint8_t>& q, std::uint16_t v) {
  q.push_back(static_cast<std::uint8_t>(v >> 8));
  q.push_back(static_cast<std::uint8_t>(v));
}

std::vector<std::uint8_t> a_query(std::string_view name, std::uint16_t id) {
  std::vector<std::uint8_t> q;
  for (std::uint16_t v :
       {id, std::uint16_t{0x0100}, std::uint16_t{1}, std::uint16_t{0}, std::uint16_t{0}, std::uint16_t{0}}) {
    put16(q, v);
  }
  while (!name.empty()) {
    auto dot = name.find('.');
    auto label = name.substr(0, dot);
    if (!label.empty() && label.size() <= 63) {
      q.push_back(static_cast<std::uint8_t>(label.size()));
      q.insert(q.end(), label.begin(), label.end());
    }
    name.remove_prefix(dot == std::string_view::npos ? name.size() : dot + 1);
  }
  q.push_back(0);
  put16(q, 1);
  put16(q, 1);
  return q;
}

// One A query to server:53 from this namespace; true when the reply to it
// carries at least one answer.
bool resolves(const Addr& server, std::string_view name) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto text = addr_text(server);
  if (server.v6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(53);
    if (::inet_pton(AF_INET6, text.c_str(), &s6->sin6_addr) != 1) return false;
    len = sizeof *s6;
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(53);
    if (::inet_pton(AF_INET, text.c_str(), &s4->sin_addr) != 1) return false;
    len = sizeof *s4;
  }
  int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  auto id = static_cast<std::uint16_t>(std::random_device{}());
  auto q = a_query(name, id);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 && ::send(fd, q.data(), q.size(), 0) >= 0) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kQuickTimeoutMs);
    std::array<std::uint8_t, 1500> buf{};
    while (!ok) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      auto n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n < 0) break;
      if (n < 12 || (buf[0] << 8 | buf[1]) != id || (buf[2] & 0x80) == 0) continue;
      ok = (buf[3] & 0x0f) == 0 && (buf[6] << 8 | buf[7]) != 0;
      if (!ok) break;
    }
  }
  ::close(fd);
  return ok;
}

bool model_resolves(Host& host, const std::string& server) {
  const auto* list = list_at(host.state(), "dns_answers");
  return list != nullptr && std::any_of(list->begin(), list->end(), [&](const json& s) { return s == server; });
}

}  // namespace

int ps_resolve_a(Call& c) {
  auto server = ip_parse(c.caps[1]);
  bool yes = c.host.model() ? model_resolves(c.host, addr_text(*server)) : resolves(*server, c.caps[0]);
  c.out = yes ? "YES\r\n" : "NO\r\n";
  return 0;
}

int ps_dns_servers_if(Call& c) {
  NetView view;
  if (!read_view(c, view)) return 1;
  const auto* i = iface_by_index(view, *u32_parse(c.caps[0]));
  if (i == nullptr) {
    c.err =
        "Get-DnsClientServerAddress : No MSFT_DNSClientServerAddress objects found with property 'InterfaceIndex' "
        "equal to '" +
        c.caps[0] + "'.\r\n";
    return 1;
  }
  c.out = joined(servers_of(c.host, i->alias)) + "\r\n";
  return 0;
}

int ps_dns_servers_other(Call& c) {
  NetView view;
  if (!read_view(c, view)) return 1;
  auto skip = *u32_parse(c.caps[0]);
  auto ifaces = view.ifaces;
  std::sort(ifaces.begin(), ifaces.end(), [](const Iface& a, const Iface& b) { return a.index < b.index; });
  std::vector<std::string> all;
  for (const auto& i : ifaces) {
    if (i.index == skip) continue;
    auto s = servers_of(c.host, i.alias);
    all.insert(all.end(), s.begin(), s.end());
  }
  c.out = joined(all) + "\r\n";
  return 0;
}

int ps_set_dns(Call& c) {
  NetView view;
  if (!read_view(c, view)) return 1;
  const auto* i = iface_for_set(c, view, *u32_parse(c.caps[0]));
  if (i == nullptr) return 1;
  json v4 = json::array();
  json v6 = json::array();
  std::string_view list = c.caps[1];
  while (!list.empty()) {
    auto close = list.find('\'', 1);
    auto a = ip_parse(list.substr(1, close - 1));
    (a->v6 ? v6 : v4).push_back(addr_text(*a));
    list.remove_prefix(std::min(list.size(), close + 2));
  }
  adapter_setting_set(c.host, *i, "dns_static_v4", v4);
  adapter_setting_set(c.host, *i, "dns_static_v6", v6);
  return 0;
}

int ps_reset_dns(Call& c) {
  // -ErrorAction SilentlyContinue: an unknown interface is no error.
  NetView view;
  if (!read_view(c, view)) return 1;
  const auto* i = iface_by_index(view, *u32_parse(c.caps[0]));
  if (i == nullptr) return 0;
  if (const auto* e = iface_entry(c.host, i->alias)) {
    for (const char* key : {"dns_static_v4", "dns_static_v6"}) {
      if (e->contains(key)) adapter_setting_set(c.host, *i, key, nullptr);
    }
  }
  return 0;
}

int ps_default_hop(Call& c) {
  NetView view;
  if (!read_view(c, view)) return 1;
  const Route* best = nullptr;
  for (const auto& r : view.routes) {
    if (r.prefix.len != 0 || r.prefix.addr.v6) continue;
    if (best == nullptr || r.route_metric < best->route_metric) best = &r;
  }
  if (best != nullptr) c.out = (best->hop ? addr_text(*best->hop) : unspecified(false)) + "\r\n";
  return 0;
}

int netsh_set_metric(Call& c) {
  NetView view;
  if (!read_view(c, view)) return 1;
  const auto* i = iface_by_index(view, *u32_parse(c.caps[0]));
  if (i == nullptr) {
    c.out = "Element not found.\r\n\r\n";
    return 1;
  }
  adapter_setting_set(c.host, *i, c.form.ends_with("v6") ? "metric_v6" : "metric_v4", *u32_parse(c.caps[1]));
  c.out = "Ok.\r\n\r\n";
  return 0;
}

int ipconfig_flushdns(Call& c) {
  c.out = "\r\nWindows IP Configuration\r\n\r\nSuccessfully flushed the DNS Resolver Cache.\r\n";
  return 0;
}

}  // namespace winsim
