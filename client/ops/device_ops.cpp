#include "client/ops/device_ops.hpp"

#include "client/core/envelope.hpp"
#include "client/ops/client_toml.hpp"
#include "client/ops/login.hpp"
#include "client/ops/mesh_key.hpp"
#include "client/files/state_dir.hpp"
#include "mesh0/base/text.hpp"

#include <fmt/format.h>

#include <utility>

namespace qf::client {
namespace {

std::atomic<std::uint32_t> g_revoked_strikes{0};

constexpr std::string_view kRevokedCode = "device_revoked";

std::expected<ConnectParams, std::string> read_connect_reply(const Json& reply) {
  auto params = connect_params_from_json(reply);
  if (!params) return std::unexpected(fmt::format("连接参数解析失败:{}", params.error()));
  // The address goes into client.toml and the adapter: only a plain dotted
  // IPv4 address is taken.
  if (!mesh0::is_ipv4_text(params->tunnel_ip))
    return std::unexpected(fmt::format("连接参数解析失败:tunnel_ip「{}」不是合法 IPv4", params->tunnel_ip));
  return params;
}

bool same_device(const State& a, const State& b) {
  return a.device_id == b.device_id && a.device_token == b.device_token;
}

}  // namespace

std::uint32_t device_revoked_strikes() { return g_revoked_strikes.load(); }
void device_revoked_strikes_reset() { g_revoked_strikes.store(0); }

std::string device_error_text(const ApiError& error, const State& caller) {
  if (error.code != kRevokedCode) {
    g_revoked_strikes.store(0);
    return api_error_text(error);
  }
  StateDirOperation operation;  // the look and the clearing in one directory
  auto state = state_load();
  // Another process may have logged in since this call's state was loaded:
  // the refusal of a device no longer stored says nothing about the stored
  // one, which is left alone (and the strikes of the old device go).
  if (state && !same_device(*state, caller)) {
    g_revoked_strikes.store(0);
    return api_error_text(error);
  }
  if (g_revoked_strikes.fetch_add(1) + 1 == 1)
    return fmt::format("{}(第 1 次,下一轮再确认一次才会清登录态)", error.message);
  std::expected<void, std::string> cleared;
  if (state) {
    state_clear_device(*state);
    cleared = state_save(*state);
  } else {
    cleared = std::unexpected(state.error());
  }
  g_revoked_strikes.store(0);
  if (!cleared) return fmt::format("{} —— 本地登录态没能清除:{}", error.message, cleared.error());
  return fmt::format("{} —— 本地登录态已清除,请重新登录把这台设备重新登记一次", error.message);
}

std::expected<Json, std::string> device_outcome(std::expected<Json, ApiError> reply, const State& caller) {
  if (!reply) return std::unexpected(device_error_text(reply.error(), caller));
  g_revoked_strikes.store(0);
  return std::move(*reply);
}

std::expected<Json, std::string> device_request(const State& state, std::string_view path, const Json& body) {
  auto client = pinned_client(state);
  if (!client) return std::unexpected(client.error());
  return device_outcome(device_call(*client, path, state.device_id, state.device_token, body), state);
}

std::expected<ExitList, std::string> client_exits(const State& state) {
  auto reply = device_request(state, "exits", Json::object());
  if (!reply) return std::unexpected(reply.error());
  auto list = exit_list_from_answer(*reply);
  if (!list) return std::unexpected(fmt::format("出口列表解析失败:{}", list.error()));
  return list;
}

std::expected<ConnectOutcome, std::string> client_connect(State& state, std::int32_t member_id) {
  StateDirOperation operation;  // state.json, mesh.key and client.toml in one directory
  auto client = pinned_client(state);
  if (!client) return std::unexpected(client.error());
  auto reply = api_connect(*client, state.device_id, state.device_token, member_id);
  if (!reply) return std::unexpected(device_error_text(reply.error(), state));
  g_revoked_strikes.store(0);
  // The reply is kept whole in last_params; the parameters read from it take
  // no second copy of "ext" (any JSON value, never used here), which is lent
  // out of the reply while they are read and handed to them at the end.
  Json ext;
  const bool has_ext = reply->is_object() && reply->contains("ext");
  if (has_ext) ext = std::exchange(reply->at("ext"), Json());
  auto params = read_connect_reply(*reply);
  if (has_ext) reply->at("ext") = std::move(ext);
  if (!params) return std::unexpected(params.error());
  state.last_member_id = member_id;
  state.last_params = std::move(*reply);
  if (auto saved = state_save(state); !saved) return std::unexpected(saved.error());
  std::string key_path = mesh0::utf8_lossy(mesh_key_path().string());
  auto path = client_toml_write(client_toml_render(*params, key_path));
  if (!path) return std::unexpected(path.error());
  // Saved whole, the reply's "ext" now goes to the parameters, moved, not
  // copied: the caller's last_params holds it as null from here on.
  if (has_ext) params->ext = std::exchange(state.last_params.at("ext"), Json());
  return ConnectOutcome{std::move(*params), std::move(*path)};
}

std::expected<void, std::string> client_disconnect(State& state) {
  auto reply = device_request(state, "disconnect", Json::object());
  if (!reply) return std::unexpected(reply.error());
  state.last_member_id = 0;
  return state_save(state);
}

std::expected<void, std::string> client_logout(State& state) {
  auto client = pinned_client(state);
  if (!client) return std::unexpected(client.error());
  auto reply = device_call(*client, "logout", state.device_id, state.device_token, Json::object());
  if (reply) g_revoked_strikes.store(0);  // a successful device call like any other
  state_clear_device(state);
  if (auto saved = state_save(state); !saved) return std::unexpected(saved.error());
  if (!reply) return std::unexpected(api_error_text(reply.error()));
  return {};
}

LastRoutes last_routes(const State& state) {
  LastRoutes out;
  const Json& p = state.last_params;
  if (!p.is_object()) return out;
  if (auto routes = p.find("routes"); routes != p.end() && routes->is_array())
    for (const auto& r : *routes)
      if (r.is_string()) out.routes.push_back(r.get<std::string>());
  auto ip = p.find("tunnel_ip");
  if (ip == p.end() || !ip->is_string()) return out;
  auto addr = mesh0::ipv4_parse(ip->get<std::string>());
  if (!addr) return out;
  std::uint8_t prefix = 24;
  if (auto len = p.find("vtep_prefix_len"); len != p.end() && len->is_number_integer()) {
    if (len->is_number_unsigned()) prefix = static_cast<std::uint8_t>(len->get<std::uint64_t>() & 0xFF);
    else if (len->get<std::int64_t>() >= 0) prefix = static_cast<std::uint8_t>(len->get<std::int64_t>() & 0xFF);
  }
  out.tunnel = std::pair{*addr, prefix};
  return out;
}

}  // namespace qf::client
