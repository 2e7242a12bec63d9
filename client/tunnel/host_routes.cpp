/*
 * Adds and deletes single-address host routes through the `route` and `netsh` console tools, and
 * keeps a JSON list of them in the state directory so that a later start can undo what a killed
 * run left. host_route_pin appends and saves a record before host_route_add runs, so the file
 * lists a route before it can exist. host_routes_clear deletes under the table's lock and keeps
 * the records whose delete failed. At start, host_routes_leftover_clean_in reads the saved file,
 * filters it through host_routes_leftover_parse, deletes each route and removes the file.
 */
#include "client/tunnel/host_routes.hpp"

#include "client/core/json_strict.hpp"
#include "client/files/state_dir.hpp"
#include "client/tunnel/command_run.hpp"
#include "client/tunnel/ip_addr.hpp"
#include "client/tunnel/log_target.hpp"
#include "client/tunnel/route_queries.hpp"
#include "mesh0/base/text.hpp"
#include "mesh0/log.hpp"
#include "platform/nofollow_file.hpp"

#include <fmt/format.h>

#include <array>
#include <system_error>

namespace qf::client {
namespace {

namespace fs = std::filesystem;

// A real file holds a handful of records; anything far larger is not ours.
constexpr std::uint64_t kLeftoverReadLimit = 1 << 20;

// Accepts only nonempty ASCII letters, digits, '-', '.' and '_', so a "dev" read back from the
// file cannot carry a space or quote into netsh's "interface=" argument; "12" passes, "12 x"
// fails.
bool dev_text_ok(std::string_view dev) {
  if (dev.empty()) return false;
  for (char c : dev) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The member's string, or empty when it is absent or not a string; an empty gw or dev is then read
// as on-link or "find the interface".
std::string string_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

}  // namespace

std::expected<HostRoute, std::string> host_route_add(std::string_view ip, std::string_view gw, std::string_view dev) {
  // v6 is false because this only issues an IPv4 `route add`. The existing route for ip is deleted
  // first so the add starts clean, and that delete's failure is ignored.
  HostRoute route{std::string(ip), std::string(gw), std::string(dev), false};
  (void)host_route_delete(route);
  std::array<std::string, 7> args{"add", route.ip, "mask", "255.255.255.255", gw.empty() ? "0.0.0.0" : route.gw,
                                  "if",  route.dev};
  if (auto done = command_run("route", args); !done) return std::unexpected(done.error());
  return route;
}

std::expected<HostRoute, std::string> host_route_pin(std::vector<HostRoute>& routes, std::string_view ip,
                                                     std::string_view gw, std::string_view dev) {
  routes.push_back(HostRoute{std::string(ip), std::string(gw), std::string(dev), false});
  host_routes_save(routes);
  auto added = host_route_add(ip, gw, dev);
  if (added) return added;
  // A tool that failed late (or was killed at the time limit) may have
  // added the route all the same: only a query that finds none drops it.
  auto addr = ipv4_addr_parse(ip);
  // The span wraps the one parsed address. Text that is not IPv4 never reaches the query, so its
  // record stays in the file.
  if (addr && host_routes_missing(std::span(&*addr, 1))) {
    // The record is still last only because the caller holds the table's lock, so nothing else
    // appended in between.
    routes.pop_back();
    host_routes_save(routes);
  }
  return added;
}

std::expected<void, std::string> host_route_delete(const HostRoute& route) {
  if (!route.v6) {
    std::array<std::string, 4> args{"delete", route.ip, "mask", "255.255.255.255"};
    return command_run("route", args);
  }
  std::string dev = route.dev;
  // An empty dev comes from a leftover record whose "dev" was dropped by dev_text_ok or never
  // written; the current IPv6 default route's interface is used instead.
  if (dev.empty()) {
    if (auto gw = default_gateway_v6()) dev = gw->dev;
  }
  if (dev.empty()) return std::unexpected("删 IPv6 宿主路由需要出接口,但取不到");
  // The "/128" suffix makes the prefix a single IPv6 address, the counterpart of the IPv4 /32.
  std::array<std::string, 6> args{"interface", "ipv6", "delete", "route", route.ip + "/128", "interface=" + dev};
  return command_run("netsh", args);
}

Json host_routes_to_json(std::span<const HostRoute> routes) {
  Json out = Json::array();
  for (const auto& r : routes) out.push_back(Json{{"ip", r.ip}, {"gw", r.gw}, {"v6", r.v6}, {"dev", r.dev}});
  return out;
}

void host_routes_save_in(const fs::path& dir, std::span<const HostRoute> routes) {
  (void)platform::directory_create_owned(dir, 0700);
  auto text = json_compact(host_routes_to_json(routes));
  // A byte view over text without copying; text lives until the end of this function, past the
  // publish call.
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  (void)platform::nofollow_publish(dir / kHostRoutesFile, bytes, platform::PublishOptions{0644, true});
}

void host_routes_save(std::span<const HostRoute> routes) { host_routes_save_in(state_dir(), routes); }

void host_routes_clear(HostRouteTable& table) {
  std::lock_guard lock(table.mutex);
  std::vector<HostRoute> kept;
  for (auto& r : table.routes) {
    // A route that was deleted is dropped; one whose delete failed is moved into kept. The
    // moved-from entries vanish with the assignment below.
    if (!host_route_delete(r)) kept.push_back(std::move(r));
  }
  table.routes = std::move(kept);
  // With 3 routes and 1 failed delete, the file is rewritten to list only that one, so the next
  // start retries it.
  if (!table.routes.empty()) {
    host_routes_save(table.routes);
    return;
  }
  std::error_code ec;
  fs::remove(state_dir() / kHostRoutesFile, ec);
}

std::optional<std::vector<HostRoute>> host_routes_leftover_parse(std::string_view text) {
  auto doc = json_parse_bounded(text);
  // Invalid JSON or a non-array gives nothing, and the caller then removes the file without
  // deleting routes.
  if (!doc || !doc->is_array()) return std::nullopt;
  std::vector<HostRoute> out;
  for (const auto& e : *doc) {
    // Bad elements are skipped one by one, so a single malformed entry does not lose the others.
    if (!e.is_object()) continue;
    auto ip_it = e.find("ip");
    // The ip text must parse as an address before it can reach a console tool. The original text
    // is kept as written, not re-rendered.
    if (ip_it == e.end() || !ip_it->is_string() || !ip_addr_parse(ip_it->get<std::string>())) continue;
    HostRoute r;
    r.ip = ip_it->get<std::string>();
    r.gw = string_member(e, "gw");
    auto v6 = e.find("v6");
    // Only a JSON true counts; a string "true" or a missing member gives false.
    r.v6 = v6 != e.end() && v6->is_boolean() && v6->get<bool>();
    auto dev = string_member(e, "dev");
    if (dev_text_ok(dev)) r.dev = dev;
    out.push_back(std::move(r));
  }
  return out;
}

void host_routes_leftover_clean_in(const fs::path& dir) {
  auto path = dir / kHostRoutesFile;
  auto text = platform::nofollow_read(path, kLeftoverReadLimit);
  // Returning here leaves an unreadable or non-UTF-8 file in place; every path past this line
  // removes the file.
  if (!text || !mesh0::utf8_valid(*text)) return;
  if (auto routes = host_routes_leftover_parse(*text)) {
    for (const auto& r : *routes) {
      // Only successful deletes are logged. The file is removed below even when some deletes
      // failed, so those are not tried again at a later start.
      if (host_route_delete(r)) {
        log::warn(kTunnelLog, fmt::format("清掉上次没撤干净的宿主路由 {}(上次进程可能被强杀)", r.ip));
      }
    }
  }
  std::error_code ec;
  fs::remove(path, ec);
}

void host_routes_leftover_clean() { host_routes_leftover_clean_in(state_dir()); }

}  // namespace qf::client
