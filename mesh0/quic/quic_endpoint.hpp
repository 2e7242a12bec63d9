#pragma once
// The QUIC endpoint: one dual-stack UDP socket, the connections on it
// (found by connection id), their timers, and two "qf-quic" threads: the
// receiver reads datagrams off the socket, the connection thread owns every
// connection and does all QUIC work. Other threads hand it work through
// post() and wake().

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "mesh0/quic/quic_conn.hpp"
#include "mesh0/quic/quic_retry.hpp"
#include "mesh0/quic/quic_shared.hpp"
#include "mesh0/quic/quic_tls.hpp"
#include "platform/quic_io.hpp"

namespace qf::mesh0 {

// Accepted connections that have not registered a leg yet (handshake, pin
// and self-report still to come) cost memory and crypto work for whoever
// sends an Initial packet: at most this many are kept, the oldest dropped
// first, and each gets this long to register its leg.
inline constexpr std::size_t kQuicHalfOpenMax = 32;
inline constexpr std::chrono::milliseconds kQuicHalfOpenTimeout{10'000};
// Once this many half-open connections come from addresses that were never
// validated, an Initial without a Retry token is answered with a Retry
// instead of a connection: an outsider that does not answer from its address
// holds at most these, and never evicts a connection whose address answered.
inline constexpr std::size_t kQuicUnvalidatedMax = 16;
// Half-open connections from one validated share of the address space at a
// time; a newer one ends that share's oldest. A share is one IPv4 address
// (also when written IPv4-mapped) or one IPv6 /64, the least a holder of
// IPv6 addresses gets: counted per IPv6 address, one /64 would pass the Retry
// from as many addresses as it likes.
inline constexpr std::size_t kQuicHalfOpenPerAddress = 4;

// The share `a` belongs to, as an address: the IPv4 address, or the IPv6
// address with its last 64 bits zero; the port, flow and scope are 0.
SockAddr quic_half_open_share(const SockAddr& a);

// What the connection thread last saw of its connections.
struct QuicEndpointStats {
  std::size_t connections = 0;
  std::size_t half_open = 0;
  std::size_t recv_streams = 0;
  std::size_t held_bytes = 0;      // held by half-open connections for the engine
  std::uint64_t held_dropped = 0;  // datagrams those connections dropped
  std::uint64_t turns = 0;         // turns of the connection thread
  std::uint64_t writes = 0;        // connections written, over all turns
  std::uint64_t retries = 0;       // Initials answered with a Retry
  std::uint64_t bad_tokens = 0;    // Initials dropped for a forged or stale Retry token
};

class QuicEndpoint final : public QuicConnHost, public QuicWaker, public std::enable_shared_from_this<QuicEndpoint> {
 public:
  // Binds [::]:port and starts the threads; the error is the system's.
  static std::expected<std::shared_ptr<QuicEndpoint>, std::string> start(std::uint16_t port,
                                                                         std::shared_ptr<QuicShared> shared,
                                                                         std::shared_ptr<QuicTlsConfig> server_tls);
  ~QuicEndpoint() override;

  // Starts a dial on the connection thread (any thread).
  void dial(QuicDialRequest req);
  // Closes every connection with code 0 and "restart" and stops accepting.
  void close_all();
  // Waits until every connection has finished closing, or until `deadline`.
  bool wait_idle(std::chrono::steady_clock::time_point deadline);
  // Stops and joins the threads; connections still open are dropped.
  void stop();

  void wake() override;

  QuicEndpointStats stats() const;
  // Lets a test shorten the half-open limits.
  void set_half_open_limits(std::size_t max, std::chrono::milliseconds timeout);

  // QuicConnHost (connection thread only)
  void cid_add(std::span<const std::uint8_t> cid, QuicConnection* conn) override;
  void cid_remove(std::span<const std::uint8_t> cid) override;
  void send_packet(std::span<const std::uint8_t> pkt, const platform::RawSockAddr& to) override;
  const platform::RawSockAddr& local_addr() const override { return socket_->local(); }
  std::shared_ptr<QuicWaker> waker() override { return shared_from_this(); }
  void leg_registered(QuicConnection* conn) override;

 private:
  struct Datagram {
    std::vector<std::uint8_t> bytes;
    platform::RawSockAddr from;
  };

  QuicEndpoint() = default;
  void post(std::function<void()> fn);
  void receiver_main();
  void loop_main();
  bool loop_turn();
  void run_posted();
  void take_datagrams();
  void on_datagram(const Datagram& d, QuicTime now);
  void accept_new(const Datagram& d, QuicTime now);
  bool service(QuicTime now);
  void drop_half_open(QuicTime now, std::size_t keep);
  bool make_room(const platform::RawSockAddr& from, bool validated, QuicTime now);
  void send_retry(const ngtcp2_pkt_hd& hd, const platform::RawSockAddr& from, QuicTime now);
  void reap();
  void publish_stats();
  std::chrono::milliseconds next_timeout(QuicTime now) const;

  std::shared_ptr<QuicShared> shared_;
  std::shared_ptr<QuicTlsConfig> server_tls_;
  std::unique_ptr<platform::QuicUdpSocket> socket_;
  std::unique_ptr<platform::QuicPoller> loop_poller_;
  std::unique_ptr<platform::QuicPoller> rx_poller_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> wake_pending_{false};

  std::mutex inbox_lock_;
  std::deque<Datagram> inbox_;
  std::vector<std::function<void()>> posted_;  // under inbox_lock_

  // connection thread only
  std::vector<std::unique_ptr<QuicConnection>> conns_;
  std::unordered_map<std::string, QuicConnection*> by_cid_;
  bool closing_ = false;
  bool more_ = false;
  std::size_t half_open_max_ = kQuicHalfOpenMax;
  QuicRetry retry_;
  std::uint64_t turns_ = 0;
  std::uint64_t writes_ = 0;
  std::uint64_t retries_ = 0;
  std::uint64_t bad_tokens_ = 0;
  std::chrono::milliseconds half_open_timeout_ = kQuicHalfOpenTimeout;

  mutable std::mutex stats_lock_;
  QuicEndpointStats stats_;

  std::mutex idle_lock_;
  std::condition_variable idle_cv_;
  bool idle_ = false;

  std::thread receiver_;
  std::thread loop_;
};

}  // namespace qf::mesh0
