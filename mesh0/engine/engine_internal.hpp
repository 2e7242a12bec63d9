#pragma once
// Helpers shared by the engine's modules (not for callers of the engine).

#include "mesh0/engine/engine.hpp"

#include <chrono>
#include <string_view>

namespace qf::mesh0 {

inline constexpr std::string_view kEngineTarget = "qf_mesh0::mesh0::engine";

// The engine's timers and limits. The timers are fixed values of the mesh
// protocol, the same on every node, so that two nodes agree on when the
// other gives a session or a path up; none of them is configurable.
//
// Keepalive interval (the transport's `keepalive_ms`) for every peer alike
// (a peer's `persistent_keepalive` setting is not read): below the 30 s for
// which NAT devices commonly keep an idle UDP mapping.
inline constexpr std::uint64_t kKeepaliveMs = 25000;
// A current session that received nothing this long (six keepalive
// intervals) is discarded and the peer dialled again.
inline constexpr std::uint64_t kSessionSilenceMs = 150000;
// A HandshakeInit unanswered for longer than this is given up (and the dial
// family switched): an unreachable peer is dialled about every 5 s.
inline constexpr std::uint64_t kHandshakeTimeoutMs = 5000;
// A direct path that delivers nothing this long while a relay is available
// is given up (direct_failures set to kDirectDeadFailures, engine_peer.hpp):
// handshakes pass there, data does not.
inline constexpr std::chrono::seconds kDirectSilence{30};
// HandshakeInits the socket refused before the peer is dialled through a
// relay.
inline constexpr std::uint32_t kSendRefusalsBeforeRelay = 5;
// Interval of the direct probes towards a peer whose direct path was given
// up, so that an answer coming back directly can revive it.
inline constexpr std::uint64_t kDirectProbeMs = 60000;
// Repeat interval of QuicAnnounce while the peer has no QUIC leg.
inline constexpr std::uint64_t kQuicAnnounceRepeatMs = 30000;
// Times each announcement (Capability, LaneAnnounce, QuicAnnounce, relay
// hello) is queued after a new session, so that one lost datagram does not
// lose it.
inline constexpr std::uint8_t kAnnounceRepeats = 3;
// Packets one stage of a turn takes at most before the next stage runs (an
// adapter with 100 packets waiting takes two turns): no stage starves the
// others. Also the size of a stage's send batch.
inline constexpr std::size_t kPerStageLimit = 64;

// The context of a turn for work done between turns (a configuration
// reload): buffers and a codec of its own.
struct TurnBetween {
  StepScratch scratch;
  TurnCodec codec;
  Turn turn;
  TurnBetween(const Engine& e, Instant now) : codec(e.compress.setup), turn{now, clock_ms(now), scratch, codec} {}
};

// Where a peer's traffic goes: a relay node, or nothing for direct.
std::optional<std::int64_t> relay_route(const Engine& e, std::int64_t node);
std::optional<std::int64_t> relay_pick(const Engine& e, std::int64_t node);

// Drops index_map entries of `node` that name neither its pending handshake,
// nor its current, previous or unconfirmed responder session.
void index_release_stale(Engine& e, std::int64_t node);

// Retires a session: its replay and counter-regression counts join the
// engine's totals for retired sessions.
void session_retire(Engine& e, Session&& s);

// Seals one control payload with the node's current session and sends it
// (never through a relay). Error: a ready text.
std::expected<void, std::string> peer_send_typed(Engine& e, std::int64_t node, PacketType type,
                                                 std::span<const std::uint8_t> payload, const Turn& turn);

// Seals an empty Keepalive with the current session and sends it on the
// node's route. True when it went out.
bool keepalive_send_one(Engine& e, std::int64_t node, const Turn& turn);

bool capability_announce(Engine& e, std::int64_t node, const Turn& turn);
void capability_receive(Engine& e, std::int64_t node, std::span<const std::uint8_t> body, const Turn& turn);
void lane_negotiate(Engine& e, std::int64_t node, std::span<const std::uint8_t> body);
void quic_announce_receive(Engine& e, std::int64_t node, std::span<const std::uint8_t> body, const Turn& turn);

// Part of a turn: the peer sweeps and handshake starts; returns handshakes sent.
std::uint64_t peer_sweeps(Engine& e, const Turn& turn);
void dial_family_switch(Engine& e, std::int64_t node, std::string_view reason);

// The periodic control messages of the primary engine; returns messages sent.
std::uint64_t keepalive_send(Engine& e, const Turn& turn);
std::uint64_t announcements(Engine& e, const Turn& turn);

// Receive side.
void packet_dispatch(Engine& e, std::size_t len, const SockAddr& src, const Turn& turn);
// Where a relayed packet came from: the source its relay header claims and
// the neighbour that delivered it.
struct RelayOrigin {
  std::int64_t source = 0;
  std::int64_t neighbour = 0;
};
// Whether a handshake message (direct, or unpacked from a relay packet) may
// go on to handshake_receive: what is refused without any public-key work
// (an oversized body, a replayed init) is counted and dropped first, and
// only then is the message charged to the budget of `charged` (its source
// address, or the address of the neighbour that relayed it, `origin`). A
// copy of an init whose answer is still unconfirmed gets that answer again.
bool handshake_admit(Engine& e, const Header& h, std::span<const std::uint8_t> body, const SockAddr& charged,
                     const Turn& turn, const std::optional<RelayOrigin>& origin);
void handshake_receive(Engine& e, const Header& h, std::span<const std::uint8_t> body, const SockAddr& src,
                       const Turn& turn, bool via_relay, std::optional<RelayOrigin> origin = std::nullopt);
// An opened Data payload of `node` (direct or relayed): source checks, then
// delivery.
void data_receive(Engine& e, std::int64_t node, std::uint8_t flags, std::span<const std::uint8_t> plain,
                  const Turn& turn);
void session_established(Engine& e, std::int64_t node, Session&& s, const SockAddr& src, const Turn& turn);
// The session of `node` whose local index is `index`: its current or
// previous session, or an answer of ours that no packet has confirmed yet
// (`answered`: once a packet opened on it, answer_confirmed).
struct IndexedSession {
  Session* session = nullptr;
  bool answered = false;
};
IndexedSession session_of_index(Engine& e, std::int64_t node, std::uint32_t index);
// A packet opened on our answer `index` to `node`: that answer becomes the
// current session (the older unconfirmed answers go).
void answer_confirmed(Engine& e, std::int64_t node, std::uint32_t index, const SockAddr& src, const Turn& turn);
void tun_deliver(Engine& e, std::span<const std::uint8_t> packet);
// Writes the packets held in `tun_pending` as coalesced frames and disarms it.
void tun_pending_write(Engine& e);

// Outbound: the IPv4 packet in the first `len` bytes of tun_buf.
void tun_packet_send(Engine& e, std::size_t len, const Turn& turn);

}  // namespace qf::mesh0
