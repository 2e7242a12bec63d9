#pragma once
// One TCP socket of the user-space stack, server side: it listens on an
// address and port, turns itself into the connection of the first SYN it
// takes, and then runs that connection (RFC 9293) with retransmission
// (RFC 6298), congestion control (RFC 5681 with the NewReno recovery of
// RFC 6582), reassembly, the persist timer and TIME-WAIT. Memory is the two
// buffers the caller gives; nothing else grows.
//
// Nagle's algorithm is off: the callers hand over whole chunks they have
// already gathered (a relay's read of the other side), so holding back a
// short tail only adds a round trip of delay.

#include "client/tcpip/ring.hpp"
#include "client/tcpip/wire.hpp"
#include "mesh0/base/engine_clock.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace qf::tcpip {

using mesh0::Instant;
using Duration = std::chrono::microseconds;

enum class TcpState : std::uint8_t {
  kClosed,
  kListen,
  kSynSent,
  kSynReceived,
  kEstablished,
  kFinWait1,
  kFinWait2,
  kCloseWait,
  kClosing,
  kLastAck,
  kTimeWait,
};
std::string_view tcp_state_name(TcpState s);

struct Endpoint {
  std::uint32_t addr = 0;  // host order; 0 in a listen endpoint means any
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

// The bounds of the timers.
struct TcpTiming {
  static constexpr Duration kRtoInitial = std::chrono::seconds(1);
  static constexpr Duration kRtoMin = std::chrono::milliseconds(200);  // as Linux, below RFC 6298's 1 s
  static constexpr Duration kRtoMax = std::chrono::seconds(60);
  static constexpr int kMaxRetries = 12;       // data or FIN: 12 doublings capped at 60 s (5 to 10 min), then reset
  static constexpr int kMaxSynAckRetries = 5;  // SYN-ACK: 1+2+4+8+16+32 s, then reset
  static constexpr Duration kTimeWait = std::chrono::seconds(60);  // 2 MSL with MSL 30 s
  static constexpr Duration kPersistMax = std::chrono::seconds(60);
};

inline constexpr std::uint16_t kDefaultMss = 536;
inline constexpr std::uint16_t kMinMss = 64;

// Where a socket's segments go (the interface writes them to its device).
class SegmentSink {
 public:
  virtual ~SegmentSink() = default;
  virtual void send(const SegmentOut& s, std::span<const std::uint8_t> part1, std::span<const std::uint8_t> part2) = 0;
};

// What the interface lends a socket for one step.
struct TcpContext {
  Instant now;
  std::uint16_t local_mss;  // MTU - 40
  // The initial sequence number for a connection (local, remote).
  std::uint32_t (*isn)(const void* owner, Endpoint local, Endpoint remote, Instant now);
  const void* isn_owner;
  SegmentSink& sink;
};

class TcpSocket {
 public:
  TcpSocket(std::vector<std::uint8_t> rx_buffer, std::vector<std::uint8_t> tx_buffer);

  // Listens on `local`; false for port 0 or a socket that is not CLOSED.
  bool listen(Endpoint local);
  TcpState state() const { return state_; }
  Endpoint local() const { return local_; }
  Endpoint remote() const { return remote_; }

  // Received bytes waiting to be read.
  std::size_t recv_queue() const { return rx_.size(); }
  // The first contiguous chunk of received bytes (stays until consumed).
  std::span<const std::uint8_t> recv_peek() const { return rx_.front(); }
  void recv_consume(std::size_t n);
  // Copies up to `out.size()` bytes out; returns how many.
  std::size_t recv(std::span<std::uint8_t> out);

  // True in ESTABLISHED or CLOSE-WAIT while the send buffer has room.
  bool can_send() const;
  // Queues as much of `data` as fits; returns the bytes taken (0 when the
  // socket may not send).
  std::size_t send_slice(std::span<const std::uint8_t> data);
  std::size_t send_queue() const { return tx_.size(); }

  // Closes the sending direction: ESTABLISHED -> FIN-WAIT-1,
  // CLOSE-WAIT -> LAST-ACK; SYN-RECEIVED sends its FIN once established;
  // LISTEN -> CLOSED. Nothing in other states.
  void close();
  // Drops the connection: CLOSED at once, a reset goes out at the next poll.
  void abort();

  // The send MSS in use (the peer's, at most ours, 536 without the option).
  std::uint16_t send_mss() const { return smss_; }

  // --- driven by the interface ---
  bool matches(const Segment& seg) const;      // exact four-tuple of a live connection
  bool listens_for(const Segment& seg) const;  // LISTEN on the segment's destination
  void on_segment(const Segment& seg, TcpContext& ctx);
  // Timers, then every segment that is due.
  void on_poll(TcpContext& ctx);
  // When the socket next needs a poll: `now` when it has output due.
  std::optional<Instant> next_poll(Instant now) const;

