/*
 * Runs one client tunnel on the calling thread. It refuses when the pid file names a live tunnel,
 * then writes its own pid file and clears leftover host routes. Next it loads and checks the
 * configuration and the gateway route. It then builds the engine, adapter, routes, optional full
 * tunnel, mapping stack and watchers before handing control to the engine loop. Everything built
 * lives in a RunState, and tunnel_run calls run_teardown on it after build_and_run, whatever the
 * outcome.
 */
#include "client/run/tunnel_run.hpp"

#include "client/tunnel/host_routes.hpp"
#include "client/tunnel/ip_addr.hpp"
#include "client/tunnel/log_target.hpp"
#include "client/tunnel/pid_file.hpp"
#include "client/tunnel/preflight.hpp"
#include "client/tunnel/process_check.hpp"
#include "client/tunnel/route_probe.hpp"
#include "client/run/tunnel_run_state.hpp"
#include "mesh0/base/ipv4_text.hpp"
#include "mesh0/device/tun.hpp"
#include "mesh0/log.hpp"

#include <fmt/format.h>

#include <system_error>

namespace qf::client {
namespace {

using Result = std::expected<void, std::string>;

// The client's own mesh address, in host order.
std::expected<std::uint32_t, std::string> own_address(const mesh0::NodeConfig& cfg) {
  // Each caller parses the address again; a text that is not IPv4 fails the step that needs it.
  auto own = mesh0::ipv4_parse(cfg.underlay.vtep_ip);
  if (!own) return std::unexpected(fmt::format("隧道地址非法:{}", cfg.underlay.vtep_ip));
  return *own;
}

// Fills only the empty members, so a caller can replace one starter and keep the others real.
TunnelRunSeams with_defaults(TunnelRunSeams seams) {
  if (!seams.bind) seams.bind = [](const mesh0::NodeConfig& cfg) { return mesh0::mesh0_bind(cfg); };
  if (!seams.stack_start) {
    seams.stack_start = [](std::uint32_t addr, std::uint8_t prefix, std::uint32_t mtu) {
      return client::stack_start(addr, prefix, mtu);
    };
  }
  if (!seams.thread_start) {
    seams.thread_start = [](std::move_only_function<void()> body) -> std::expected<std::thread, std::string> {
      // std::thread throws std::system_error when the system cannot start a thread. The exception
      // is turned into the error text instead of escaping.
      try {
        return std::thread(std::move(body));
      } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
      }
    };
  }
  return seams;
}

// Step 1: another live tunnel named by the pid file.
Result live_tunnel_check(const std::filesystem::path& pid_path) {
  auto recorded = pid_file_read(pid_path);
  // A pid file whose process is gone or is not a tunnel process does not block the run.
  if (recorded && pid_is_tunnel_process(recorded->pid, recorded->image)) {
    return std::unexpected(live_tunnel_text(recorded->pid));
  }
  return {};
}

// Steps 5 and 6: the configuration, which must be a mesh0 client's.
std::expected<mesh0::NodeConfig, std::string> config_load(const std::filesystem::path& path) {
  auto cfg = mesh0::node_config_load(path);
  // Only the first line of the loader's text is kept.
  if (!cfg) return std::unexpected(first_line(cfg.error()));
  if (!mesh0::node_config_is_client(*cfg)) return std::unexpected(not_client_text());
  if (cfg->underlay.kind != "mesh0") return std::unexpected(kind_text(cfg->underlay.kind));
  return cfg;
}

// Step 7: a route to the gateway's mesh address that is not the default route
// means this machine is a node itself or already runs a tunnel.
Result gateway_route_check(const std::string& gateway_vtep) {
  auto address = ip_addr_parse(gateway_vtep);
  // An address that does not parse, or has no route found, lets the run go on. The check refuses
  // only on a positive finding.
  if (!address) return {};
  auto alias = gateway_route_probe(*address);
  if (!alias) return {};
  // An alias starting with "mesh" is taken as a node's interface and is tested before the general
  // tunnel-alias check.
  if (alias->starts_with("mesh")) return std::unexpected(node_route_text(gateway_vtep, *alias));
  if (is_tunnel_alias(*alias)) return std::unexpected(other_tunnel_text(*alias, gateway_vtep));
  return {};
}

// Steps 8 to 11: engine and adapter, its address, the route target and the
// company subnets.
Result engine_and_routes(RunState& s, const TunnelRunSeams& seams, const mesh0::NodeConfig& cfg,
                         const TunnelArgs& args) {
  const auto& gateway = cfg.underlay.peers.front();
  auto engine = seams.bind(cfg);
  if (!engine) return std::unexpected(engine.error());
  // The engine is stored in s right away, so run_teardown receives it even when setting the
  // address or adding routes fails next.
  s.engine.emplace(std::move(*engine));
  s.adapter = s.engine->tun->name();
  auto own = own_address(cfg);
  if (!own) return std::unexpected(own.error());
  if (auto set = mesh0::tun_set_address(s.adapter, *own, cfg.underlay.vtep_prefix_len); !set) {
    return std::unexpected(set.error());
  }
  s.target = TunnelRouteTarget{s.adapter, gateway.vtep_ip, s.engine->tun->if_index()};
  return company_routes_add(args.routes, s.target, gateway.endpoint);
}

// Steps 15 and 16: the mapping stack attached to the engine, then the
// tunnel-up callback.
Result stack_and_callback(RunState& s, const TunnelRunSeams& seams, const mesh0::NodeConfig& cfg,
                          TunnelUpCallback& on_up) {
  auto own = own_address(cfg);
  if (!own) return std::unexpected(own.error());
  auto stack = seams.stack_start(*own, cfg.underlay.vtep_prefix_len, s.engine->tun->mtu());
  if (!stack) return std::unexpected(stack_start_text(stack.error()));
  s.stack.emplace(std::move(*stack));
  // The stack gets the stop wake, and the engine then gets the stack's hook. on_up, when set, runs
  // last, and the thread it returns is kept in s.
  stack_set_engine_wake(*s.stack->hook, s.stop.wake);
  mesh0::engine_set_local_stack(*s.engine, s.stack->hook);
  if (on_up) s.up_thread = on_up(s.adapter, s.stack->hook->shared());
  return {};
}

void log_up(const RunState& s, const mesh0::NodeConfig& cfg) {
  const auto& gateway = cfg.underlay.peers.front();
  log::info(kTunnelLog,
            fmt::format("客户端隧道已起:{} {}/{} → 网关 {}({}),mtu {}", s.adapter, cfg.underlay.vtep_ip,
                        cfg.underlay.vtep_prefix_len, gateway.vtep_ip, gateway.endpoint, s.engine->tun->mtu()));
}

// Steps 8 to 19 and the teardown; `s` is torn down on every way out.
Result build_and_run(RunState& s, const TunnelRunSeams& seams, const mesh0::NodeConfig& cfg, TunnelArgs& args) {
  if (auto r = engine_and_routes(s, seams, cfg, args); !r) return r;
  if (args.full_tunnel) {
    auto& filter = seams.filter ? *seams.filter : platform::wfp::system_engine();
    if (auto r = branch_start(s, cfg, args.routes, *args.full_tunnel, filter); !r) return r;
  }
  log_up(s, cfg);
  if (auto r = stack_and_callback(s, seams, cfg, args.on_up); !r) return r;
  if (auto r = branch_watchers_start(s, seams.thread_start); !r) return r;
  // Set only once every earlier step has succeeded, right before the loop.
  s.engine_ran = true;
  return mesh0::engine_run(*s.engine, s.stop.flag, s.stop.wake);
}

}  // namespace

