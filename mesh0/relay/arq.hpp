#pragma once
// Selective-repeat retransmission on one relay leg between two neighbours.
//
// The sender keeps every framed relay packet until it is acknowledged, resends
// it on timeout (at most three sends in all) or on three later arrivals, and
// gives up after that. The receiver reorders frames, hands them on in order
// and acknowledges them with a cumulative number and a 64-bit bitmap. Nothing
// here does I/O: every call takes the engine's millisecond clock as `now`.

#include "mesh0/wire/arq_frame.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace qf::mesh0 {

// The layer's fixed values, the same on both ends of a leg (times in ms).
// Send window: a packet that does not fit goes out as plain Relay.
inline constexpr std::size_t kArqWindowFrames = 512;
inline constexpr std::uint64_t kArqWindowBytes = 1048576;
// Retransmissions one timer scan sends at most, and per frame (three sends in all).
inline constexpr std::size_t kArqRetxPerScan = 32;
inline constexpr std::uint8_t kArqMaxRetransmissions = 2;
// Retransmission timeout: bounds of the value measured from samples (doubled
// per retransmission up to the maximum), and the start without a sample.
inline constexpr std::uint32_t kArqRtoMin = 30;
inline constexpr std::uint32_t kArqRtoMax = 800;
inline constexpr std::uint32_t kArqRtoInitial = 250;
// Consecutive given-up frames, without any acknowledgement, after which the
// leg falls back to plain Relay (the neighbour probably turned the layer off).
inline constexpr std::uint32_t kArqGiveUpLimit = 8;
// Frames held for reordering at most.
inline constexpr std::size_t kArqReorderFrames = 256;
inline constexpr std::uint64_t kArqReorderBytes = 524288;
// A frame this far behind, this many times in a row, means the sender
// restarted with a colliding generation: the receiver resynchronises.
inline constexpr std::uint64_t kArqFarBehind = 1024;
inline constexpr std::uint32_t kArqFarBehindCount = 3;
// An acknowledgement goes out after this many frames in order, this many
// while a gap exists, or this long after the first unacknowledged frame.
inline constexpr std::uint32_t kArqAckFramesInOrder = 8;
inline constexpr std::uint32_t kArqAckFramesWithGap = 2;
inline constexpr std::uint64_t kArqAckDelayMs = 20;
// The receive side of a leg idle longer than this is released.
inline constexpr std::uint64_t kArqIdleReleaseMs = 59999;
// Hellos go to neighbours that relayed to us within this window.
inline constexpr std::uint64_t kArqHelloWindowMs = 30000;

using ArqBytes = std::vector<std::uint8_t>;

struct ArqTxEntry {
  ArqBytes packet;
  std::uint64_t first_sent_at = 0;
  std::uint64_t last_sent_at = 0;
  std::uint32_t rto = 0;
  bool fast_retransmitted = false;
  std::uint8_t retransmissions = 0;
};

struct ArqTx {
  std::uint8_t generation = 1;
  std::uint64_t next_seq = 1;
  std::map<std::uint64_t, ArqTxEntry> window;
  std::uint64_t bytes_in_flight = 0;
  bool has_rtt = false;
  std::uint32_t srtt = 0;
  std::uint32_t rttvar = 0;
  std::uint32_t rto = kArqRtoInitial;
  std::uint32_t consecutive_give_ups = 0;
  // When an acknowledgement last took frames out of the window (0: never).
  // A frame sent once times out only that long after it as well: while
  // acknowledgements keep coming the leg is moving, and a frame behind a
  // long queue is late, not lost.
  std::uint64_t last_progress_at = 0;
};

// A frame to send again: its 32-bit wire sequence and a copy of its packet.
struct ArqResend {
  std::uint32_t sequence = 0;
  ArqBytes packet;
};

struct ArqScan {
  std::optional<std::uint64_t> deadline;
  std::vector<ArqResend> resend;
  std::uint32_t given_up = 0;
  bool give_up = false;
};

struct ArqRx {
  std::uint8_t generation = 0;
  std::uint64_t next_expected = 1;
  std::map<std::uint64_t, ArqBytes> reorder;
  std::uint64_t reorder_bytes = 0;
  bool gap_armed = false;
  std::uint64_t gap_since = 0;
  bool ack_pending = false;
  std::uint64_t ack_pending_since = 0;
  std::uint32_t frames_since_ack = 0;
  std::uint64_t last_ack_at = 0;
  std::uint64_t last_rx_at = 0;
  std::uint32_t far_behind = 0;
};

