// Engine start-up: socket, camouflage, adapter, key, peer tables.
#include "mesh0/engine/engine.hpp"
#include "mesh0/engine/engine_internal.hpp"

#include "mesh0/log.hpp"
#include "mesh0/engine/engine_peer_parse.hpp"
#include "mesh0/base/ipv4_text.hpp"
#include "mesh0/base/text.hpp"
#include "mesh0/engine/peer_maps.hpp"
#include "platform/udp_gro.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qf::mesh0 {
namespace {

// "" / "none": off; "quic": on; anything else is refused.
std::expected<bool, std::string> obfs_mode(std::string_view text) {
  // Trims ASCII whitespace first, so " quic " turns camouflage on and a blank or all-whitespace
  // value counts as off.
  auto t = trim_ascii(text);
  if (t.empty() || t == "none") return false;
  if (t == "quic") return true;
  return std::unexpected(fmt::format("underlay.obfs 非法:{}(只支持 none / quic)", t));
}

// The adapter MTU is the smaller of two bounds: what the assumed path leaves after the overheads,
// and the configured mtu less the camouflage bytes. Example: assumed_path_mtu 0 (taken as 1500),
// no relay ARQ, camouflage on, mtu 1420 gives a = 1500−128−19 = 1353 and b = 1420−19 = 1401, so
// the result is 1353.
std::uint32_t tunnel_mtu(const Underlay& u, bool camouflage) {
  // Subtraction saturates at 0, so a tiny path or mtu gives 0 instead of wrapping to a huge
  // unsigned value.
  auto sub = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
  std::uint64_t path = u.assumed_path_mtu ? u.assumed_path_mtu : 1500;
  std::uint64_t a = sub(sub(path, 128 + (u.relay_arq ? 8 : 0)), camouflage ? 19 : 0);
  // Only the path-derived bound is floored at 512, so a small configured mtu can still bring the
  // result below 512.
  if (a <= 512) a = 512;
  std::uint64_t b = sub(u.mtu, camouflage ? 19 : 0);
  return static_cast<std::uint32_t>(std::min(a, b));
}

// Reads the whole file as raw bytes; on failure the error text comes from errno as the failed open
// left it.
std::expected<std::string, std::string> read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::unexpected(std::string(std::strerror(errno)));
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Status files go in the key file's directory; a bare file name with no directory falls back to
// "mesh" under node_home_dir().
std::filesystem::path status_dir_for(const std::string& key_file) {
  std::filesystem::path parent = std::filesystem::path(key_file).parent_path();
  if (!parent.empty()) return parent;
  return std::filesystem::path(node_home_dir()) / "mesh";
}

// Relay ids of 0 or below stay unset, and the path-MTU ceiling starts at `start`.
PeerState peer_state_new(const UnderlayPeer& p, const ParsedPeer& parsed, std::uint32_t index, std::uint32_t start) {
  PeerState s;
  if (p.relay_hint > 0) s.relay.hint = p.relay_hint;
  if (p.relay_via > 0) s.relay.via = p.relay_via;
  // hi is one above the ceiling unless the ceiling is UINT32_MAX, where +1 would wrap;
  // peer_pmtu_reset keeps the same rule.
  s.pmtu.hi = start == UINT32_MAX ? start : start + 1;
  s.pmtu.ceiling = start;
  s.endpoint.dial = {parsed.first, parsed.second};
  // configured starts equal to dial and records the pair as the configuration gave it.
  s.endpoint.configured = s.endpoint.dial;
  s.node_id = p.node_id;
  s.public_key = parsed.public_key;
  s.vtep_ip = parsed.vtep_ip;
  s.handshake.local_index = index;
  s.client = p.client;
  s.relay.force = p.relay_force;
  return s;
}

// The QUIC transport when underlay.quic names a mode; any failure leaves it
// off (every packet goes over UDP) and is logged.
void setup_quic(Engine& e, const Underlay& u) {
  // Three outcomes: a parse error is logged and QUIC stays off, an empty mode means off, and a
  // mode goes on to binding.
  auto mode = quic_mode_parse(u.quic);
  if (!mode) {
    log::error(kEngineTarget, fmt::format("quic 配置无法识别,按关闭处理:{}", mode.error()));
    return;
  }
  if (!*mode) return;
  // The lane count is clamped to 1..4 before binding; engine_new clamps e.lanes the same way.
  const auto lanes = static_cast<std::uint8_t>(std::clamp<int>(u.lanes, 1, 4));
  auto h = quic_bind(u.listen_port, **mode, lanes);
  if (!h) {
    log::error(kEngineTarget, fmt::format("QUIC 传输层未启用(配置/环境问题,流量走老路径):{}", h.error()));
    return;
  }
  e.quic = std::move(*h);
  // e.quic owns the handle; the transport only takes its shared part.
  e.transport.quic = e.quic->shared;
}

// Peers are numbered from 1 in configuration order, and each number becomes that peer's initial
// handshake local index. The first parse or mapping error aborts the whole build, and engine_new
// then returns the error.
std::expected<void, std::string> build_peers(Engine& e, const NodeConfig& cfg, std::uint32_t start) {
  std::uint32_t i = 0;
  for (const auto& p : cfg.underlay.peers) {
    ++i;
    auto parsed = peer_parse(p);
    if (!parsed) return std::unexpected(parsed.error());
    endpoint_learn(e.transport.endpoints, p.node_id, parsed->first, 0);
    // A later peer with the same vtep_ip or mapped address overwrites the earlier route to it.
    e.routes[parsed->vtep_ip] = p.node_id;
    auto mapped = client_maps_check(p.node_id, p.map_ips, p.server_ips, p.map_nets);
    if (!mapped) return std::unexpected(mapped.error());
    for (auto a : *mapped) e.routes[a] = p.node_id;
    PeerState s = peer_state_new(p, *parsed, i, start);
    peer_set_mapped(s, std::move(*mapped));
    // A duplicate node_id replaces the earlier peer state; the routes already written for that id
    // still point at it.
    e.peers.insert_or_assign(p.node_id, std::move(s));
  }
  return {};
}

}  // namespace

