/*
 * Declares, for each of the nine configuration records, the TOML keys the record reader maps onto
 * its members and what happens when a key is absent. Each RecordDef specialisation pairs a record
 * name with a tuple of descriptors built by optional, required or computed. That tuple's order is
 * the order of the record's array form and of the missing-field checks. Nested records, such as
 * Underlay inside NodeConfig or UnderlayPeer inside Underlay::peers, are read through their own
 * specialisation, so the whole tree is described here. A member with no entry here has no key that
 * maps to it. A key that is written in the file is kept as given, even when it is empty, so only
 * an absent key takes a default.
 */
#pragma once
// The field layout of the nine node-configuration records.

#include "mesh0/config/node_config.hpp"
#include "mesh0/config/record_fields.hpp"

namespace qf::mesh0 {
// Declared here so computed() can take their addresses; they build paths under the node home
// directory each time they are called.
std::string default_private_key_file();
std::string default_cache_dir();
}  // namespace qf::mesh0

namespace qf::mesh0::fields {

// The root record: only node_id and underlay must appear. An absent [bgp] leaves the
// default-constructed Bgp, so its own required keys bind only when the table is written. An absent
// [compress] takes compress_default().
template <>
struct RecordDef<NodeConfig> {
  static constexpr std::string_view name = "NodeConfig";
  // Keys must be distinct within a tuple, because field_index stops at the first exact match, so a
  // repeated key would hide the later field.
  static constexpr auto fields = std::tuple{
      optional("schema_version", &NodeConfig::schema_version),
      required("node_id", &NodeConfig::node_id),
      optional("node_name", &NodeConfig::node_name),
      optional("role", &NodeConfig::role),
      required("underlay", &NodeConfig::underlay),
      optional("bgp", &NodeConfig::bgp),
      optional("networks", &NodeConfig::networks),
      computed("compress", &NodeConfig::compress, &compress_default),
      optional("host_maps", &NodeConfig::host_maps),
  };
};

// Only vtep_ip is required. kind and interface are plain optional fields because their defaults
// are fixed values set in the member initialisers.
template <>
struct RecordDef<Underlay> {
  static constexpr std::string_view name = "Underlay";
  // private_key_file is computed, so an absent key points at wg.key under the node home directory,
  // while an explicit blank stays blank and is rejected later by validation.
  static constexpr auto fields = std::tuple{
      optional("kind", &Underlay::kind),
      optional("interface", &Underlay::interface),
      optional("listen_port", &Underlay::listen_port),
      optional("obfs", &Underlay::obfs),
      required("vtep_ip", &Underlay::vtep_ip),
      optional("vtep_prefix_len", &Underlay::vtep_prefix_len),
      optional("mtu", &Underlay::mtu),
      optional("sockbuf_mb", &Underlay::sockbuf_mb),
      optional("batch_io", &Underlay::batch_io),
      optional("rx_mmsg", &Underlay::rx_mmsg),
      optional("relay_arq", &Underlay::relay_arq),
      optional("quic", &Underlay::quic),
      optional("assumed_path_mtu", &Underlay::assumed_path_mtu),
      optional("lanes", &Underlay::lanes),
      computed("private_key_file", &Underlay::private_key_file, &default_private_key_file),
      optional("public_key", &Underlay::public_key),
      optional("peers", &Underlay::peers),
  };
};

// Each entry of underlay.peers is read through this definition, and node_id, public_key and
// vtep_ip must appear in every peer.
template <>
struct RecordDef<UnderlayPeer> {
  static constexpr std::string_view name = "UnderlayPeer";
  static constexpr auto fields = std::tuple{
      required("node_id", &UnderlayPeer::node_id),
      required("public_key", &UnderlayPeer::public_key),
      optional("endpoint", &UnderlayPeer::endpoint),
      optional("endpoint_v6", &UnderlayPeer::endpoint_v6),
      optional("relay_via", &UnderlayPeer::relay_via),
      optional("relay_hint", &UnderlayPeer::relay_hint),
      optional("relay_force", &UnderlayPeer::relay_force),
      optional("dial_family", &UnderlayPeer::dial_family),
      required("vtep_ip", &UnderlayPeer::vtep_ip),
      optional("persistent_keepalive", &UnderlayPeer::persistent_keepalive),
      optional("client", &UnderlayPeer::client),
      optional("map_ips", &UnderlayPeer::map_ips),
      optional("map_nets", &UnderlayPeer::map_nets),
      optional("server", &UnderlayPeer::server),
      optional("server_ips", &UnderlayPeer::server_ips),
  };
};

// asn and router_id are required, but only inside a written [bgp] table, because NodeConfig lists
// bgp as optional.
template <>
struct RecordDef<Bgp> {
  static constexpr std::string_view name = "Bgp";
  static constexpr auto fields = std::tuple{
      required("asn", &Bgp::asn),
      required("router_id", &Bgp::router_id),
      optional("keepalive", &Bgp::keepalive),
      optional("hold_time", &Bgp::hold_time),
      optional("ebgp_multihop", &Bgp::ebgp_multihop),
      optional("rt_as", &Bgp::rt_as),
      optional("port", &Bgp::port),
      optional("neighbors", &Bgp::neighbors),
  };
};

// Both keys of every neighbour entry must be present.
template <>
struct RecordDef<BgpNeighbor> {
  static constexpr std::string_view name = "BgpNeighbor";
  static constexpr auto fields = std::tuple{
      required("peer_vtep", &BgpNeighbor::peer_vtep),
      required("peer_asn", &BgpNeighbor::peer_asn),
  };
};

// Only vni is required. An empty bridge or vxlan is not filled in at read time;
// network_bridge_ifname and network_vxlan_ifname derive those names from vni when they are asked
// for.
template <>
struct RecordDef<Network> {
  static constexpr std::string_view name = "Network";
  static constexpr auto fields = std::tuple{
      required("vni", &Network::vni),
      optional("name", &Network::name),
      optional("bridge", &Network::bridge),
      optional("vxlan", &Network::vxlan),
      optional("subnet", &Network::subnet),
      optional("mtu", &Network::mtu),
      optional("vxlan_port", &Network::vxlan_port),
      optional("egress_ip", &Network::egress_ip),
      optional("via_egress", &Network::via_egress),
      optional("access_ip", &Network::access_ip),
      optional("peers", &Network::peers),
      optional("gateway", &Network::gateway),
      optional("dns", &Network::dns),
      optional("terminals", &Network::terminals),
      optional("client_access", &Network::client_access),
      optional("uplink_mac", &Network::uplink_mac),
      optional("uplink_allow", &Network::uplink_allow),
  };
};

// All three keys of a terminal are required.
template <>
struct RecordDef<Terminal> {
  static constexpr std::string_view name = "Terminal";
  static constexpr auto fields = std::tuple{
      required("netns", &Terminal::netns),
      required("veth", &Terminal::veth),
      required("address", &Terminal::address),
  };
};

// All three keys of a host map are required.
template <>
struct RecordDef<HostMap> {
  static constexpr std::string_view name = "HostMap";
  static constexpr auto fields = std::tuple{
      required("vni", &HostMap::vni),
      required("mesh", &HostMap::mesh),
      required("lan", &HostMap::lan),
  };
};

// cache_dir is computed only when [compress] is written without it. A file with no [compress] at
// all gets the same folder through compress_default.
template <>
struct RecordDef<Compress> {
  static constexpr std::string_view name = "Compress";
  static constexpr auto fields = std::tuple{
      optional("enabled", &Compress::enabled),
      optional("dict_enabled", &Compress::dict_enabled),
      optional("dict_version", &Compress::dict_version),
      optional("dict_file", &Compress::dict_file),
      optional("dict_max_bytes", &Compress::dict_max_bytes),
      optional("level", &Compress::level),
      optional("dedup_tier", &Compress::dedup_tier),
      computed("cache_dir", &Compress::cache_dir, &default_cache_dir),
      optional("pad_bucket", &Compress::pad_bucket),
      optional("entropy_skip", &Compress::entropy_skip),
      optional("learn_enabled", &Compress::learn_enabled),
      optional("learn_sample_shift", &Compress::learn_sample_shift),
      optional("learn_slots", &Compress::learn_slots),
      optional("learn_top_k", &Compress::learn_top_k),
      optional("learn_max_bytes", &Compress::learn_max_bytes),
      optional("learn_report_top_n", &Compress::learn_report_top_n),
      optional("learn_report_max_bytes", &Compress::learn_report_max_bytes),
      optional("learn_min_hits", &Compress::learn_min_hits),
      optional("learn_period_minutes", &Compress::learn_period_minutes),
  };
};

}  // namespace qf::mesh0::fields
