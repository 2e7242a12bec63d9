#pragma once
// The node configuration: the records of node.toml (client.toml has the same
// schema), their defaults, loading, and the node home directory.
//
// Every record is a plain value. A key absent from the file takes the
// default written here (or computed when the file is read, for the two
// paths under the node home directory); a key that is present keeps its
// value, even when empty, 0 or false.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qf::mesh0 {

std::string underlay_default_kind();       // "wireguard"
std::string underlay_default_interface();  // "wg0"

struct UnderlayPeer {
  std::int64_t node_id = 0;  // required
  std::string public_key;    // required
  std::string endpoint;
  std::string endpoint_v6;
  std::int32_t relay_via = 0;
  std::int32_t relay_hint = 0;
  bool relay_force = false;
  std::string dial_family;
  std::string vtep_ip;  // required
  std::uint16_t persistent_keepalive = 25;
  bool client = false;
  std::vector<std::string> map_ips;
  std::vector<std::string> map_nets;
  bool server = false;
  std::vector<std::string> server_ips;

  bool operator==(const UnderlayPeer&) const = default;
};

struct Underlay {
  std::string kind = underlay_default_kind();
  std::string interface = underlay_default_interface();
  std::uint16_t listen_port = 51820;
  std::string obfs;
  std::string vtep_ip;  // required
  std::uint8_t vtep_prefix_len = 24;
  std::uint32_t mtu = 1380;
  std::uint32_t sockbuf_mb = 8;
  bool batch_io = false;
  bool rx_mmsg = false;
  bool relay_arq = false;
  std::string quic;
  std::uint32_t assumed_path_mtu = 1500;
  std::uint8_t lanes = 1;
  std::string private_key_file;  // absent: mesh_dir_path("wg.key") when read
  std::string public_key;
  std::vector<UnderlayPeer> peers;

  bool operator==(const Underlay&) const = default;
};

struct BgpNeighbor {
  std::string peer_vtep;       // required
  std::uint32_t peer_asn = 0;  // required

  bool operator==(const BgpNeighbor&) const = default;
};

// Default-constructed, this is the record a file without [bgp] gets.
struct Bgp {
  std::uint32_t asn = 0;  // required when [bgp] is present
  std::string router_id;  // required when [bgp] is present
  std::uint16_t keepalive = 3;
  std::uint16_t hold_time = 9;
  std::uint16_t ebgp_multihop = 64;
  std::uint32_t rt_as = 65000;
  std::uint16_t port = 179;
  std::vector<BgpNeighbor> neighbors;

  bool operator==(const Bgp&) const = default;
};

struct Terminal {
  std::string netns;    // required
  std::string veth;     // required
  std::string address;  // required

  bool operator==(const Terminal&) const = default;
};

struct Network {
  std::uint32_t vni = 0;  // required
  std::string name;
  std::string bridge;  // empty: "br{vni}"
  std::string vxlan;   // empty: "vx{vni}"
  std::string subnet;
  std::uint32_t mtu = 1200;
  std::uint16_t vxlan_port = 4789;
  std::string egress_ip;
  std::string via_egress;
  std::string access_ip;
  std::vector<std::int64_t> peers;
  std::string gateway;
  std::vector<std::string> dns;
  std::vector<Terminal> terminals;
  bool client_access = false;
  std::string uplink_mac;
  std::vector<std::string> uplink_allow;

  bool operator==(const Network&) const = default;
};

struct HostMap {
  std::uint32_t vni = 0;  // required
  std::string mesh;       // required
  std::string lan;        // required

  bool operator==(const HostMap&) const = default;
};

struct Compress {
  bool enabled = false;
  bool dict_enabled = false;
  std::string dict_version;
  std::string dict_file;
  std::uint64_t dict_max_bytes = 8 * 1024 * 1024;
  std::int32_t level = 9;
  std::uint8_t dedup_tier = 0;
  std::string cache_dir;  // absent: mesh_dir_path("cache") when read
  std::uint16_t pad_bucket = 64;
  float entropy_skip = 7.0f;
  bool learn_enabled = false;
  std::uint8_t learn_sample_shift = 6;
  std::uint64_t learn_slots = 64;
  std::uint64_t learn_top_k = 4096;
  std::uint64_t learn_max_bytes = 1024 * 1024;
  std::uint64_t learn_report_top_n = 1000;
  std::uint64_t learn_report_max_bytes = 512 * 1024;
  std::uint32_t learn_min_hits = 8;
  std::uint32_t learn_period_minutes = 1440;

  bool operator==(const Compress&) const = default;
};

struct NodeConfig {
  std::uint32_t schema_version = 1;
  std::int64_t node_id = 0;  // required
  std::string node_name;
  std::string role;
  Underlay underlay;  // required
  Bgp bgp;
  std::vector<Network> networks;
  Compress compress;  // absent: compress_default() when read
  std::vector<HostMap> host_maps;

  bool operator==(const NodeConfig&) const = default;
};

// The Compress default record, its cache folder under the node home directory.
Compress compress_default();

// Reads, parses and validates the file at `path`.
std::expected<NodeConfig, std::string> node_config_load(const std::filesystem::path& path);

// Parses `text` as TOML, maps it onto the records and validates the result.
std::expected<NodeConfig, std::string> node_config_parse(std::string_view text);

// Parses and maps only (no validation); the error is the mapper's rendered
// description without the user-facing prefix.
std::expected<NodeConfig, std::string> node_config_read_toml(std::string_view text);

// True when the role, trimmed of white space, is exactly "client".
bool node_config_is_client(const NodeConfig& cfg);

// QF_HOME when it is an absolute path, else the executable's folder, else
// "/opt/quillfern". Evaluated afresh on every call.
std::filesystem::path node_home_dir();

// The path of `file` in the "mesh" folder of the node home directory.
std::string mesh_dir_path(std::string_view file);

std::string network_bridge_ifname(const Network& net);
std::string network_vxlan_ifname(const Network& net);

}  // namespace qf::mesh0
