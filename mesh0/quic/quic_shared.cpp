/*
 * Implements the shared record's operations. These are bounded frame queues and a datagram queue
 * that the engine fills and the connection thread drains, and the leg map under a shared mutex.
 * The send path picks framing or a datagram by mode. There is also the inbound queue with its
 * ready event, the status JSON and the fingerprint lookups. quic_send returns false whenever the
 * packet should go over UDP instead.
 */
#include "mesh0/quic/quic_shared.hpp"

#include <algorithm>
#include <cstring>

namespace qf::mesh0 {

// This never blocks: a queue at capacity refuses the frame, and the caller falls back instead of
// waiting.
FrameQueue::Push FrameQueue::try_push(std::vector<std::uint8_t> frame) {
  std::lock_guard g(lock_);
  if (closed_) return Push::Closed;
  if (frames_.size() >= capacity_) return Push::Full;
  frames_.push_back(std::move(frame));
  return Push::Queued;
}

std::optional<std::vector<std::uint8_t>> FrameQueue::pop() {
  std::lock_guard g(lock_);
  if (frames_.empty()) return std::nullopt;
  auto f = std::move(frames_.front());
  frames_.pop_front();
  return f;
}

void FrameQueue::close() {
  std::lock_guard g(lock_);
  closed_ = true;
  // Pending frames are dropped, so later pushes get Closed and pops get nothing.
  frames_.clear();
}

bool FrameQueue::closed() const {
  std::lock_guard g(lock_);
  return closed_;
}

std::size_t FrameQueue::size() const {
  std::lock_guard g(lock_);
  return frames_.size();
}

bool QuicConnLink::send_datagram(std::span<const std::uint8_t> payload) {
  if (closed()) return false;
  {
    std::lock_guard g(lock_);
    datagrams_.emplace_back(payload.begin(), payload.end());
    queued_bytes_ += payload.size();
    // The oldest datagrams go first, but the newest is always kept. For example, with 250 KiB
    // queued, a 10 KiB datagram makes 260 KiB, and datagrams drop from the front until at most 256
    // KiB or one datagram remains.
    while (queued_bytes_ > kQuicDatagramSendBuffer && datagrams_.size() > 1) {
      queued_bytes_ -= datagrams_.front().size();
      datagrams_.pop_front();
    }
  }
  wake();
  return true;
}

std::optional<std::vector<std::uint8_t>> QuicConnLink::take_datagram() {
  std::lock_guard g(lock_);
  if (datagrams_.empty()) return std::nullopt;
  auto d = std::move(datagrams_.front());
  datagrams_.pop_front();
  queued_bytes_ -= d.size();
  return d;
}

// It is pushed to the front and recounted so the next take yields it again; no bound is applied
// here.
void QuicConnLink::return_datagram(std::vector<std::uint8_t> payload) {
  std::lock_guard g(lock_);
  queued_bytes_ += payload.size();
  datagrams_.push_front(std::move(payload));
}

bool QuicConnLink::has_datagrams() const {
  std::lock_guard g(lock_);
  return !datagrams_.empty();
}

void QuicConnLink::wake() const {
  // The flag is set before waking so that the woken thread's take_kick sees the work.
  kicked_.store(true);
  if (waker_) waker_->wake();
}

std::string quic_shared_debug_text(const QuicShared&) { return "QuicShared(..)"; }

void quic_leg_insert(QuicShared& shared, const SockAddr& key, std::shared_ptr<QuicLeg> leg) {
  std::unique_lock g(shared.legs_lock);
  shared.legs[key] = std::move(leg);
  // Replacing an existing leg still counts as established, while the replaced leg is not counted
  // as lost.
  shared.legs_established.fetch_add(1);
}

void quic_leg_remove(QuicShared& shared, const SockAddr& key) {
  std::unique_lock g(shared.legs_lock);
  if (shared.legs.erase(key) > 0) shared.legs_lost.fetch_add(1);
}

void quic_leg_remove(QuicShared& shared, const SockAddr& key, const QuicLeg* only) {
  std::unique_lock g(shared.legs_lock);
  auto it = shared.legs.find(key);
  if (it == shared.legs.end() || it->second.get() != only) return;
  shared.legs.erase(it);
  shared.legs_lost.fetch_add(1);
}

bool quic_has_leg(QuicShared& shared, const SockAddr& key) {
  std::shared_lock g(shared.legs_lock);
  return shared.legs.contains(key);
}

namespace {

enum class Handed : std::uint8_t { Sent, Declined, Broken };

Handed send_reliable(QuicShared& shared, QuicLeg& leg, std::span<const std::uint8_t> packet, std::uint32_t flow) {
  // Oversize packets and legs without streams both count under fallback_oversize.
  if (packet.size() > kQuicMaxFramePayload || !leg.streams) {
    shared.fallback_oversize.fetch_add(1);
    return Handed::Declined;
  }
  // A frame is a big-endian u16 length and then the payload. For example, 300 bytes gives 0x01
  // 0x2c; the size check above keeps the length within 4096.
  std::vector<std::uint8_t> frame(packet.size() + 2);
  frame[0] = static_cast<std::uint8_t>(packet.size() >> 8);
  frame[1] = static_cast<std::uint8_t>(packet.size());
  std::memcpy(frame.data() + 2, packet.data(), packet.size());
  // The flow picks the stream, so the packets of one flow stay in order on one stream; for
  // example, flow 13 goes to stream 5.
  auto& queue = (*leg.streams)[flow % kQuicDataStreams];
  switch (queue->try_push(std::move(frame))) {
    // A closed queue means the stream's writer has ended, so the leg counts as broken.
    case FrameQueue::Push::Closed: return Handed::Broken;
    case FrameQueue::Push::Full: shared.fallback_full.fetch_add(1); return Handed::Declined;
    case FrameQueue::Push::Queued: break;
  }
  leg.connection->wake();
  return Handed::Sent;
}

Handed send_fast(QuicShared& shared, QuicLeg& leg, std::span<const std::uint8_t> packet) {
  // With max_datagram 0 every nonempty packet is declined.
  if (packet.size() > leg.max_datagram) {
    shared.fallback_oversize.fetch_add(1);
    return Handed::Declined;
  }
  return leg.connection->send_datagram(packet) ? Handed::Sent : Handed::Broken;
}

}  // namespace

bool quic_send(QuicShared& shared, const SockAddr& peer, std::span<const std::uint8_t> packet, std::uint32_t flow) {
  {
    // The shared lock stays held across the hand-off, so the leg cannot be erased while it is in
    // use.
    std::shared_lock g(shared.legs_lock);
    auto it = shared.legs.find(peer);
    if (it == shared.legs.end()) {
      shared.fallback_no_leg.fetch_add(1);
      return false;
    }
    QuicLeg& leg = *it->second;
    const Handed h =
        shared.mode == QuicMode::Reliable ? send_reliable(shared, leg, packet, flow) : send_fast(shared, leg, packet);
    if (h == Handed::Declined) return false;
    if (h == Handed::Sent) {
      leg.tx_pkts.fetch_add(1, std::memory_order_relaxed);
      leg.tx_bytes.fetch_add(packet.size(), std::memory_order_relaxed);
      shared.tx_pkts.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
  }
  // This is reached only on Broken, after the shared lock is released, because removal takes the
  // lock exclusively.
  quic_leg_remove(shared, peer);  // by key: whatever leg is registered there now goes
  return false;
}

void quic_rx_push(QuicShared& shared, std::vector<std::uint8_t> payload, const SockAddr& peer) {
  std::lock_guard g(shared.rx_lock);
  // At kQuicRxQueueMax the new packet is dropped and the older ones are kept.
  if (shared.rx_queue.size() >= kQuicRxQueueMax) {
    shared.rx_dropped_full.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const bool was_empty = shared.rx_queue.empty();
  shared.rx_queue.push_back({std::move(payload), peer});
  shared.rx_pkts.fetch_add(1, std::memory_order_relaxed);
  // The event is set only when the queue goes from empty to nonempty; later packets rely on the
  // engine draining until quic_recv returns nothing.
  if (was_empty && shared.rx_ready) shared.rx_ready->set();
}

std::optional<std::pair<std::size_t, SockAddr>> quic_recv(QuicShared& shared, std::span<std::uint8_t> buffer) {
  QuicRxPacket p;
  {
    std::lock_guard g(shared.rx_lock);
    if (shared.rx_queue.empty()) return std::nullopt;
    p = std::move(shared.rx_queue.front());
    shared.rx_queue.pop_front();
  }
  // The packet has already been dequeued, so one too big for the buffer is lost and counted as
  // rx_dropped_full.
  if (p.payload.size() > buffer.size()) {
    shared.rx_dropped_full.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  std::memcpy(buffer.data(), p.payload.data(), p.payload.size());
  return std::pair{p.payload.size(), p.peer};
}

nlohmann::json quic_status(QuicShared& shared) {
  nlohmann::json legs = nlohmann::json::array();
  {
    std::shared_lock g(shared.legs_lock);
    for (const auto& [key, leg] : shared.legs) {
      legs.push_back({{"max_datagram", leg->max_datagram},
                      {"peer", platform::to_string(key)},
                      {"rtt_ms", leg->connection ? leg->connection->rtt_ms() : 0},
                      {"tx_bytes", leg->tx_bytes.load()},
                      {"tx_pkts", leg->tx_pkts.load()}});
    }
  }
  return {{"fallback_full", shared.fallback_full.load()},
          {"fallback_no_leg", shared.fallback_no_leg.load()},
          {"fallback_oversize", shared.fallback_oversize.load()},
          {"fp_rejected", shared.fp_rejected.load()},
          {"legs", std::move(legs)},
          {"legs_established", shared.legs_established.load()},
          {"legs_lost", shared.legs_lost.load()},
          {"mode", quic_mode_status_text(shared.mode)},
          {"rx_dropped_full", shared.rx_dropped_full.load()},
          {"rx_pkts", shared.rx_pkts.load()},
          {"tx_pkts", shared.tx_pkts.load()}};
}

bool quic_fp_accepted(QuicShared& shared, const Fingerprint& fp) {
  {
    std::shared_lock g(shared.fps_lock);
    // A linear search under a shared lock; a miss is counted after the lock is released.
    if (std::find(shared.accepted_fps.begin(), shared.accepted_fps.end(), fp) != shared.accepted_fps.end()) {
      return true;
    }
  }
  shared.fp_rejected.fetch_add(1);
  return false;
}

bool quic_fp_announced_by(QuicShared& shared, const SockAddr& key, const Fingerprint& fp) {
  // Searches only this address's list, whereas quic_fp_accepted searches all of accepted_fps.
  std::lock_guard g(shared.announced_lock);
  auto it = shared.announced.find(key);
  if (it == shared.announced.end()) return false;
  const auto& fps = it->second.fingerprints;
  return std::find(fps.begin(), fps.end(), fp) != fps.end();
}

}  // namespace qf::mesh0
