/*
 * Turns typed LAN targets into network and prefix pairs, and runs the controller's mapping calls
 * on a State the caller loaded. client_map_add parses the target and checks its first and last
 * address against the last connection's routes. Only after both checks pass does it build the
 * pinned client and send the request. List and delete go straight to the controller. Replies pass
 * through map_list_read and map_add_read, so reader failures come back as texts that name the
 * mapping reply.
 */
#include "client/ops/map_ops.hpp"

#include "client/core/envelope.hpp"
#include "client/maps/map_rules.hpp"
#include "client/ops/device_ops.hpp"
#include "client/ops/login.hpp"
#include "client/tunnel/ip_addr.hpp"
#include "client/tunnel/map_target.hpp"
#include "mesh0/base/text.hpp"

#include <fmt/format.h>

#include <optional>

namespace qf::client {
namespace {

// Converts host-order addresses to bytes for map_target_check. The tunnel range is passed only
// when the last connection recorded one; otherwise the check runs on the routes alone.
std::expected<void, std::string> check_against(std::uint32_t address, const LastRoutes& routes) {
  std::optional<TunnelRange> tunnel;
  if (routes.tunnel) tunnel = TunnelRange{ipv4_bytes(routes.tunnel->first), routes.tunnel->second};
  return map_target_check(ipv4_bytes(address), routes.routes, tunnel);
}

}  // namespace

std::uint32_t MapTarget::last() const { return network | ~map_prefix_mask(prefix_len); }

std::expected<MapTarget, std::string> map_target_parse(std::string_view text) {
  const std::string_view target = mesh0::trim(text);
  std::string_view addr_text = target;
  std::uint32_t prefix = 32;
  if (auto slash = target.find('/'); slash != std::string_view::npos) {
    addr_text = mesh0::trim(target.substr(0, slash));
    const std::string_view prefix_text = mesh0::trim(target.substr(slash + 1));
    // A mask that does not read as a decimal number fails here, before the colon and address
    // checks run.
    auto p = mesh0::decimal_parse(prefix_text, 255);
    if (!p) return std::unexpected(fmt::format("掩码「{}」非法(要 1-32)", prefix_text));
    prefix = *p;
  }
  if (target.find(':') != std::string_view::npos)
    return std::unexpected(fmt::format("映射已改为整机映射,不用再填端口:直接写 {} 就行", addr_text));
  auto addr = mesh0::ipv4_parse(addr_text);
  if (!addr) return std::unexpected(fmt::format("目标地址「{}」不是合法 IPv4", addr_text));
  if (prefix < 1 || prefix > 32) return std::unexpected(fmt::format("掩码 /{} 非法(要 1-32)", prefix));
  const auto len = static_cast<std::uint8_t>(prefix);
  const std::uint32_t network = *addr & map_prefix_mask(len);
  if (network != *addr) {
    return std::unexpected(fmt::format("{}/{} 不是网络地址,你要的是 {}/{} 吗", mesh0::ipv4_text(*addr), prefix,
                                       mesh0::ipv4_text(network), prefix));
  }
  return MapTarget{network, len};
}

std::string map_reply_error_text(std::string_view reader_error) {
  return fmt::format("主控返回的映射解析失败:{}", reader_error);
}

std::expected<MapList, std::string> map_list_read(const Json& answer) {
  auto list = map_list_from_answer(answer);
  if (!list) return std::unexpected(fmt::format("映射清单解析失败:{}", list.error()));
  return list;
}

std::expected<MapEntry, std::string> map_add_read(const Json& answer) {
  auto entry = map_add_answer_entry(answer);
  if (!entry) return std::unexpected(map_reply_error_text(entry.error()));
  return entry;
}

std::expected<MapList, std::string> client_maps_list(const State& state) {
  auto reply = device_request(state, "maps/list", Json::object());
  if (!reply) return std::unexpected(reply.error());
  return map_list_read(*reply);
}

std::expected<MapEntry, std::string> client_map_add(const State& state, std::string_view target,
                                                    std::string_view mesh_addr, std::int64_t ttl_secs,
                                                    std::string_view note) {
  auto parsed = map_target_parse(target);
  if (!parsed) return std::unexpected(parsed.error());
  const LastRoutes routes = last_routes(state);
  // Both ends are checked, also when they are the same address.
  if (auto ok = check_against(parsed->first(), routes); !ok) return std::unexpected(ok.error());
  // Either end failing stops the add before the pinned client is made, so a refused target never
  // reaches the controller.
  if (auto ok = check_against(parsed->last(), routes); !ok) return std::unexpected(ok.error());

  auto client = pinned_client(state);
  if (!client) return std::unexpected(client.error());
  // The network is sent as dotted text with the prefix length apart, and the mesh address is
  // trimmed.
  auto reply =
      device_outcome(api_map_add(*client, state.device_id, state.device_token, mesh0::ipv4_text(parsed->network),
                                 parsed->prefix_len, mesh0::trim(mesh_addr), ttl_secs, note),
                     state);
  if (!reply) return std::unexpected(reply.error());
  return map_add_read(*reply);
}

std::expected<void, std::string> client_map_del(const State& state, std::int32_t map_id) {
  auto client = pinned_client(state);
  if (!client) return std::unexpected(client.error());
  // Only success matters here; the reply body is discarded.
  auto reply = device_outcome(api_map_del(*client, state.device_id, state.device_token, map_id), state);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

// state.json is loaded at each call, so the check uses the most recently saved routes. A load
// failure is returned as its text.
std::expected<void, std::string> map_target_check_saved(std::uint32_t address) {
  auto state = state_load();
  if (!state) return std::unexpected(state.error());
  return check_against(address, last_routes(*state));
}

}  // namespace qf::client
