// qf-nodecheck: loads and validates a node configuration and prints a summary.
//
//   qf-nodecheck path/to/node.toml
//
// Exit code 0 when the file is valid, 1 with the error text otherwise, 2 for
// a wrong command line.

#include "mesh0/config/node_config.hpp"
#include "mesh0/config/node_validate.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <string>

namespace {

using qf::mesh0::NodeConfig;

// endpoint is shown in preference to endpoint_v6, with a placeholder when both are empty; the
// client and relay tags appear only when set.
std::string peer_line(const qf::mesh0::UnderlayPeer& p) {
  std::string where = p.endpoint.empty() ? p.endpoint_v6 : p.endpoint;
  return fmt::format("  对端 {}: vtep {} endpoint {}{}{}", p.node_id, p.vtep_ip, where.empty() ? "(无)" : where,
                     p.client ? " 客户端" : "", p.relay_via > 0 ? fmt::format(" 经 {} 中继", p.relay_via) : "");
}

void print_summary(const std::string& path, const NodeConfig& c) {
  const auto& u = c.underlay;
  fmt::print("配置 {} 有效\n", path);
  // The role uses the same trimmed test as validation. Other roles print raw, with a placeholder
  // when empty.
  fmt::print("节点 {} {} 角色 {}\n", c.node_id, c.node_name.empty() ? "(未命名)" : c.node_name,
             qf::mesh0::node_config_is_client(c) ? "client" : (c.role.empty() ? "(节点)" : c.role));
  fmt::print("underlay: kind {} 接口 {} 端口 {} vtep {}/{} mtu {} obfs {} quic {}\n", u.kind, u.interface,
             u.listen_port, u.vtep_ip, u.vtep_prefix_len, u.mtu, u.obfs.empty() ? "none" : u.obfs,
             u.quic.empty() ? "off" : u.quic);
  fmt::print("私钥文件 {}\n", u.private_key_file);
  fmt::print("对端 {} 个\n", u.peers.size());
  for (const auto& p : u.peers) fmt::print("{}\n", peer_line(p));
  fmt::print("压缩 {} 缓存目录 {}\n", c.compress.enabled ? "开" : "关", c.compress.cache_dir);
  // The BGP line is left out for clients, whose BGP and network sections validation does not
  // check.
  if (!qf::mesh0::node_config_is_client(c)) {
    fmt::print("bgp asn {} router_id {} 邻居 {} 个, 网络 {} 个\n", c.bgp.asn, c.bgp.router_id, c.bgp.neighbors.size(),
               c.networks.size());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "用法: qf-nodecheck <node.toml>\n");
    // A wrong argument count exits with 2, separately from an invalid file.
    return 2;
  }
  std::string path = argv[1];
  auto cfg = qf::mesh0::node_config_load(path);
  if (!cfg) {
    // The error text already names the field or file, so it is printed unchanged before exit code
    // 1.
    fmt::print(stderr, "{}\n", cfg.error());
    return 1;
  }
  print_summary(path, *cfg);
  return 0;
}
