/*
 * Builds a NetView of interfaces and routes, from host.json in model mode or from `ip -j` output
 * in mirror mode. It chooses the route that carries traffic to an address, and adds or deletes
 * routes in the same store. Callers get a view from net_read and pass it to the find, add and
 * delete calls. In model mode add and delete edit host.state() and call touch(), leaving save() to
 * the caller. In mirror mode they run `ip` instead. Interface metrics come from host.json in both
 * modes.
 */
#include "net.hpp"

#include "platform/process.hpp"

#include <algorithm>

namespace winsim {
namespace {

using nlohmann::json;

// Reads 0 for a missing key, a negative number, a float or a non-number. Larger values are
// clamped, e.g. 5000000000 gives 4294967295.
std::uint32_t json_u32(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_unsigned()) return 0;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), 0xffffffffu));
}

std::string json_text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

// When `ip` cannot start or exits non-zero, the error text is its stderr, or its stdout when
// stderr is empty. Blank output is an empty list.
std::expected<json, std::string> ip_json(const std::vector<std::string>& args) {
  auto r = qf::platform::process_run("ip", args);
  if (!r) return std::unexpected(r.error());
  if (r->exit_code != 0) return std::unexpected(r->err.empty() ? r->out : r->err);
  if (r->out.find_first_not_of(" \r\n") == std::string::npos) return json::array();
  auto j = json::parse(r->out, nullptr, false);
  // Any output that is not a JSON array is an error.
  if (j.is_discarded() || !j.is_array()) return std::unexpected("ip printed no JSON list");
  return j;
}

std::expected<void, std::string> ip_do(const std::vector<std::string>& args) {
  auto r = qf::platform::process_run("ip", args);
  if (!r) return std::unexpected(r.error());
  if (r->exit_code != 0) {
    auto msg = r->err.empty() ? r->out : r->err;
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.pop_back();
    return std::unexpected(msg);
  }
  return {};
}

// An interface with no host.json entry keeps metrics of 0.
void fill_metrics(Host& host, Iface& i) {
  if (auto* e = iface_entry(host, i.alias)) {
    i.metric_v4 = json_u32(*e, "metric_v4");
    i.metric_v6 = json_u32(*e, "metric_v6");
  }
}

std::expected<NetView, std::string> model_read(Host& host) {
  NetView v;
  // A missing "interfaces" key reads as an empty list; entries that are not objects are skipped.
  for (const auto& e : host.state().value("interfaces", json::array())) {
    if (!e.is_object()) continue;
    Iface i{json_u32(e, "index"), json_text(e, "alias"), json_u32(e, "metric_v4"), json_u32(e, "metric_v6")};
    v.ifaces.push_back(i);
  }
  for (const auto& e : host.state().value("routes", json::array())) {
    if (!e.is_object()) continue;
    auto prefix = cidr_parse(json_text(e, "prefix"));
    if (!prefix) return std::unexpected("host.json: bad route prefix " + json_text(e, "prefix"));
    Route r;
    r.prefix = *prefix;
    auto hop_text = json_text(e, "next_hop");
    if (!hop_text.empty() && hop_text != unspecified(prefix->addr.v6)) {
      auto hop = ip_parse(hop_text);
      if (!hop) return std::unexpected("host.json: bad next hop " + hop_text);
      r.hop = hop;
    }
    r.if_index = json_u32(e, "if_index");
    r.route_metric = json_u32(e, "metric");
    // A route on an unknown if_index keeps an empty alias and an interface metric of 0.
    if (const auto* i = iface_by_index(v, r.if_index)) {
      r.alias = i->alias;
      r.if_metric = prefix->addr.v6 ? i->metric_v6 : i->metric_v4;
    }
    v.routes.push_back(r);
  }
  return v;
}