std::string not_client_text() { return "这份配置不是客户端配置(role 必须是 \"client\");节点请用 qf-mesh"; }

std::string kind_text(std::string_view kind) { return fmt::format("客户端只支持 mesh0,配置里是「{}」", kind); }

std::string node_route_text(std::string_view gateway, std::string_view alias) {
  return fmt::format("本机已有到 {} 的直连路由(经 {}),这台机器本身就是组网节点 —— 客户端不能和节点装在同一台机器上",
                     gateway, alias);
}

std::string other_tunnel_text(std::string_view alias, std::string_view gateway) {
  return fmt::format("本机已有一条隧道(接口 {})覆盖网关 {},多半是另一个 qfc 还连着 —— 请先断开它", alias, gateway);
}

std::string stack_start_text(std::string_view error) { return fmt::format("起映射协议栈失败:{}", error); }

std::string first_line(std::string_view text) {
  auto line = text.substr(0, text.find('\n'));
  // Drops a carriage return only when a line feed was found. "ab\r\ncd" gives "ab", while "ab\r"
  // with no line feed is kept whole.
  if (line.ends_with('\r') && line.size() < text.size()) line.remove_suffix(1);
  return std::string(line);
}

std::expected<void, std::string> tunnel_run(TunnelArgs args) { return tunnel_run(std::move(args), {}); }

std::expected<void, std::string> tunnel_run(TunnelArgs args, const TunnelRunSeams& given) {
  const TunnelRunSeams seams = with_defaults(given);
  const auto pid_path = pid_file_path();
  if (auto live = live_tunnel_check(pid_path); !live) return live;
  // The live check comes first, so a running tunnel's pid file is not overwritten.
  if (auto written = pid_file_write(pid_path); !written) return written;
  PidFile pid_guard(pid_path);
  host_routes_leftover_clean();
  // Being stopped this early counts as success: the pid file is written and routes are cleaned,
  // but the configuration is never read.
  if (stop_handle_is_set(args.stop)) return {};

  auto cfg = config_load(args.config_path);
  if (!cfg) return std::unexpected(cfg.error());
  if (auto r = gateway_route_check(cfg->underlay.peers.front().vtep_ip); !r) return r;

  RunState s(args.stop);
  auto result = build_and_run(s, seams, *cfg, args);
  // Teardown runs on success and on every failure, since each step leaves its partial result in s.
  run_teardown(s);
  return result;
}

}  // namespace qf::client
