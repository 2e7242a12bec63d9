#pragma once
// The state that the engine thread and the QUIC transport's threads share:
// the leg map, the inbound queue, the counters and the pinning tables. The
// engine reaches the transport only through this record; every lock here is
// held for one short operation and never nested, except `announced` before
// `legs` in the redial sweep.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mesh0/quic/quic_cert.hpp"
#include "mesh0/quic/quic_mode.hpp"
#include "platform/event.hpp"
#include "platform/sockaddr.hpp"

namespace qf::mesh0 {

using platform::SockAddr;

inline constexpr std::size_t kQuicDataStreams = 8;
inline constexpr std::size_t kQuicFramesPerStream = 4096;
inline constexpr std::size_t kQuicMaxFramePayload = 4096;
inline constexpr std::size_t kQuicRxQueueMax = 8192;
inline constexpr std::size_t kQuicDatagramSendBuffer = 256 * 1024;

// Wakes the transport's connection thread after the engine handed it work.
class QuicWaker {
 public:
  virtual ~QuicWaker() = default;
  virtual void wake() = 0;
};

// A bounded queue of frames for one data stream: the engine thread pushes
// without waiting, the connection thread takes frames for the stream's
// writer. Once the writer has ended the queue is closed for good.
class FrameQueue {
 public:
  enum class Push : std::uint8_t { Queued, Full, Closed };

  explicit FrameQueue(std::size_t capacity = kQuicFramesPerStream) : capacity_(capacity) {}
  Push try_push(std::vector<std::uint8_t> frame);
  std::optional<std::vector<std::uint8_t>> pop();
  void close();
  bool closed() const;
  std::size_t size() const;

 private:
  mutable std::mutex lock_;
  std::deque<std::vector<std::uint8_t>> frames_;
  std::size_t capacity_;
  bool closed_ = false;
};

// The engine side's handle on one QUIC connection: outgoing datagrams wait
// here for the connection thread, which reports back the round-trip time
// and whether the connection has ended.
class QuicConnLink {
 public:
  QuicConnLink(std::uint64_t id, std::shared_ptr<QuicWaker> waker) : id_(id), waker_(std::move(waker)) {}

  std::uint64_t id() const { return id_; }
  // Queues one datagram; false once the connection has ended. When the
  // send buffer is over its bound the oldest datagrams are dropped.
  bool send_datagram(std::span<const std::uint8_t> payload);
  std::optional<std::vector<std::uint8_t>> take_datagram();
  // Puts back a datagram the connection could not send yet.
  void return_datagram(std::vector<std::uint8_t> payload);
  bool has_datagrams() const;

  void mark_closed() { closed_.store(true); }
  bool closed() const { return closed_.load(); }
  void set_rtt_ns(std::uint64_t ns) { rtt_ns_.store(ns, std::memory_order_relaxed); }
  std::uint64_t rtt_ms() const { return rtt_ns() / 1'000'000; }
  std::uint64_t rtt_ns() const { return rtt_ns_.load(std::memory_order_relaxed); }
  // Wakes the connection thread and marks this connection as having work.
  void wake() const;
  // True once after each wake (connection thread).
  bool take_kick() { return kicked_.exchange(false); }

 private:
  std::uint64_t id_;
  std::shared_ptr<QuicWaker> waker_;
  mutable std::atomic<bool> kicked_{false};
  std::atomic<bool> closed_{false};
  std::atomic<std::uint64_t> rtt_ns_{0};
  mutable std::mutex lock_;
  std::deque<std::vector<std::uint8_t>> datagrams_;
  std::size_t queued_bytes_ = 0;
};

using FrameQueues = std::array<std::shared_ptr<FrameQueue>, kQuicDataStreams>;

// One registered leg.
struct QuicLeg {
  std::optional<FrameQueues> streams;  // reliable mode only
  std::shared_ptr<QuicConnLink> connection;
  std::uint64_t max_datagram = 0;  // fixed at registration; 0: peer takes no datagrams
  std::atomic<std::uint64_t> tx_pkts{0};
  std::atomic<std::uint64_t> tx_bytes{0};
};

// What a peer announced about its transport.
struct QuicPeerInfo {
  std::uint16_t quic_port = 0;
  Fingerprint fingerprint{};
};

struct AnnouncedPeer {
  QuicPeerInfo info;
  std::chrono::steady_clock::time_point last_dial;
  // The last dial was dropped by the acceptor as half-open (a flood there,
  // most likely): the sweep dials again after kQuicHalfOpenRedial.
  bool redial_soon = false;
  // Every fingerprint announced from this address: an accepted connection is
  // registered under the address only with one of these.
  std::vector<Fingerprint> fingerprints;
};

struct QuicRxPacket {
  std::vector<std::uint8_t> payload;
  SockAddr peer;
};

class QuicShared {
 public:
  explicit QuicShared(QuicMode m) : mode(m) {}
  QuicShared(const QuicShared&) = delete;
  QuicShared& operator=(const QuicShared&) = delete;

