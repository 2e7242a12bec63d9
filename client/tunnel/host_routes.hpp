#pragma once
// Host routes (/32, /128) that keep a few addresses on the machine's own
// default gateway while a full tunnel takes everything else: the gateway's
// endpoint and the system DNS servers. They outlive the process, so each one
// is recorded in the run's table and in host_routes.json in the state
// directory, and a killed run's leftovers are removed at the next start.

#include "client/core/json_text.hpp"

#include <expected>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qf::client {

struct HostRoute {
  std::string ip;   // IPv4 dotted quad, or IPv6
  std::string gw;   // next hop written; empty: on-link
  std::string dev;  // interface index as decimal text; may be empty when read back
  bool v6 = false;

  friend bool operator==(const HostRoute&, const HostRoute&) = default;
};

// The host routes of one run, shared by the run and its watcher threads. The
// mutex is the only lock of the routing code: its holders run console
// commands under it and take no other lock meanwhile.
struct HostRouteTable {
  std::mutex mutex;
  std::vector<HostRoute> routes;  // in pinning order
  // A DNS takeover stands (awaiting verification or verified): port 53 to
  // every system DNS server is blocked, so a new one gets no bypass route
  // (it would only let the LAN choose what leaves outside the tunnel).
  bool dns_taken_over = false;
};

inline constexpr std::string_view kHostRoutesFile = "host_routes.json";

// Deletes any route for `ip` first (result ignored), then adds the IPv4 host
// route through `gw` (on-link: "0.0.0.0") on interface `dev`. The record, or
// the route tool's error text. The caller records it.
std::expected<HostRoute, std::string> host_route_add(std::string_view ip, std::string_view gw, std::string_view dev);

// host_route_add with its record written ahead: the record is appended to
// `routes` and the file saved before the route tool runs, so that a run
// killed at any moment leaves a file listing every route it may have added.
// When the add fails the record is taken out again (and the file saved) only
// when the route query says the route is absent; otherwise it stays for the
// teardown and the next start's clean-up. Call it holding the table's lock.
std::expected<HostRoute, std::string> host_route_pin(std::vector<HostRoute>& routes, std::string_view ip,
                                                     std::string_view gw, std::string_view dev);

// IPv4 with `route delete`; IPv6 with netsh on `dev`, or when that is empty on
// the interface of the current IPv6 default route
// ("删 IPv6 宿主路由需要出接口,但取不到" when there is none).
std::expected<void, std::string> host_route_delete(const HostRoute& route);

// One object per record, members in the order dev, gw, ip, v6.
Json host_routes_to_json(std::span<const HostRoute> routes);

// host_routes.json in `dir`, written compactly. Never follows a link at the
// name and writes nothing over anything but a regular file; failures are
// ignored (the file only helps the clean-up after a crash).
void host_routes_save_in(const std::filesystem::path& dir, std::span<const HostRoute> routes);
// The same in the state directory. Call it holding the table's lock.
void host_routes_save(std::span<const HostRoute> routes);

// Deletes every route of the table, all under the table's lock. A record
// whose delete failed or ran out of time stays in the table and the file, so
// that the next start's clean-up tries again; the file is removed only when
// every delete succeeded.
void host_routes_clear(HostRouteTable& table);

// The records a leftover host_routes.json asks to delete: elements that are
// objects with an "ip" string that is an address; "gw" a string or empty;
// "v6" a boolean or false; "dev" kept only when it is made of ASCII letters,
// digits, "-", "." and "_". Nothing when the text is not a JSON array.
std::optional<std::vector<HostRoute>> host_routes_leftover_parse(std::string_view text);

// At the start of a run: deletes the routes a killed run left in
// host_routes.json (a warning for each one deleted) and removes the file. A
// file that cannot be read as UTF-8 text (missing, a link, not a regular
// file, too large) is left alone; one that is not a JSON array is removed
// without deleting anything.
void host_routes_leftover_clean();
void host_routes_leftover_clean_in(const std::filesystem::path& dir);

}  // namespace qf::client