std::expected<NetView, std::string> mirror_read(Host& host) {
  NetView v;
  auto links = ip_json({"-j", "link", "show"});
  if (!links) return std::unexpected(links.error());
  for (const auto& l : *links) {
    // The kernel holds no interface metric, so these start at 0 and host.json overlays them.
    Iface i{json_u32(l, "ifindex"), json_text(l, "ifname"), 0, 0};
    fill_metrics(host, i);
    v.ifaces.push_back(i);
  }
  // Two `ip` calls, IPv4 then IPv6, both on the main table. Either failing fails the whole read.
  for (const char* fam : {"-4", "-6"}) {
    auto routes = ip_json({"-j", fam, "route", "show", "table", "main"});
    if (!routes) return std::unexpected(routes.error());
    bool v6 = fam[1] == '6';
    for (const auto& e : *routes) {
      auto type = json_text(e, "type");
      // Typed routes other than unicast, such as local or unreachable, are skipped. A missing type
      // counts as unicast.
      if (!type.empty() && type != "unicast") continue;
      auto dev = json_text(e, "dev");
      auto it = std::find_if(v.ifaces.begin(), v.ifaces.end(), [&](const Iface& i) { return i.alias == dev; });
      // Routes whose device is not a listed link are dropped.
      if (it == v.ifaces.end()) continue;
      auto dst = json_text(e, "dst");
      // "default" becomes the family's /0 route. A dst without a slash is accepted as a host
      // prefix.
      auto prefix = dst == "default" ? cidr_parse(v6 ? "::/0" : "0.0.0.0/0") : cidr_parse(dst, true);
      if (!prefix) continue;
      Route r;
      r.prefix = *prefix;
      if (auto gw = json_text(e, "gateway"); !gw.empty()) r.hop = ip_parse(gw);
      r.if_index = it->index;
      r.alias = it->alias;
      r.if_metric = v6 ? it->metric_v6 : it->metric_v4;
      auto kernel = json_u32(e, "metric");
      r.kernel_metric = kernel;
      // The kernel metric is the route metric plus the interface metric, so the route metric is
      // the difference, floored at 0. Kernel 125 with interface 25 gives 100; kernel 10 with
      // interface 25 gives 0.
      r.route_metric = kernel > r.if_metric ? kernel - r.if_metric : 0;
      v.routes.push_back(r);
    }
  }
  return v;
}

bool same_hop(const std::optional<Addr>& a, const std::optional<Addr>& b) {
  // Equal when both are on-link, or both have the same address.
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

// Longest prefix among the candidates, then the lowest total metric.
std::optional<Route> best(const NetView& view, const Addr& to, auto&& keep) {
  std::optional<Route> found;
  for (const auto& r : view.routes) {
    if (!cidr_contains(r.prefix, to) || !keep(r)) continue;
    if (!found || r.prefix.len > found->prefix.len ||
        (r.prefix.len == found->prefix.len && r.route_metric + r.if_metric < found->route_metric + found->if_metric)) {
      found = r;
    }
  }
  return found;
}

}  // namespace

const Iface* iface_by_index(const NetView& view, std::uint32_t index) {
  auto it = std::find_if(view.ifaces.begin(), view.ifaces.end(), [&](const Iface& i) { return i.index == index; });
  return it == view.ifaces.end() ? nullptr : &*it;
}

json* iface_entry(Host& host, std::string_view alias) {
  auto it = host.state().find("interfaces");
  if (it == host.state().end() || !it->is_array()) return nullptr;
  for (auto& e : *it) {
    if (e.is_object() && json_text(e, "alias") == alias) return &e;
  }
  return nullptr;
}

// This does not call touch(); the caller marks the host dirty.
json& iface_entry_made(Host& host, std::string_view alias) {
  if (auto* e = iface_entry(host, alias)) return *e;
  auto& list = host.state()["interfaces"];
  // A non-array "interfaces" value is replaced by a fresh list.
  if (!list.is_array()) list = json::array();
  list.push_back({{"alias", std::string(alias)}});
  return list.back();
}

// The mode is read from host.json on every call.
std::expected<NetView, std::string> net_read(Host& host) { return host.model() ? model_read(host) : mirror_read(host); }

std::optional<Route> net_find_route(Host& host, const NetView& view, const Addr& to) {
  // Model mode has no kernel, so the best route over the whole view is used.
  if (host.model()) return best(view, to, [](const Route&) { return true; });
  // Mirror mode asks the kernel which device and gateway it would use, then finds the matching
  // route in the view.
  auto got = ip_json({"-j", "route", "get", addr_text(to)});
  // An `ip` failure or an empty answer means no route.
  if (!got || got->empty()) return std::nullopt;
  const auto& g = got->front();
  auto dev = json_text(g, "dev");
  std::optional<Addr> hop;
  if (auto gw = json_text(g, "gateway"); !gw.empty()) hop = ip_parse(gw);
  auto r = best(view, to, [&](const Route& c) { return c.alias == dev && same_hop(c.hop, hop); });
  if (r) return r;
  // The kernel chose a route outside the main table: show it as a host route.
  auto it = std::find_if(view.ifaces.begin(), view.ifaces.end(), [&](const Iface& i) { return i.alias == dev; });
  if (it == view.ifaces.end()) return std::nullopt;
  Route host_route;
  // The destination itself as a /32 or /128 on the kernel's device, with metrics of 0.
  host_route.prefix = Cidr{to, to.v6 ? 128 : 32};
  host_route.hop = hop;
  host_route.if_index = it->index;
  host_route.alias = it->alias;
  return host_route;
}

