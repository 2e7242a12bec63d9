#pragma once
// The three send paths every mesh0 packet to a peer goes through:
//   peer_send        one packet: over the node's QUIC leg when its type may
//                    use one and the leg takes it, else over UDP;
//   peer_send_batch  a run of equal-size packets: over the leg when there is
//                    one for exactly the node's address (declined packets go
//                    over UDP one by one), else one segmented UDP send;
//   peer_send_probe  one path-MTU probe, always UDP and never fragmented on
//                    this host, the too-large error kept.
// Counters change only after a successful hand-over. With a SendStop, a
// failure also tells how many packets of a run were handed over before it
// and whether it was a full send buffer.
//
// The transport is any record with the fields
//   endpoints  EndpointTable
//   obfs       the camouflage state, for which these calls are found by
//              argument-dependent lookup:
//                obfs_send_to(obfs, Bytes, const SockAddr&, SendStop*) -> expected<size_t, string>
//                obfs_send_to_mapped(obfs, Bytes, const SockAddr&) -> expected<size_t, UdpSendError>
//                obfs_send_gso(obfs, span<const Bytes>, u16, const SockAddr&, SendStop*)
//                  -> expected<size_t, string>
//              (the SendStop, when not null, is filled on failure: transport.hpp)
//   quic       a pointer-like handle of the shared QUIC state, empty when
//              QUIC is off, with
//                quic_send(*quic, const SockAddr&, Bytes, u32 flow) -> bool
//                quic_has_leg(*quic, const SockAddr&) -> bool
// (PeerTransportOf below is such a record.)

#include "mesh0/device/endpoint.hpp"
#include "mesh0/base/flow_index.hpp"
#include "mesh0/device/transport.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include <fmt/format.h>

namespace qf::mesh0 {

inline constexpr std::uint64_t kPeerKeepaliveMs = 25000;

template <typename Obfs, typename Quic>
struct PeerTransportOf {
  std::uint64_t keepalive_ms = kPeerKeepaliveMs;
  std::shared_ptr<Quic> quic;  // absent when QUIC is off
  Obfs obfs;
  EndpointTable endpoints;
};

// mesh0 packet types that may ride a QUIC leg: Relay, Data, RelayArqData,
// RelayArqAck.
constexpr bool peer_type_may_use_quic(std::uint8_t type) { return type == 3 || type == 4 || type == 9 || type == 10; }

inline std::string peer_no_endpoint_text(std::int64_t node) {
  return fmt::format("对端节点 {} 当前没有可用端点(它在 NAT 后且尚未连入,或端点已过期回落失败),本包丢弃", node);
}

template <typename T>
std::expected<std::uint64_t, std::string> peer_send(T& t, std::int64_t node, Bytes packet, std::uint64_t now_ms,
                                                    SendStop* stop = nullptr) {
  EndpointRec* rec = endpoint_find(t.endpoints, node);
  if (!rec || !rec->current) return std::unexpected(peer_no_endpoint_text(node));
  const SockAddr to = *rec->current;
  if (t.quic && packet.size() >= 2 && peer_type_may_use_quic(packet[1]) &&
      quic_send(*t.quic, to, packet, flow_index_slot())) {
    endpoint_note_tx(*rec, 1, packet.size(), now_ms);
    return packet.size();
  }
  auto sent = obfs_send_to(t.obfs, packet, to, stop);
  if (!sent) return std::unexpected(std::move(sent.error()));
  endpoint_note_tx(*rec, 1, *sent, now_ms);
  return *sent;
}

template <typename T>
std::expected<std::uint64_t, std::string> peer_send_batch(T& t, std::int64_t node, std::span<const Bytes> packets,
                                                          std::uint16_t seg_size, std::uint64_t now_ms,
                                                          SendStop* stop = nullptr) {
  EndpointRec* rec = endpoint_find(t.endpoints, node);
  if (!rec || !rec->current) {
    return std::unexpected(
        fmt::format("对端节点 {} 当前没有可用端点(它在 NAT 后且尚未连入,或端点已过期回落失败),本批 {} 包丢弃", node,
                    packets.size()));
  }
  const SockAddr to = *rec->current;
  if (t.quic && quic_has_leg(*t.quic, to)) {
    const std::uint32_t flow = flow_index_slot();
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      if (quic_send(*t.quic, to, packets[i], flow)) {
        bytes += packets[i].size();
        continue;
      }
      auto sent = obfs_send_to(t.obfs, packets[i], to, stop);
      if (!sent) {
        if (stop) stop->sent = i;
        return std::unexpected(std::move(sent.error()));
      }
      bytes += *sent;
    }
    endpoint_note_tx(*rec, packets.size(), bytes, now_ms);
    return bytes;
  }
  auto sent = obfs_send_gso(t.obfs, packets, seg_size, to, stop);
  if (!sent) return std::unexpected(std::move(sent.error()));
  endpoint_note_tx(*rec, packets.size(), *sent, now_ms);
  return *sent;
}

template <typename T>
std::expected<std::uint64_t, UdpSendError> peer_send_probe(T& t, std::int64_t node, Bytes packet,
                                                           std::uint64_t now_ms) {
  EndpointRec* rec = endpoint_find(t.endpoints, node);
  if (!rec || !rec->current) {
    return std::unexpected(UdpSendError::failed(fmt::format("对端节点 {} 当前没有可用端点,MTU 探测本包丢弃", node)));
  }
  auto sent = obfs_send_to_mapped(t.obfs, packet, *rec->current);
  if (!sent) return std::unexpected(std::move(sent.error()));
  endpoint_note_tx(*rec, 1, *sent, now_ms);
  return *sent;
}

// The QUIC side while no QUIC transport is built: no legs.
struct NoQuic {};
inline bool quic_send(NoQuic&, const SockAddr&, Bytes, std::uint32_t) { return false; }
inline bool quic_has_leg(NoQuic&, const SockAddr&) { return false; }

// A camouflage state that adds nothing: the sends go straight to the socket.
struct PlainUdp {
  UdpTransport socket;
};

inline std::expected<std::size_t, std::string> obfs_send_to(PlainUdp& s, Bytes packet, const SockAddr& to,
                                                            SendStop* stop = nullptr) {
  return udp_send_to(s.socket, packet, to, stop);
}
inline std::expected<std::size_t, UdpSendError> obfs_send_to_mapped(PlainUdp& s, Bytes packet, const SockAddr& to) {
  return udp_send_packet(s.socket, packet, to);
}
inline std::expected<std::size_t, std::string> obfs_send_gso(PlainUdp& s, std::span<const Bytes> segments,
                                                             std::uint16_t seg_size, const SockAddr& to,
                                                             SendStop* stop = nullptr) {
  return udp_send_gso(s.socket, segments, seg_size, to, stop);
}

}  // namespace qf::mesh0
