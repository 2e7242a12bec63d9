// powershell: the read-only queries, printed as PowerShell prints them
// (lines ending in CRLF, on-link next hops as the unspecified address).

#include "handlers.hpp"
#include "net.hpp"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <set>

namespace winsim {
namespace {

// The family of a handler comes from its form name: a name ending in "v6" selects IPv6, and any
// other name selects IPv4.
bool form_v6(const Call& c) { return c.form.ends_with("v6"); }

// A route with no next hop is on-link, and it prints as the unspecified address of the route's own
// family, as PowerShell prints it.
std::string hop_text(const Route& r) { return r.hop ? addr_text(*r.hop) : unspecified(r.prefix.addr.v6); }

}  // namespace

// When the read fails, the error goes to standard error with CRLF, `view` is left as it was, and
// false tells the caller to return 1.
bool read_view(Call& c, NetView& view) {
  auto v = net_read(c.host);
  if (!v) {
    c.err = v.error() + "\r\n";
    return false;
  }
  view = std::move(*v);
  return true;
}

namespace {

// The administrator of this host is the real effective user: root, or a
// process that may administer the network. A host file's "admin" flag says
// otherwise for a test.
bool ps_caller_is_admin() {
  if (::geteuid() == 0) return true;
  // capget with version 3 and pid 0 reads the capability sets of the calling thread itself.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  // Capability N sits in word N/32 at bit N%32; CAP_NET_ADMIN (12) is bit 12 of word 0.
  return (data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) != 0;
}

}  // namespace

int ps_is_admin(Call& c) {
  auto it = c.host.state().find("admin");
  // A boolean "admin" in the host state wins. If it is absent or of another type, the real process
  // check decides.
  bool admin = it != c.host.state().end() && it->is_boolean() ? it->get<bool>() : ps_caller_is_admin();
  c.out = admin ? "True\r\n" : "False\r\n";
  return 0;
}

int ps_default_route(Call& c) {
  NetView view;
  if (!read_view(c, view)) return 1;
  bool v6 = form_v6(c);
  std::vector<Route> defaults;
  for (const auto& r : view.routes) {
    // Only default routes (prefix length 0) of the requested family are candidates.
    if (r.prefix.len == 0 && r.prefix.addr.v6 == v6) defaults.push_back(r);
  }
  // The key is the route metric plus the interface metric, summed in 64 bits, so metrics 0+25 come
  // before 256+5. The stable sort keeps table order among ties, so the first-read route wins.
  std::stable_sort(defaults.begin(), defaults.end(), [](const Route& a, const Route& b) {
    return std::uint64_t{a.route_metric} + a.if_metric < std::uint64_t{b.route_metric} + b.if_metric;
  });
  // With no default route the output stays empty and the status is still 0.
  if (!defaults.empty()) c.out = hop_text(defaults.front()) + " " + std::to_string(defaults.front().if_index) + "\r\n";
  return 0;
}

int ps_find_route_prefix(Call& c) {
  NetView view;
  if (!read_view(c, view)) return 1;
  // Prints "prefix|alias". When no route matches, the output is empty and the status is 0.
  if (auto r = net_find_route(c.host, view, *ip_parse(c.caps[0])))
    c.out = cidr_text(r->prefix) + "|" + r->alias + "\r\n";
  return 0;
}

int ps_find_route_hop(Call& c) {
  NetView view;
  if (!read_view(c, view)) return 1;
  if (auto r = net_find_route(c.host, view, *ip_parse(c.caps[0]))) c.out = hop_text(*r) + "|" + r->alias + "\r\n";
  return 0;
}

int ps_host_route_count(Call& c) {
  NetView view;
  if (!read_view(c, view)) return 1;
  // A set, so each listed prefix counts once however many routes or repeats match it.
  std::set<std::string> present;
  std::string_view list = c.caps[0];
  while (!list.empty()) {
    auto close = list.find('\'', 1);
    auto item = std::string(list.substr(1, close - 1));
    for (const auto& r : view.routes) {
      if (cidr_text(r.prefix) == item) present.insert(item);
    }
    // min stops the last item, which has no separator after it, from removing past the end.
    list.remove_prefix(std::min(list.size(), close + 2));
  }
  c.out = std::to_string(present.size()) + "\r\n";
  return 0;
}

int ps_prefix_count(Call& c) {
  NetView view;
  if (!read_view(c, view)) return 1;
  auto want = cidr_parse(c.caps[0]);
  std::optional<std::uint32_t> index;
  if (c.caps.size() > 1) index = u32_parse(c.caps[1]);
  auto n = std::count_if(view.routes.begin(), view.routes.end(), [&](const Route& r) {
    // Both prefix length and address must match exactly. With a second capture, only routes on
    // that interface index count.
    return r.prefix.len == want->len && r.prefix.addr == want->addr && (!index || r.if_index == *index);
  });
  c.out = std::to_string(n) + "\r\n";
  return 0;
}

int ps_dns_servers(Call& c) {
  NetView view;
  if (!read_view(c, view)) return 1;
  auto ifaces = view.ifaces;
  // Interfaces are taken in index order, so servers appear in the same order on every call.
  std::sort(ifaces.begin(), ifaces.end(), [](const Iface& a, const Iface& b) { return a.index < b.index; });
  std::string family = form_v6(c) ? "v6" : "v4";
  std::string joined;
  for (const auto& i : ifaces) {
    const auto* e = iface_entry(c.host, i.alias);
    if (e == nullptr) continue;
    // A static setting (the DNS takeover's) before an override before what
    // the network gave the interface.
    const nlohmann::json* list = nullptr;
    // The first kind whose key holds an array wins even when that array is empty, so an empty
    // static list hides the override and the network's servers.
    for (const char* kind : {"dns_static_", "dns_override_", "dns_"}) {
      auto it = e->find(kind + family);
      if (it != e->end() && it->is_array()) {
        list = &*it;
        break;
      }
    }
    if (list == nullptr || !list->is_array()) continue;
    for (const auto& s : *list) {
      if (!s.is_string()) continue;
      if (!joined.empty()) joined += ' ';
      joined += s.get<std::string>();
    }
  }
  // The servers of all interfaces are joined by single spaces on one line; with none, the output
  // is just CRLF.
  c.out = joined + "\r\n";
  return 0;
}

}  // namespace winsim