// Capacity is reserved once, so per-step use within these sizes does not reallocate.
StepScratch::StepScratch() : segment_bytes(kBufLen), sealed_arena(), plaintext() {
  sealed_arena.reserve(kBufLen);
  plaintext.reserve(kBufLen);
  segments.reserve(256);
  rx_slots.reserve(16);
  batch.reserve(64);
}

// quic is stored trimmed, so whitespace alone does not make two snapshots compare unequal.
ConfigSnapshot config_snapshot(const NodeConfig& c) {
  const auto& u = c.underlay;
  return {c.node_id,
          u.kind,
          u.interface,
          u.listen_port,
          u.obfs,
          u.mtu,
          u.private_key_file,
          u.vtep_ip,
          u.vtep_prefix_len,
          u.batch_io,
          u.relay_arq,
          u.assumed_path_mtu,
          u.lanes,
          std::string(trim_ascii(u.quic))};
}

// The order matters: key first, then transport and socket flags, then the adapter. pmtu_start
// needs the adapter's actual MTU, build_peers needs that start value, and static_dh_sync needs
// every peer's key.
std::expected<Engine, std::string> engine_new(const NodeConfig& cfg, std::unique_ptr<TunPort> tun, EngineObfs obfs) {
  const auto& u = cfg.underlay;
  Engine e;
  auto text = read_text(u.private_key_file);
  if (!text) return std::unexpected(fmt::format("读不到 mesh0 私钥 {}:{}", u.private_key_file, text.error()));
  auto key = key_from_base64(trim_ascii(*text));
  // The base64 text is zeroed whether or not it decoded.
  std::fill(text->begin(), text->end(), '\0');
  if (!key)
    return std::unexpected(
        fmt::format("mesh0 私钥格式不对({}):{}", u.private_key_file, session_error_text(key.error())));
  auto pair = static_key_pair(*key);
  // The raw key is wiped before the pair is checked, so it is gone on both the success and the
  // failure path.
  secure_wipe(key->data(), key->size());
  if (!pair)
    return std::unexpected(
        fmt::format("mesh0 私钥不可用({}):{}", u.private_key_file, session_error_text(pair.error())));
  e.static_key = *pair;
  // An invalid obfs value becomes false here; mesh0_bind refuses it before it ever calls this.
  e.camouflage = obfs_mode(u.obfs).value_or(false);
  e.transport = peer_transport_new(std::move(obfs));
  // Asked for batched I/O: datagrams of one segmented send arrive as one
  // buffer, one receive call for a whole run instead of one per datagram.
  const int fd = e.transport.obfs.socket.socket.native_handle();
  // GRO is on only when batch_io is set and enabling it on the socket succeeds; GSO below is only
  // a capability check.
  e.udp_gro = u.batch_io && platform::udp_gro_enable(fd);
  // Runs of equal-size packets to one peer go out as one segmented send.
  e.udp_gso = u.batch_io && platform::udp_gso_supported(fd);
  // Segmented sends only when batched I/O is asked for and the kernel has them.
  e.transport.obfs.socket.segmented_send_ok = e.udp_gso;
  e.tun = std::move(tun);
  // An adapter with offload headers hands over super-frames to split and
  // takes coalesced frames.
  e.tun_offload = e.tun->vnet_hdr();
  // Uses the adapter's reported MTU, not u.mtu; an adapter MTU of 1353 with camouflage and no ARQ
  // gives 1353+19+128 = 1500.
  std::uint32_t start = pmtu_start(e.tun->mtu(), e.camouflage, u.relay_arq);
  if (auto r = build_peers(e, cfg, start); !r) return std::unexpected(r.error());
  static_dh_sync(e);
  e.compress = engine_compression_new(cfg.compress);
  setup_quic(e, u);
  // The role is compared trimmed; a client sends by default to its first configured peer.
  if (trim_ascii(cfg.role) == "client" && !u.peers.empty()) e.default_peer = u.peers.front().node_id;
  e.status_dir = status_dir_for(u.private_key_file);
  // With offload headers the buffer holds a whole super-frame; otherwise it holds mtu plus 144
  // bytes.
  e.tun_buf.assign(e.tun_offload ? kVnetFrameMax : u.mtu + 144, 0);
  e.udp_buf.assign(u.mtu + 144 + kObfsHeaderLen, 0);  // room for a peer's camouflage shell
  e.started_at = clock_now();
  e.node_id = cfg.node_id;
  e.running = config_snapshot(cfg);
  // Decompressed payloads are capped at the configured mtu, but the cap is never below 1500.
  e.decompress_limit = std::max<std::uint64_t>(u.mtu, 1500);
  // local_index_alloc advances before use, so with n peers the first allocated index is n+2.
  e.handshakes.next_index = static_cast<std::uint32_t>(e.peers.size()) + 1;
  e.lanes = static_cast<std::uint8_t>(std::clamp<int>(u.lanes, 1, 4));
  e.interface = u.interface;
  e.vtep_ip_text = u.vtep_ip;
  e.listen_port = u.listen_port;
  return e;
}