struct ArqAccept {
  std::vector<ArqBytes> delivered;
  bool duplicate = false;
  bool overflow = false;
  bool ack_now = false;
  bool forced_resync = false;
};

// What the receive-side timers of one turn produced.
struct ArqRxTick {
  std::vector<ArqBytes> delivered;
  bool gap_expired = false;
  std::optional<ArqAck> ack;  // to send now
  bool release = false;       // idle: drop the receive state
};

// Widens a 32-bit wire sequence against a 64-bit reference (closest wins,
// ties keep the reference's upper half).
std::uint64_t arq_seq_widen(std::uint32_t s, std::uint64_t reference);

// --- sender ---
// g = r + 1 (255 -> 1), bumped once more when it equals the previous one.
std::uint8_t arq_generation_pick(std::uint8_t random_byte, std::uint8_t previous);
// 250 ms without a round-trip time, else rtt + max(rtt / 2, 40), at most 800.
std::uint32_t arq_initial_rto(std::optional<std::uint32_t> rtt_ms);
ArqTx arq_tx_new(std::uint8_t generation, std::optional<std::uint32_t> rtt_ms);
bool arq_window_full(const ArqTx& tx);
// Records a new frame; returns (generation, wire sequence).
std::pair<std::uint8_t, std::uint32_t> arq_window_push(ArqTx& tx, std::span<const std::uint8_t> packet,
                                                       std::uint64_t now);
// Removes an acknowledged frame; a frame sent once gives an RTT sample.
void arq_rtt_update(ArqTx& tx, std::uint64_t seq, std::uint64_t now);
// Applies an acknowledgement; returns the frames to fast-retransmit now.
std::vector<ArqResend> arq_ack_receive(ArqTx& tx, std::uint8_t generation, std::uint32_t cumulative,
                                       std::uint64_t bitmap, std::uint64_t now);
ArqScan arq_retransmit_scan(ArqTx& tx, std::uint64_t now);
// Earliest retransmission deadline without changing anything.
std::optional<std::uint64_t> arq_tx_deadline(const ArqTx& tx);

// --- receiver ---
ArqAccept arq_rx_accept(ArqRx& rx, std::uint8_t generation, std::uint32_t seq, std::span<const std::uint8_t> packet,
                        std::uint64_t now);
void arq_rx_deliver_ready(ArqRx& rx, std::vector<ArqBytes>& out, std::uint64_t now);
// Hands on everything held, in order, skipping every gap: for when a plain
// Relay Data packet from the same neighbour overtook the held frames.
void arq_rx_release_held(ArqRx& rx, std::vector<ArqBytes>& out, std::uint64_t now);
void arq_rx_flush(ArqRx& rx, std::uint8_t generation, std::uint32_t seq, std::vector<ArqBytes>& out);
ArqAck arq_ack_build(ArqRx& rx, std::uint64_t now);
// 250 ms without a round-trip time, else 40 + clamp(2 x rtt, 20, 560).
std::uint64_t arq_gap_timeout(std::optional<std::uint32_t> rtt_ms);
// Gap expiry, delayed acknowledgement and idle release for one turn.
ArqRxTick arq_rx_tick(ArqRx& rx, std::optional<std::uint32_t> rtt_ms, std::uint64_t now);
// When the receive timers next need a turn (none when nothing is pending).
std::optional<std::uint64_t> arq_rx_deadline(const ArqRx& rx, std::optional<std::uint32_t> rtt_ms);

// --- hellos ---
struct ArqHelloView {
  std::uint8_t hello_pending = 0;
  std::uint64_t last_relay_rx_ms = 0;
  std::uint64_t last_hello_ms = 0;
  bool has_session = false;
  bool capable = false;  // the neighbour is known to speak the layer
};
// A hello is due while the neighbour is not known to speak the layer, some
// are pending, it relayed with us in the last 30 s and a keepalive interval
// passed since the last one. Any frame of the layer from the neighbour (its
// own hello too) cancels the pending ones.
bool arq_hello_due(const ArqHelloView& v, std::uint64_t keepalive_ms, std::uint64_t now);

}  // namespace qf::mesh0
