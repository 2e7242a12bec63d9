#pragma once
// One QUIC connection of the transport, dialled or accepted, driven by the
// transport's connection thread: handshake, the 2-byte self-report, the leg
// it registers, its stream readers and writers and its datagrams. Nothing
// here is touched by any other thread; the engine side meets a connection
// only through its QuicConnLink and the leg's frame queues.

#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mesh0/quic/quic_shared.hpp"
#include "mesh0/quic/quic_tls.hpp"
#include "platform/quic_io.hpp"

namespace qf::mesh0 {

inline constexpr std::size_t kQuicCidLen = 16;
inline constexpr std::size_t kQuicSelfReportLimit = 8;
// Datagrams an accepted connection keeps for the engine before its
// self-report names the peer; later ones are dropped. Stream bytes wait
// without flow-control credit instead, so the connection window bounds them.
inline constexpr std::size_t kQuicHeldDatagrams = 8;
// Streams besides the self-report whose bytes such a connection holds; the
// peer's further streams are abandoned (a peer opens its data streams only
// once its self-report was taken, so a genuine one never meets this).
inline constexpr std::size_t kQuicHeldStreams = kQuicDataStreams;
// Connections one peer (leg key) may keep registered: both nodes dialled
// each other, or a redial while the old connection lives on.
inline constexpr std::size_t kQuicConnsPerKey = 2;
// The reason an acceptor gives when it drops a half-open connection (too
// many of them, or its handshake and self-report took too long). A dialler
// that reads it, or the transport's APPLICATION_ERROR that replaces it
// during the handshake, dials again soon instead of at the next sweep.
inline constexpr std::string_view kQuicHalfOpenDropReason = "半开连接过多或超时";

// What the connection needs of its endpoint.
class QuicConnHost {
 public:
  virtual ~QuicConnHost() = default;
  virtual void cid_add(std::span<const std::uint8_t> cid, class QuicConnection* conn) = 0;
  virtual void cid_remove(std::span<const std::uint8_t> cid) = 0;
  virtual void send_packet(std::span<const std::uint8_t> pkt, const platform::RawSockAddr& to) = 0;
  virtual const platform::RawSockAddr& local_addr() const = 0;
  virtual std::shared_ptr<QuicWaker> waker() = 0;
  // The connection registered its leg under key().
  virtual void leg_registered(class QuicConnection*) {}
};

// Everything a dial needs, copied from the handle on the engine thread.
struct QuicDialRequest {
  SockAddr key;     // leg key (canonical)
  SockAddr target;  // the peer's QUIC port, IPv4 as ::ffff:a.b.c.d
  Fingerprint fingerprint{};
  std::vector<std::uint8_t> cert_der;
  std::vector<std::uint8_t> key_der;
  std::uint16_t listen_port = 0;
  std::string alpn_for_test;  // empty: "qf-mesh0"
  // Test hook: registers the leg without sending the self-report, as a
  // dialler that never names itself would.
  bool withhold_report_for_test = false;
  // Test hook: when not 0, stream data goes out in STREAM frames of at most
  // this many bytes, as many to a packet as fit.
  std::size_t stream_frame_bytes_for_test = 0;
};

using QuicTime = std::uint64_t;  // nanoseconds of the monotonic clock
QuicTime quic_now();

class QuicConnection {
 public:
  enum class Role : std::uint8_t { Dialled, Accepted };

  static std::expected<std::unique_ptr<QuicConnection>, std::string> dial(QuicConnHost& host,
                                                                          std::shared_ptr<QuicShared> shared,
                                                                          QuicDialRequest req, QuicTime now);
  // For a first packet `ngtcp2_accept` took; the caller then feeds it in.
  // `retry_odcid` is the original connection id a valid Retry token carried
  // (the address answered), none for an Initial without one.
  static std::expected<std::unique_ptr<QuicConnection>, std::string> accept(
      QuicConnHost& host, std::shared_ptr<QuicShared> shared, std::shared_ptr<QuicTlsConfig> tls,
      const ngtcp2_pkt_hd& hd, const platform::RawSockAddr& remote, const ngtcp2_cid* retry_odcid, QuicTime now);
  ~QuicConnection();
  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;

  void read(std::span<const std::uint8_t> pkt, const platform::RawSockAddr& from, QuicTime now);
  void on_timer(QuicTime now);
  // Sends what the connection has to send; true when it stopped early and
  // wants to be called again at once.
  bool write(QuicTime now);
  // True when the connection may have something to send: it read a packet,
  // a timer ran, the engine handed it work, or its last write stopped early.
  // Idle connections are not written.
  bool wants_write();
  QuicTime expiry() const;
  // Closes with the code 0 and the reason "restart" (transport shutdown).
  void shutdown(QuicTime now);

  bool ended() const { return ended_; }
  // Bookkeeping once ended: removes its leg, leaves `dialing`, logs failures.
  void finish();