// A degraded bind is only warned about; a dual-stack bind logs its local address, or the bind
// address when local_addr fails.
std::expected<UdpTransport, std::string> mesh_socket_open(const Underlay& u) {
  auto sock = udp_bind(u.listen_port);
  if (!sock) return std::unexpected(sock.error());
  if (sock->note) {
    log::warn(kEngineTarget, fmt::format("组网监听已降级:{}", *sock->note), {{"operation", "mesh0_bind"}});
  } else if (sock->dual_stack) {
    auto local = sock->socket.local_addr();
    std::string text = local ? platform::to_string(*local) : platform::to_string(sock->bind_addr);
    log::info(kEngineTarget, fmt::format("组网监听 {}(双栈:v4/v6 同一个 socket)", text), {{"operation", "mesh0_bind"}});
  }
  if (auto r = udp_set_nonblocking(*sock, true); !r) return std::unexpected(r.error());
  return sock;
}

// The full start-up sequence is socket, obfs check, adapter at tunnel_mtu, then engine_new; an
// invalid obfs is refused only after the socket is open.
std::expected<Engine, std::string> mesh0_bind(const NodeConfig& cfg) {
  const auto& u = cfg.underlay;
  auto sock = mesh_socket_open(u);
  if (!sock) return std::unexpected(sock.error());
  auto camo = obfs_mode(u.obfs);
  if (!camo) return std::unexpected(camo.error());
  if (*camo) log::info(kEngineTarget, "mesh0 流量伪装已启用", {{"obfs", "quic"}});
  EngineObfs obfs = obfs_state_new(std::move(*sock), *camo);
  // engine_new reads this MTU back through tun->mtu() to compute the path-MTU start.
  auto tun = tun_port_open(u.interface, tunnel_mtu(u, *camo), u.batch_io);
  if (!tun) return std::unexpected(tun.error());
  auto e = engine_new(cfg, std::move(*tun), std::move(obfs));
  if (!e) return e;
  if (u.batch_io)
    log::info(kEngineTarget, "mesh0 批量数据面探测结果(batch_io;false 的一侧自动走旧路径)",
              {{"tun_offload", e->tun_offload}, {"udp_gso", e->udp_gso}, {"udp_gro", e->udp_gro}});
  // rx_mmsg is set only here, after engine_new, so an engine built by engine_new alone keeps its
  // default.
  e->rx_mmsg = u.rx_mmsg;
  return e;
}