  // For tests and fuzzing: the first of the socket's consistency rules that
  // does not hold (sequence variables in order, nothing sent beyond the
  // buffered data, blocks held ahead sorted and inside the free space, the
  // advertised window never shrunk, timers only where they belong), or
  // nothing.
  std::optional<std::string_view> invariant_broken() const;

 private:
  struct Gap {  // a block received ahead of RCV.NXT: [start, end)
    std::uint32_t start;
    std::uint32_t end;
  };
  static constexpr std::size_t kMaxGaps = 8;

  // input
  void on_listen(const Segment& seg, TcpContext& ctx);
  bool acceptable(const Segment& seg) const;
  bool on_ack(const Segment& seg, TcpContext& ctx);
  void on_new_ack(std::uint32_t ack, TcpContext& ctx);
  void on_dup_ack(TcpContext& ctx);
  void on_text(const Segment& seg, TcpContext& ctx);
  void on_fin_reached(TcpContext& ctx);
  void store_out_of_order(std::uint32_t offset, std::span<const std::uint8_t> data);
  void take_in_order_gaps();
  void back_to_listen();
  void enter_closed();
  void enter_time_wait(Instant now);

  // output
  void send_flags(std::uint8_t flags, std::uint32_t seq, TcpContext& ctx, bool with_mss = false);
  SegmentOut segment(std::uint8_t flags, std::uint32_t seq);
  void send_ack(TcpContext& ctx) { send_flags(kAck, snd_nxt_, ctx); }
  // Sends up to one MSS from `seq`; returns the sequence space sent.
  std::uint32_t send_data_at(std::uint32_t seq, std::size_t limit, TcpContext& ctx);
  void send_new_data(TcpContext& ctx);
  void on_rto(TcpContext& ctx);
  void on_persist(TcpContext& ctx);
  void arm_tail_probe(Instant now);
  void on_tail_probe(TcpContext& ctx);
  void take_rtt_sample(Duration r);
  std::uint16_t window_to_advertise() const;
  std::size_t usable_window() const;
  bool has_unsent() const;
  bool synchronized() const;
  std::uint32_t data_end() const { return tx_seq_ + static_cast<std::uint32_t>(tx_.size()); }
  bool fin_acked() const { return fin_queued_ && seq_gt(snd_una_, data_end()); }
  static bool seq_lt(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }
  static bool seq_le(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) <= 0; }
  static bool seq_gt(std::uint32_t a, std::uint32_t b) { return seq_lt(b, a); }
  static bool seq_ge(std::uint32_t a, std::uint32_t b) { return seq_le(b, a); }

  Ring rx_, tx_;
  TcpState state_ = TcpState::kClosed;
  Endpoint listen_{}, local_{}, remote_{};

  // send sequence
  std::uint32_t iss_ = 0, snd_una_ = 0, snd_nxt_ = 0, snd_max_ = 0;
  std::uint32_t tx_seq_ = 0;  // sequence number of the send buffer's first byte
  std::uint32_t snd_wnd_ = 0, max_snd_wnd_ = 0, snd_wl1_ = 0, snd_wl2_ = 0;
  std::uint16_t smss_ = kDefaultMss;
  bool fin_queued_ = false;  // close() called: a FIN follows the buffered data

  // receive sequence
  std::uint32_t irs_ = 0, rcv_nxt_ = 0;
  std::uint32_t rcv_adv_ = 0;  // right edge of the window last advertised
  Gap gaps_[kMaxGaps] = {};
  std::size_t gap_count_ = 0;
  std::optional<std::uint32_t> fin_seq_;  // a FIN received ahead of data
  bool sack_ok_ = false;                  // the peer takes SACK blocks (RFC 2018)
  std::uint32_t last_block_ = 0;          // start of the block last received ahead

  // congestion control
  std::uint32_t cwnd_ = 0, ssthresh_ = 0;
  int dup_acks_ = 0;
  std::uint32_t sack_high_ = 0;  // the highest sequence the peer reported received ahead
  bool in_recovery_ = false;
  std::uint32_t recover_ = 0;

  // timers
  Duration rto_ = TcpTiming::kRtoInitial;
  std::optional<Duration> srtt_;
  Duration rttvar_{0};
  std::optional<Instant> rtx_at_, persist_at_, time_wait_at_, probe_at_;
  Duration persist_backoff_{0};
  int retries_ = 0;
  std::optional<std::uint32_t> rtt_seq_;  // the segment being timed (Karn: none after a retransmission)
  Instant rtt_start_{};

  // output owed at the next poll
  bool ack_due_ = false;
  bool rst_due_ = false;
  bool synack_due_ = false;
  std::uint32_t rst_seq_ = 0, rst_ack_ = 0;
};

}  // namespace qf::tcpip