  Role role() const { return role_; }
  const std::optional<SockAddr>& key() const { return key_; }
  // An accepted connection that has not yet registered a leg (handshake,
  // pin and self-report still to pass): the endpoint bounds these.
  bool half_open() const { return role_ == Role::Accepted && phase_ != Phase::Leg && !ended_; }
  QuicTime created() const { return created_; }
  // The registered leg of a connection still open.
  bool registered() const { return phase_ == Phase::Leg && !ended_; }
  // An accepted connection whose first Initial carried a valid Retry token.
  bool validated() const { return validated_; }
  const platform::RawSockAddr& remote() const { return remote_; }
  // Bytes held for the engine before the self-report named the peer, and
  // the datagrams dropped meanwhile.
  std::size_t held_bytes() const { return held_bytes_; }
  std::uint64_t held_dropped() const { return held_dropped_; }
  // Closes a registered connection that newer connections of the same key
  // replace; no failure is logged.
  void retire(QuicTime now);
  // Ends a half-open connection the endpoint gives up on, quietly (a flood
  // of them must not write one warning each).
  void drop(QuicTime now);
  std::size_t recv_streams() const { return recvs_.size(); }

 private:
  struct SendStream;
  struct RecvStream;
  enum class Phase : std::uint8_t { Handshake, SelfReport, Leg };

  QuicConnection(QuicConnHost& host, std::shared_ptr<QuicShared> shared, Role role);
  static void fill_callbacks(ngtcp2_callbacks& cb, Role role);
  std::expected<void, std::string> init_tls(std::shared_ptr<QuicTlsConfig> tls);

  // ngtcp2 callbacks (user_data is the connection).
  static int on_handshake_completed(ngtcp2_conn*, void* self);
  static int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t off,
                                 const std::uint8_t* data, std::size_t len, void* self, void*);
  static int on_acked_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t off, std::uint64_t len, void* self,
                                  void*);
  static int on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* self, void*);
  static int on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t size, std::uint64_t code, void* self, void*);
  static int on_recv_datagram(ngtcp2_conn*, std::uint32_t flags, const std::uint8_t* data, std::size_t len, void* self);
  static int on_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t max, void* self, void*);
  static int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* self);
  static int on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* self);

  bool stream_bytes(std::int64_t id, std::span<const std::uint8_t> data, bool fin);
  bool holding() const { return role_ == Role::Accepted && !key_; }
  void hold_datagram(std::span<const std::uint8_t> data);
  void release_held();
  void report_bytes(RecvStream& r, std::span<const std::uint8_t> data, bool fin);
  void frame_bytes(std::int64_t id, RecvStream& r, std::span<const std::uint8_t> data);
  void deliver(std::vector<std::uint8_t> payload);
  void after_io(QuicTime now);
  void send_self_report();
  void start_leg();
  std::optional<std::size_t> open_send_stream(std::shared_ptr<FrameQueue> queue);
  void refill(SendStream& s);
  int write_one(QuicTime now, std::vector<std::uint8_t>& buf, ngtcp2_path_storage& ps, ngtcp2_pkt_info& pi);
  int write_datagram(QuicTime now, std::vector<std::uint8_t>& buf, ngtcp2_path_storage& ps, ngtcp2_pkt_info& pi);
  int write_stream(SendStream* s, QuicTime now, std::vector<std::uint8_t>& buf, ngtcp2_path_storage& ps,
                   ngtcp2_pkt_info& pi);
  SendStream* next_stream();
  void handle_error(int rv, QuicTime now);
  void close(std::uint64_t code, std::string_view reason, QuicTime now);
  void send_close(const ngtcp2_connection_close_error& ccerr, QuicTime now);
  void end(std::string error);
  void end_leg();
  void send_on_path(std::span<const std::uint8_t> pkt, const ngtcp2_path& path);
  std::string peer_close_text();
  bool peer_dropped_half_open();
  void redial_soon();
  std::string step_error(const std::string& cause) const;
  std::uint64_t compute_max_datagram();

  QuicConnHost& host_;
  std::shared_ptr<QuicShared> shared_;
  Role role_;
  ngtcp2_conn* conn_ = nullptr;
  std::unique_ptr<QuicTlsSession> tls_;
  platform::RawSockAddr remote_;
  std::optional<SockAddr> key_;
  std::optional<QuicDialRequest> dial_;
  std::shared_ptr<QuicConnLink> link_;
  std::shared_ptr<QuicLeg> leg_;
  std::vector<std::vector<std::uint8_t>> cids_;

  Phase phase_ = Phase::Handshake;
  bool handshake_done_ = false;
  bool handshake_seen_ = false;
  bool report_acked_ = false;
  bool report_ready_ = false;
  bool report_seen_ = false;
  std::int64_t report_stream_ = -1;
  std::string report_failure_;
  std::vector<std::uint8_t> report_;

  std::deque<SendStream> sends_;  // stable addresses
  std::size_t rr_ = 0;
  std::map<std::int64_t, RecvStream> recvs_;
  std::vector<std::int64_t> to_abandon_;
  std::vector<std::vector<std::uint8_t>> pending_rx_;
  std::size_t held_bytes_ = 0;
  std::uint64_t held_dropped_ = 0;
  bool validated_ = false;
  bool dirty_ = true;
  std::vector<std::uint8_t> txbuf_;

  QuicTime created_ = 0;
  bool ended_ = false;
  bool quiet_ = false;
  bool finished_ = false;
  bool failed_ = false;
  bool dropped_by_peer_ = false;  // the acceptor dropped this dial as half-open
  std::string error_;
};

}  // namespace qf::mesh0