void engine_set_local_stack(Engine& e, std::shared_ptr<LocalStack> stack) { e.local_stack = std::move(stack); }

// Allocation skips 0 on wrap and skips any index still in index_map; for example, next_index
// UINT32_MAX yields 1, or 2 if 1 is taken. A known node also gets the index as its local_index.
std::uint32_t local_index_alloc(Engine& e, std::int64_t node) {
  do {  // after a wrap the counter may meet indexes still in use
    e.handshakes.next_index = e.handshakes.next_index == UINT32_MAX ? 1 : e.handshakes.next_index + 1;
  } while (e.handshakes.index_map.contains(e.handshakes.next_index));
  e.handshakes.index_map[e.handshakes.next_index] = node;
  if (auto it = e.peers.find(node); it != e.peers.end()) it->second.handshake.local_index = e.handshakes.next_index;
  return e.handshakes.next_index;
}

// This is a linear scan; with duplicate keys, whichever peer the map yields first wins.
std::optional<std::int64_t> peer_by_public_key(const Engine& e, const Key32& key) {
  for (const auto& [id, p] : e.peers)
    if (p.public_key == key) return id;
  return std::nullopt;
}

// Rebuilds the static DH set from the public keys of the peers present at the time of the call.
void static_dh_sync(Engine& e) {
  std::vector<Key32> keys;
  keys.reserve(e.peers.size());
  for (const auto& [id, p] : e.peers) keys.push_back(p.public_key);
  e.static_dh.sync(e.static_key.private_key, keys);
}

std::expected<WakeEvent, std::string> wake_event_new() {
  auto ev = platform::ManualResetEvent::create();
  if (!ev) return std::unexpected(fmt::format("CreateEvent 失败:{}", platform::sys_error_text(ev.error())));
  return *ev;
}

void wake_event_set(const WakeEvent& ev) {
  // Setting an empty event does nothing.
  if (ev) ev->set();
}

// After the reset the handle is empty, so later wake_event_set calls do nothing.
void wake_event_close(WakeEvent& ev) { ev.reset(); }

}  // namespace qf::mesh0