  std::shared_mutex legs_lock;
  std::map<SockAddr, std::shared_ptr<QuicLeg>> legs;

  std::mutex rx_lock;
  std::deque<QuicRxPacket> rx_queue;
  // Set when a packet lands in an empty inbound queue, so that a waiting
  // engine takes it at once; the engine resets it before its next turn.
  std::shared_ptr<platform::ManualResetEvent> rx_ready;

  std::atomic<std::uint64_t> tx_pkts{0};
  std::atomic<std::uint64_t> rx_pkts{0};
  std::atomic<std::uint64_t> fallback_oversize{0};
  std::atomic<std::uint64_t> fallback_full{0};
  std::atomic<std::uint64_t> fallback_no_leg{0};
  std::atomic<std::uint64_t> rx_dropped_full{0};
  std::atomic<std::uint64_t> fp_rejected{0};
  std::atomic<std::uint64_t> legs_established{0};
  std::atomic<std::uint64_t> legs_lost{0};

  std::shared_mutex fps_lock;
  std::vector<Fingerprint> accepted_fps;

  std::mutex dialing_lock;
  std::vector<SockAddr> dialing;

  std::mutex announced_lock;
  std::map<SockAddr, AnnouncedPeer> announced;

  const QuicMode mode;
};

// "QuicShared(..)"
std::string quic_shared_debug_text(const QuicShared& shared);

// Registers `leg` under `key`, replacing any leg there; counts legs_established.
void quic_leg_insert(QuicShared& shared, const SockAddr& key, std::shared_ptr<QuicLeg> leg);
// Removes whatever leg is registered under `key`; counts legs_lost. Sends
// that find a leg broken and the removal of a peer go this way.
void quic_leg_remove(QuicShared& shared, const SockAddr& key);
// Removes the leg under `key` only when it is still `only`: the end of one
// connection (or of its datagrams) removes its own leg, never a newer leg
// that another connection registered under the same key since.
void quic_leg_remove(QuicShared& shared, const SockAddr& key, const QuicLeg* only);
bool quic_has_leg(QuicShared& shared, const SockAddr& key);

// Hands one mesh0 packet to the leg registered under `peer`; false means the
// caller sends it over UDP instead (reason in the counters).
bool quic_send(QuicShared& shared, const SockAddr& peer, std::span<const std::uint8_t> packet, std::uint32_t flow);
// Queues one received packet for the engine (or drops and counts it).
void quic_rx_push(QuicShared& shared, std::vector<std::uint8_t> payload, const SockAddr& peer);
// Takes the oldest received packet into `buffer`: its length and leg key.
std::optional<std::pair<std::size_t, SockAddr>> quic_recv(QuicShared& shared, std::span<std::uint8_t> buffer);
// The "quic" object of the status file.
nlohmann::json quic_status(QuicShared& shared);

// The accepting side's pin check: true when `fp` was announced to this node;
// otherwise counts fp_rejected.
bool quic_fp_accepted(QuicShared& shared, const Fingerprint& fp);
// True when `fp` was announced from `key` (the leg key of an accepted
// connection).
bool quic_fp_announced_by(QuicShared& shared, const SockAddr& key, const Fingerprint& fp);

}  // namespace qf::mesh0
