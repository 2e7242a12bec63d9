#pragma once
// The mesh engine: one object per running mesh node, driven by one thread.
//
// `mesh0_bind` opens the socket and the adapter and builds the engine;
// `engine_run` turns it until the stop flag is set. One turn (`engine_step`)
// takes the current instant as an argument and does no waiting, so tests
// drive handshakes, retries, timeouts and rekeys with an injected clock.

#include "mesh0/base/engine_clock.hpp"
#include "mesh0/engine/answered_sessions.hpp"
#include "mesh0/engine/engine_compress.hpp"
#include "mesh0/engine/engine_peer.hpp"
#include "mesh0/engine/engine_ports.hpp"
#include "mesh0/engine/engine_deps.hpp"
#include "mesh0/engine/forward_queue.hpp"
#include "mesh0/crypto/static_dh.hpp"
#include "mesh0/engine/handshake_guard.hpp"
#include "mesh0/engine/reload.hpp"
#include "mesh0/device/tun_offload.hpp"
#include "mesh0/quic/quic.hpp"
#include "platform/nofollow_file.hpp"

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace qf::mesh0 {

// Engine-wide counters; each (but local_stack_*) is a key of mesh0.json.
struct EngineCounters {
  std::uint64_t unknown_inbound = 0;
  std::uint64_t rejected_handshakes = 0;
  std::uint64_t replayed_inits = 0;        // HandshakeInits seen before, dropped unread
  std::uint64_t handshake_rate_drops = 0;  // handshake messages over the budget, dropped unread
  // Copies of an answered init whose answer, still unconfirmed, went again to
  // the copy's source (each also counts in replayed_inits).
  std::uint64_t init_answers_resent = 0;
  std::uint64_t no_route_drops = 0;
  std::uint64_t client_spoof_drops = 0;
  std::uint64_t tun_read_calls = 0;
  std::uint64_t tun_read_bytes = 0;
  std::array<std::uint64_t, 6> tun_read_hist{};
  std::uint64_t tun_frame_split_drops = 0;
  std::uint64_t tun_coalesced_eagain_drops = 0;  // logged only, not in mesh0.json
  std::uint64_t non_ip_data_drops = 0;           // authenticated Data that is no IP packet; logged only
  // For the rate of their log lines only, not in mesh0.json.
  std::uint64_t handshake_responses_rx = 0, handshake_answers_tx = 0;
  std::uint64_t gso_send_fallbacks = 0;
  // Batched I/O at work: segmented sends and the datagrams they carried,
  // coalesced receives (more than one datagram) and theirs, adapter frames
  // written in offload mode and those that carried several packets.
  std::uint64_t gso_sends = 0, gso_segments = 0;
  std::uint64_t gro_receives = 0, gro_segments = 0;
  std::uint64_t tun_frames_written = 0, tun_coalesced_frames = 0;
  std::uint64_t lane_announce_rx = 0;
  std::uint64_t quic_announce_rx = 0;
  std::uint64_t relay_tx = 0, relay_rx = 0, relay_refused = 0, relay_dropped = 0, relay_bad_header = 0;
  // Relay datagrams that left in segmented sends, and those sends.
  std::uint64_t relay_segmented_sends = 0, relay_segmented_datagrams = 0;
  std::uint64_t arq_tx_wrapped = 0, arq_tx_bypass_full = 0, arq_tx_bypass_mtu = 0;
  std::uint64_t arq_retx_fast = 0, arq_retx_timeout = 0, arq_given_up = 0;
  std::uint64_t arq_ack_tx = 0, arq_ack_rx = 0;
  std::uint64_t arq_rx_wrapped = 0, arq_rx_dup = 0, arq_rx_resync = 0, arq_rx_gap_expired = 0,
                arq_rx_reorder_overflow = 0, arq_rx_overtaken = 0;
  std::uint64_t local_stack_taken = 0, local_stack_dropped = 0, local_stack_delivered = 0;
  // Counts carried over from sessions that were retired.
  std::uint64_t retired_replay_dropped = 0;
  std::uint64_t retired_tx_counter_regressions = 0;
};

// The result of one turn: the loop turns again at once while packets move.
struct StepCounts {
  std::uint64_t outbound = 0;
  std::uint64_t inbound = 0;
  std::uint64_t handshakes = 0;
  std::uint64_t control = 0;
};

// One sealed packet waiting in the batch of a stage.
struct BatchEntry {
  std::size_t offset = 0;  // in the sealed arena
  std::size_t len = 0;
  std::int64_t node = 0;
  std::size_t plain_len = 0;
  std::size_t compressed_len = 0;  // payload bytes when sent compressed, else 0
  std::uint32_t flow = 0;          // flow_hash of the plaintext packet
};

// Batched receive (underlay.rx_mmsg); each a key of mesh0.json.
struct MmsgCounters {
  std::uint64_t calls = 0;        // batched receive calls
  std::uint64_t msgs = 0;         // datagrams they returned
  std::uint64_t err_drops = 0;    // calls that failed
  std::uint64_t trunc_drops = 0;  // datagrams longer than a receive slot, dropped
};

// Buffers created once by the run loop and lent to every turn.
struct StepScratch {
  static constexpr std::size_t kBufLen = 135190;
  std::vector<std::uint8_t> segment_bytes, sealed_arena, plaintext;
  SegmentList segments;                 // room for 256
  std::vector<std::uint32_t> rx_slots;  // room for 16
  // The batched receive's slots over one buffer, laid out on the first turn
  // with rx_mmsg on.
  static constexpr std::size_t kRxBatch = 16;
  std::vector<std::uint8_t> rx_bytes;
  std::vector<platform::UdpSocket::RecvSlot> rx_batch;
  std::vector<BatchEntry> batch;  // room for 64
  StepScratch();
};

// What every stage of one turn works with: the turn's instant (and its
// engine milliseconds), the run loop's buffers, and the turn's codec.
struct Turn {
  Instant now;
  std::uint64_t now_ms = 0;  // clock_ms(now)
  StepScratch& scratch;
  TurnCodec& codec;
};

// The initiator's side of a handshake waiting for its response.
struct PendingHandshake {
  MeshHandshake hs;
  std::uint32_t index = 0;  // the local index the HandshakeInit announced
};

// The handshake bookkeeping: our HandshakeInits in flight, the sessions we
// answered that wait for their confirmation, the local session indexes
// handed out, and the guard that budgets handshake messages.
struct HandshakeTable {
  std::unordered_map<std::int64_t, PendingHandshake> pending;  // ours, waiting for the response
  std::unordered_map<std::int64_t, Instant> started;           // when each pending one was sent
  AnsweredSessions answered;  // our answers to the peers' inits, until a packet confirms one
  std::unordered_map<std::uint32_t, std::int64_t> index_map;  // local index -> node
  std::uint32_t next_index = 0;                               // the last index handed out
  HandshakeGuard guard;
};

// The folder of the status file, opened at the first write and kept, so the
// file goes there whatever is put at its path later; `refused` when a link
// stood at the path then (no status file at all).
struct StatusFolder {
  platform::Folder folder;
  bool refused = false;
};

struct Engine {
  // Identity and configuration
  std::int64_t node_id = 0;
  StaticKeyPair static_key{};  // the public half computed once at start
  StaticDhTable static_dh;     // with every configured peer's key (static_dh_sync)
  ConfigSnapshot running;
  std::optional<std::filesystem::path> config_path;  // looked at every 2 s when set (hot reload)
  std::optional<ReloadStamp> config_stamp;
  std::optional<std::int64_t> default_peer;
  std::filesystem::path status_dir;
  StatusFolder status_folder;
  std::uint8_t lanes = 1;
  std::uint8_t lane_index = 0;
  bool rx_mmsg = false;
  bool rx_batch_ready = false;
  bool mmsg_unsupported = false;  // the system refused a batched receive: one datagram per call from then on
  MmsgCounters mmsg;
  bool tun_offload = false, udp_gso = false, udp_gro = false;
  bool camouflage = false;
  std::uint32_t vni = 0;

  // Devices and transport
  std::unique_ptr<TunPort> tun;
  PeerTransport transport;
  std::unique_ptr<QuicHandle> quic;  // the QUIC transport when underlay.quic names a mode
  std::vector<std::uint8_t> tun_buf;
  std::vector<std::uint8_t> udp_buf;
  // Adapter writes held back for one coalesced write (only while the adapter
  // carries offload headers; see tun_pending_write).
  std::optional<std::vector<PacketBytes>> tun_pending;
  std::shared_ptr<LocalStack> local_stack;
  ForwardQueue forward_queue;  // relay datagrams forwarded this turn, not yet sent

  // Tables
  std::unordered_map<std::int64_t, PeerState> peers;
  std::unordered_map<std::uint32_t, std::int64_t> routes;
  std::unordered_map<std::int64_t, Session> sessions;
  std::unordered_map<std::int64_t, Session> prev_sessions;
  HandshakeTable handshakes;
  std::map<std::int64_t, std::uint8_t> lanes_agreed;
  std::unordered_map<std::int64_t, std::int64_t> last_relay;

  // Compression
  EngineCompression compress;
  std::uint64_t decompress_limit = 1500;

  // Status and timing
  Instant started_at{};
  std::uint64_t busy_ns = 0, total_ns = 0;
  std::string interface;
  std::string vtep_ip_text;
  std::uint16_t listen_port = 0;
  EngineCounters counters;

  Engine() = default;
  Engine(Engine&&) = default;
  Engine& operator=(Engine&&) = default;
};

// Shared stop signalling: the stopper sets the flag, then the wake event.
using StopFlag = std::shared_ptr<std::atomic<bool>>;
using WakeEvent = std::shared_ptr<platform::ManualResetEvent>;

std::expected<WakeEvent, std::string> wake_event_new();
void wake_event_set(const WakeEvent& ev);
// Releases one owner's reference; the event closes with its last owner.
void wake_event_close(WakeEvent& ev);

// Start-up: socket, camouflage, adapter, engine. Error: a ready-to-show text.
std::expected<Engine, std::string> mesh0_bind(const NodeConfig& cfg);
// The mesh socket of `mesh0_bind`: bound (the outcome logged), non-blocking,
// its buffer sizes left at the system's defaults.
std::expected<UdpTransport, std::string> mesh_socket_open(const Underlay& u);

// Builds the engine around an opened adapter and camouflage state (which owns
// the socket). Tests pass a stand-in adapter here.
std::expected<Engine, std::string> engine_new(const NodeConfig& cfg, std::unique_ptr<TunPort> tun, EngineObfs obfs);

void engine_set_local_stack(Engine& e, std::shared_ptr<LocalStack> stack);

// The next local session index (0 and indexes in use skipped), entered in
// index_map for `node` and stored as the peer's local_index.
std::uint32_t local_index_alloc(Engine& e, std::int64_t node);

std::optional<std::int64_t> peer_by_public_key(const Engine& e, const Key32& key);

// Brings the static-static DH table in line with the configured peers' keys
// (at start and after every reload of the peer table).
void static_dh_sync(Engine& e);

ConfigSnapshot config_snapshot(const NodeConfig& cfg);

// One turn of the data plane at `now`.
StepCounts engine_step(Engine& e, Instant now, StepScratch& scratch);

// Runs turns until the stop flag is set (success) or the wait fails (error).
std::expected<void, std::string> engine_run(Engine& e, const StopFlag& stop, const WakeEvent& wake);

}  // namespace qf::mesh0