std::expected<void, std::string> net_route_add(Host& host, const NetView& view, const Cidr& prefix,
                                               const std::optional<Addr>& hop, std::uint32_t if_index) {
  const auto* i = iface_by_index(view, if_index);
  // An unknown interface index fails with the Windows message.
  if (i == nullptr) return std::unexpected("The parameter is incorrect.");
  auto net = cidr_network(prefix);
  if (host.model()) {
    for (const auto& r : view.routes) {
      // A duplicate means the same network, interface and hop; metrics do not count.
      if (r.prefix.len == net.len && r.prefix.addr == net.addr && r.if_index == if_index && same_hop(r.hop, hop)) {
        return std::unexpected("The object already exists.");
      }
    }
    auto& routes = host.state()["routes"];
    if (!routes.is_array()) routes = json::array();
    // New model routes get route metric 0. An on-link route is stored with the family's
    // unspecified next hop, which model_read reads back as on-link.
    routes.push_back({{"prefix", cidr_text(net)},
                      {"next_hop", hop ? addr_text(*hop) : unspecified(net.addr.v6)},
                      {"if_index", if_index},
                      {"metric", 0}});
    host.touch();
    return {};
  }
  std::vector<std::string> args{net.addr.v6 ? "-6" : "-4", "route", "append", cidr_text(net)};
  if (hop) {
    args.push_back("via");
    args.push_back(addr_text(*hop));
  }
  // With a route metric of 0, the kernel metric is just the interface metric, which mirror_read
  // subtracts back out.
  auto metric = net.addr.v6 ? i->metric_v6 : i->metric_v4;
  for (auto a : {std::string("dev"), i->alias, std::string("metric"), std::to_string(metric)}) args.push_back(a);
  auto done = ip_do(args);
  // The kernel refuses an identical route as Windows does; say it as Windows says it.
  if (!done && done.error().find("File exists") != std::string::npos) {
    return std::unexpected("The object already exists.");
  }
  return done;
}

std::expected<bool, std::string> net_route_delete(Host& host, const NetView& view, const Cidr& prefix,
                                                  std::optional<std::uint32_t> if_index) {
  auto matches = [&](const Route& r) {
    return r.prefix.len == prefix.len && r.prefix.addr == prefix.addr && (!if_index || r.if_index == *if_index);
  };
  bool any = std::any_of(view.routes.begin(), view.routes.end(), matches);
  // Nothing matching gives false and changes nothing.
  if (!any) return false;
  if (host.model()) {
    auto& routes = host.state()["routes"];
    json kept = json::array();
    // Rebuilds the list without the matching entries; entries whose prefix cannot be parsed are
    // kept.
    for (const auto& e : routes) {
      auto p = cidr_parse(json_text(e, "prefix"));
      bool drop =
          p && p->len == prefix.len && p->addr == prefix.addr && (!if_index || json_u32(e, "if_index") == *if_index);
      if (!drop) kept.push_back(e);
    }
    routes = kept;
    host.touch();
    return true;
  }
  for (const auto& r : view.routes) {
    if (!matches(r)) continue;
    // One `ip route del` per matching route. Naming its device, hop and kernel metric removes
    // exactly that kernel route. The first failure returns its error, and deletions already done
    // remain.
    std::vector<std::string> args{prefix.addr.v6 ? "-6" : "-4", "route", "del", cidr_text(prefix), "dev", r.alias};
    if (r.hop) {
      args.push_back("via");
      args.push_back(addr_text(*r.hop));
    }
    args.push_back("metric");
    args.push_back(std::to_string(r.kernel_metric));
    if (auto done = ip_do(args); !done) return std::unexpected(done.error());
  }
  return true;
}

}  // namespace winsim
