#pragma once
// The routing table and interfaces the tools see. Model mode: the host file
// holds them. Mirror mode: the kernel of this network namespace does (read
// with `ip -j`, written with `ip route append`/`del`), and the host file only
// adds the interface metrics (kernel metric = route metric + interface
// metric).

#include "host.hpp"
#include "text.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace winsim {

struct Iface {
  std::uint32_t index = 0;
  std::string alias;
  std::uint32_t metric_v4 = 0;
  std::uint32_t metric_v6 = 0;
};

struct Route {
  Cidr prefix;
  std::optional<Addr> hop;  // none: on-link
  std::uint32_t if_index = 0;
  std::string alias;
  std::uint32_t route_metric = 0;
  std::uint32_t if_metric = 0;
  std::uint32_t kernel_metric = 0;  // mirror mode: the metric the kernel holds
};

struct NetView {
  std::vector<Iface> ifaces;
  std::vector<Route> routes;  // main table, both families
};

std::expected<NetView, std::string> net_read(Host& host);
// The route that carries traffic to `to`.
std::optional<Route> net_find_route(Host& host, const NetView& view, const Addr& to);

// Route changes. Error: the tool's message.
std::expected<void, std::string> net_route_add(Host& host, const NetView& view, const Cidr& prefix,
                                               const std::optional<Addr>& hop, std::uint32_t if_index);
// Deletes every route of exactly this prefix (on `if_index` when given);
// false when there was none.
std::expected<bool, std::string> net_route_delete(Host& host, const NetView& view, const Cidr& prefix,
                                                  std::optional<std::uint32_t> if_index);

const Iface* iface_by_index(const NetView& view, std::uint32_t index);
// The host file's entry of an interface (by alias), or null.
nlohmann::json* iface_entry(Host& host, std::string_view alias);
// The same, made (with only its alias) when missing.
nlohmann::json& iface_entry_made(Host& host, std::string_view alias);

}  // namespace winsim
