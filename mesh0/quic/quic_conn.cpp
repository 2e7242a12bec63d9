/*
 * Drives one QUIC connection through the ngtcp2 library, either dialled by this node or accepted
 * from a peer, from the handshake through a self-report to a registered leg that carries traffic.
 * ngtcp2 calls the static on_* callbacks with the QuicConnection as user data, and these only
 * record state: stream bytes, held data, flags and failure text. read() and on_timer() feed the
 * library and then call after_io(), which moves the phase from Handshake to SelfReport to Leg and
 * closes the connection on failure. write() then drains packets, with queued datagrams first and
 * stream chunks taken round-robin after them. end() records the outcome once, and finish(), which
 * the destructor also runs, removes the leg, the dialing entry and the registered connection ids.
 */
#include "mesh0/quic/quic_conn.hpp"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "mesh0/log.hpp"
#include "mesh0/quic/quic_held.hpp"
#include "mesh0/quic/quic_log.hpp"
#include "mesh0/quic/quic_stream_read.hpp"
#include "mesh0/quic/quic_transport_config.hpp"
#include "mesh0/device/transport.hpp"

namespace qf::mesh0 {
namespace {

// Size of the packet buffer used by write() and send_close(); every packet the library builds must
// fit in it.
constexpr std::size_t kPacketBuf = 2048;
// refill() stops pulling frames once this many bytes wait unsent, so one large frame can push the
// backlog past it.
constexpr std::uint64_t kStreamBuffered = 64 * 1024;  // bytes a writer takes from its queue ahead
// write() builds at most this many packets per call, then leaves dirty_ set and returns true so
// the caller comes back.
constexpr int kPacketsPerWrite = 512;

// Starts at 1, and each connection takes the next value for its link.
std::atomic<std::uint64_t> g_conn_ids{1};

void random_bytes(std::uint8_t* p, std::size_t n) { (void)gnutls_rnd(GNUTLS_RND_RANDOM, p, n); }

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

// len must not exceed the capacity of ngtcp2_cid::data.
ngtcp2_cid random_cid(std::size_t len) {
  ngtcp2_cid cid{};
  cid.datalen = len;
  random_bytes(cid.data, len);
  return cid;
}

std::span<const std::uint8_t> cid_bytes(const ngtcp2_cid& c) { return {c.data, c.datalen}; }

// Falls back to "?" when the raw address cannot be converted.
std::string addr_text(const platform::RawSockAddr& raw) {
  auto a = platform::from_raw_sockaddr(raw);
  return a ? platform::to_string(*a) : std::string("?");
}

// Bit 0x2 of a QUIC stream id marks a unidirectional stream. Id 2 is therefore the first
// unidirectional stream the client (the dialler) opens, and that is the self-report stream.
bool is_uni(std::int64_t id) { return (id & 0x2) != 0; }

// Keeps the first `cap` bytes of the vector list; `total` becomes their sum.
std::size_t iov_trim(ngtcp2_vec* v, std::size_t cnt, std::size_t cap, std::uint64_t& total) {
  // Example: lengths 4, 8, 3 with cap 10 become 4 and 6, total is 10, and 2 is returned. If the
  // cap is never reached, all cnt vectors stay as they are.
  total = 0;
  for (std::size_t i = 0; i < cnt; ++i) {
    v[i].len = std::min<std::size_t>(v[i].len, cap - total);
    total += v[i].len;
    if (total == cap) return i + 1;
  }
  return cnt;
}

}  // namespace

// Monotonic nanoseconds, the time unit ngtcp2 takes for now and expiry.
QuicTime quic_now() {
  return static_cast<QuicTime>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// One stream this node writes: frames taken from its queue wait here until
// the peer has acknowledged them (the QUIC library keeps pointers into them).
struct QuicConnection::SendStream {
  std::int64_t id = -1;
  std::shared_ptr<FrameQueue> queue;  // none for the self-report
  std::deque<std::vector<std::uint8_t>> chunks;
  // Invariants: base <= sent <= end, and chunks[cur] starts at cur_start. Bytes before `sent` stay
  // in `chunks` until ack_to() drops them.
  std::uint64_t base = 0;  // stream offset of chunks.front()
  std::uint64_t end = 0;   // stream offset after the last chunk
  std::uint64_t sent = 0;  // offset handed to the library
  std::size_t cur = 0;     // chunk holding `sent`
  std::uint64_t cur_start = 0;
  // The stream ends after its last byte. fin_sent turns true once a packet carrying FIN was built.
  bool fin = false;
  bool fin_sent = false;
  // Set when the peer's stream flow control stops writes. It is cleared by
  // on_extend_max_stream_data() and at the start of every write().
  bool blocked = false;
  // Once dead, nothing more is written and refill() no longer pulls from the queue.
  bool dead = false;

  bool wants_write() const { return !dead && !blocked && (sent < end || (fin && !fin_sent)); }
  void append(std::vector<std::uint8_t> bytes) {
    end += bytes.size();
    chunks.push_back(std::move(bytes));
  }
  // Example: chunks of 5 and 3 bytes, with sent and cur_start at 0. advance(6) moves cur to 1 and
  // cur_start to 5, because 6 >= 5 but 6 < 8.
  void advance(std::uint64_t n) {
    sent += n;
    while (cur < chunks.size() && sent >= cur_start + chunks[cur].size()) cur_start += chunks[cur++].size();
  }
  // Drops only whole chunks that are acknowledged and lie before `cur`. The chunk holding `sent`
  // always stays, and `cur` keeps indexing the same chunk.
  void ack_to(std::uint64_t to) {
    while (!chunks.empty() && base + chunks.front().size() <= to && cur > 0) {
      base += chunks.front().size();
      chunks.pop_front();
      --cur;
    }
  }
  // Fills at most `max` vectors starting at offset `sent`, skipping the part of chunks[cur]
  // already handed over. Chunks are separate vectors in a deque, so append() at the back does not
  // move the bytes these pointers refer to.
  std::size_t iov(ngtcp2_vec* v, std::size_t max, std::uint64_t& total) const {
    std::size_t n = 0;
    std::uint64_t skip = sent - cur_start;
    total = 0;
    for (std::size_t i = cur; i < chunks.size() && n < max; ++i, skip = 0) {
      v[n].base = const_cast<std::uint8_t*>(chunks[i].data()) + skip;
      v[n].len = chunks[i].size() - skip;
      total += v[n++].len;
    }
    return n;
  }
  // Closing the queue lets whatever feeds it see that the stream is gone.
  void kill() {
    dead = true;
    if (queue) queue->close();
  }
};

// One stream the peer writes: frames (or the self-report) are cut out as
// their bytes arrive.
struct QuicConnection::RecvStream {
  // Keeps a partly received frame between calls.
  FrameReader frames;
  // Bytes arriving on a dead stream are ignored but still credited back; see stream_bytes().
  bool dead = false;
  // Before registration: the bytes in order, not yet credited back.
  HeldStreamBytes held;
  bool held_fin = false;
};

QuicConnection::QuicConnection(QuicConnHost& host, std::shared_ptr<QuicShared> shared, Role role)
    : host_(host), shared_(std::move(shared)), role_(role), txbuf_(kPacketBuf) {
  // Each link gets a distinct id and the host's waker.
  link_ = std::make_shared<QuicConnLink>(g_conn_ids.fetch_add(1), host_.waker());
  tls_ = std::make_unique<QuicTlsSession>();
}

// finish() runs first and does nothing if it already ran. Every id this connection registered is
// then unregistered, so the host no longer routes packets to this object.
QuicConnection::~QuicConnection() {
  finish();
  for (const auto& c : cids_) host_.cid_remove(c);
  if (conn_) ngtcp2_conn_del(conn_);
}

// The dialled side gets the client Initial and Retry handlers, and the accepted side gets the
// server Initial handler. Every on_* callback receives this connection as `self`, the user data
// given at creation.
void QuicConnection::fill_callbacks(ngtcp2_callbacks& cb, Role role) {
  cb = {};
  if (role == Role::Dialled) {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  } else {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = on_new_cid;
  cb.remove_connection_id = on_remove_cid;
  cb.handshake_completed = on_handshake_completed;
  cb.recv_stream_data = on_recv_stream_data;
  cb.acked_stream_data_offset = on_acked_stream_data;
  cb.stream_close = on_stream_close;
  cb.stream_reset = on_stream_reset;
  cb.recv_datagram = on_recv_datagram;
  cb.extend_max_stream_data = on_extend_max_stream_data;
}

// Must run after conn_ exists: the session is linked to the connection in both directions and
// given the keep-alive timeout.
std::expected<void, std::string> QuicConnection::init_tls(std::shared_ptr<QuicTlsConfig> tls) {
  auto r = quic_tls_session_init(*tls_, std::move(tls));
  if (!r) return r;
  tls_->conn = conn_;
  ngtcp2_conn_set_tls_native_handle(conn_, tls_->session);
  ngtcp2_conn_set_keep_alive_timeout(conn_, kQuicKeepAlive);
  return {};
}

// On any early return the unique_ptr destroys the half-built connection, whose destructor still
// runs finish(). dial_ is set before the first return for that reason.
std::expected<std::unique_ptr<QuicConnection>, std::string> QuicConnection::dial(QuicConnHost& host,
                                                                                 std::shared_ptr<QuicShared> shared,
                                                                                 QuicDialRequest req, QuicTime now) {
  std::unique_ptr<QuicConnection> c(new QuicConnection(host, std::move(shared), Role::Dialled));
  c->created_ = now;
  c->key_ = req.key;
  c->remote_ = platform::raw_sockaddr(req.target);
  auto tls = quic_client_config(req.cert_der, req.key_der, req.fingerprint);
  c->dial_ = std::move(req);
  if (!tls) return std::unexpected(tls.error());
  if (!c->dial_->alpn_for_test.empty()) (*tls)->set_alpn_for_test(c->dial_->alpn_for_test);
  ngtcp2_callbacks cb;
  fill_callbacks(cb, Role::Dialled);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  quic_transport_config(settings, params, now);
  // An 18-byte random first destination id and this node's own id. Only scid is registered with
  // the host, since packets arriving here carry this node's ids.
  const ngtcp2_cid dcid = random_cid(18), scid = random_cid(kQuicCidLen);
  platform::RawSockAddr local = host.local_addr();
  ngtcp2_path path{{static_cast<ngtcp2_sockaddr*>(local.data()), local.len},
                   {static_cast<ngtcp2_sockaddr*>(c->remote_.data()), c->remote_.len},
                   nullptr};
  const int rv = ngtcp2_conn_client_new(&c->conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                        nullptr, c.get());
  if (rv != 0) return std::unexpected(fmt::format("connect 起步失败:{}", ngtcp2_strerror(rv)));
  if (auto t = c->init_tls(std::move(*tls)); !t) return std::unexpected(fmt::format("connect 起步失败:{}", t.error()));
  c->cids_.emplace_back(scid.data, scid.data + scid.datalen);
  host.cid_add(cid_bytes(scid), c.get());
  return c;
}

// retry_odcid is non-null only when the Initial answered a Retry this node sent, so validated_
// records that the address was already proved.
std::expected<std::unique_ptr<QuicConnection>, std::string> QuicConnection::accept(
    QuicConnHost& host, std::shared_ptr<QuicShared> shared, std::shared_ptr<QuicTlsConfig> tls, const ngtcp2_pkt_hd& hd,
    const platform::RawSockAddr& remote, const ngtcp2_cid* retry_odcid, QuicTime now) {
  std::unique_ptr<QuicConnection> c(new QuicConnection(host, std::move(shared), Role::Accepted));
  c->remote_ = remote;
  c->created_ = now;
  c->validated_ = retry_odcid != nullptr;
  ngtcp2_callbacks cb;
  fill_callbacks(cb, Role::Accepted);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  quic_transport_config(settings, params, now);
  if (retry_odcid) {
    // The Initial answered a Retry: its token proved the address, and the
    // handshake names both the dialler's first id and the one the Retry chose.
    settings.token = hd.token;
    params.original_dcid = *retry_odcid;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
  } else {
    params.original_dcid = hd.dcid;
  }
  // A random stateless reset token is sent to the peer in this side's transport parameters.
  params.stateless_reset_token_present = 1;
  random_bytes(params.stateless_reset_token, sizeof params.stateless_reset_token);
  const ngtcp2_cid scid = random_cid(kQuicCidLen);
  platform::RawSockAddr local = host.local_addr();
  ngtcp2_path path{{static_cast<ngtcp2_sockaddr*>(local.data()), local.len},
                   {static_cast<ngtcp2_sockaddr*>(c->remote_.data()), c->remote_.len},
                   nullptr};
  // The peer's source id becomes this connection's destination id.
  const int rv =
      ngtcp2_conn_server_new(&c->conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr, c.get());
  if (rv != 0) return std::unexpected(fmt::format("入向握手失败:{}", ngtcp2_strerror(rv)));
  if (auto t = c->init_tls(std::move(tls)); !t) return std::unexpected(fmt::format("入向握手失败:{}", t.error()));
  // Both the new id and the id the dialler picked for its Initial are registered, so packets still
  // addressed to the dialler's first choice also reach this connection.
  for (const ngtcp2_cid* id : {&scid, &hd.dcid}) {
    c->cids_.emplace_back(id->data, id->data + id->datalen);
    host.cid_add(cid_bytes(*id), c.get());
  }
  return c;
}

// ---- callbacks ----

int QuicConnection::on_handshake_completed(ngtcp2_conn*, void* self) {
  // Only flags the event. after_io() acts on it after the library call returns.
  static_cast<QuicConnection*>(self)->handshake_seen_ = true;
  return 0;
}

int QuicConnection::on_recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                                        const std::uint8_t* data, std::size_t len, void* self, void*) {
  auto* c = static_cast<QuicConnection*>(self);
  // Credit is returned for the stream and the connection only when stream_bytes() took or
  // discarded the bytes. Held bytes keep their credit until release_held().
  if (c->stream_bytes(id, {data, len}, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0)) {
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
  }
  return 0;
}

int QuicConnection::on_acked_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t off, std::uint64_t len,
                                         void* self, void*) {
  // ack_to() receives the end of the acknowledged range and frees only whole chunks.
  for (auto& s : static_cast<QuicConnection*>(self)->sends_) {
    if (s.id == id) s.ack_to(off + len);
  }
  return 0;
}

int QuicConnection::on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, void* self,
                                    void*) {
  auto* c = static_cast<QuicConnection*>(self);
  const bool reset = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0;
  // On the dialler, the self-report stream closing without an application error code means the
  // peer took the report. A reset with a code is a refusal.
  if (id == c->report_stream_ && c->role_ == Role::Dialled) {
    if (reset) c->report_failure_ = "关自报流失败:对端拒收自报流";
    else c->report_acked_ = true;
  }
  for (auto& s : c->sends_) {
    if (s.id == id) s.kill();
  }
  auto r = c->recvs_.find(id);
  // Without held bytes the entry goes now. An entry with held bytes stays so release_held() can
  // still deliver them.
  if (r != c->recvs_.end() && r->second.held.empty()) c->recvs_.erase(r);  // held bytes wait for registration
  return 0;
}

int QuicConnection::on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* self, void*) {
  auto* c = static_cast<QuicConnection*>(self);
  // On the accepted side, stream 2 is the dialler's self-report stream.
  if (c->role_ == Role::Accepted && id == 2) c->report_failure_ = "读自报失败:对端重置了自报流";
  if (auto r = c->recvs_.find(id); r != c->recvs_.end()) {  // nothing more comes on it
    // Bytes held for the engine are dropped with the stream: the connection
    // window gets them back.
    if (const std::size_t n = r->second.held.size(); n > 0) {
      c->held_bytes_ -= n;
      ngtcp2_conn_extend_max_offset(c->conn_, n);
    }
    c->recvs_.erase(r);
  }
  return 0;
}

int QuicConnection::on_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len,
                                     void* self) {
  auto* c = static_cast<QuicConnection*>(self);
  // Datagrams are queued while holding, then pushed to the engine once the leg is registered.
  if (c->holding()) c->hold_datagram({data, len});
  else c->deliver(std::vector<std::uint8_t>(data, data + len));
  return 0;
}

int QuicConnection::on_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* self, void*) {
  for (auto& s : static_cast<QuicConnection*>(self)->sends_) {
    // The library announced more stream credit, so write() may try this stream again.
    if (s.id == id) s.blocked = false;
  }
  return 0;
}

int QuicConnection::on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* self) {
  auto* c = static_cast<QuicConnection*>(self);
  *cid = random_cid(len);
  random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  c->cids_.emplace_back(cid->data, cid->data + cid->datalen);
  c->host_.cid_add(cid_bytes(*cid), c);
  return 0;
}

int QuicConnection::on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* self) {
  auto* c = static_cast<QuicConnection*>(self);
  const std::vector<std::uint8_t> bytes(cid->data, cid->data + cid->datalen);
  // Compared by bytes, so every equal copy in cids_ goes.
  std::erase(c->cids_, bytes);
  c->host_.cid_remove(bytes);
  return 0;
}

// ---- receiving ----

// A peer can open stream after stream: an entry lives only while its stream
// can still deliver (it goes at the stream's end, reset or abandonment).
// Until the self-report names the peer only the self-report stream is read:
// the bytes of any other stream are held without handing back their
// flow-control credit, so the connection window bounds what a dialler that
// never reports can make this node keep. False: the bytes were held.
bool QuicConnection::stream_bytes(std::int64_t id, std::span<const std::uint8_t> data, bool fin) {
  // Counted before this stream's entry exists: besides the self-report
  // stream, at most kQuicHeldStreams streams are held.
  const bool over =
      holding() && !recvs_.contains(id) && recvs_.size() - (recvs_.contains(2) ? 1 : 0) >= kQuicHeldStreams;
  // Example with kQuicHeldStreams at N: if stream 2 and N held streams already exist,
  // recvs_.size() - 1 equals N, and one more new stream is refused.
  RecvStream& r = recvs_[id];
  // Returning true hands back credit for bytes that are thrown away.
  if (r.dead) return true;
  const bool report = role_ == Role::Accepted && id == 2;
  // Nothing here speaks on bidirectional streams, and streams past the held
  // ones are not read.
  if (!is_uni(id) || (over && !report)) {
    // Reading stops later in after_io(), outside the library callback.
    r.dead = true;
    to_abandon_.push_back(id);
    return true;
  }
  if (report) {
    report_bytes(r, data, fin);
  } else if (holding()) {
    // Returning false keeps the credit, so held bytes count against the connection window.
    r.held.append(data);
    r.held_fin = r.held_fin || fin;
    held_bytes_ += data.size();
    return false;
  } else {
    frame_bytes(id, r, data);
  }
  // A finished, healthy stream drops its entry. Dead entries stay until after_io() abandons them
  // or the stream closes.
  if (fin && !r.dead) recvs_.erase(id);
  return true;
}

void QuicConnection::hold_datagram(std::span<const std::uint8_t> data) {
  // Past kQuicHeldDatagrams, a datagram is dropped and counted both here and in the shared
  // counter.
  if (pending_rx_.size() >= kQuicHeldDatagrams) {
    ++held_dropped_;
    shared_->rx_dropped_full.fetch_add(1);
    return;
  }
  pending_rx_.emplace_back(data.begin(), data.end());
  held_bytes_ += data.size();
}

// The self-report named the peer: what was held goes to the engine, and the
// held stream bytes get their credit back.
void QuicConnection::release_held() {
  // key_ must already be set; start_leg() sets it before calling this.
  for (auto& p : pending_rx_) quic_rx_push(*shared_, std::move(p), *key_);
  pending_rx_.clear();
  for (auto it = recvs_.begin(); it != recvs_.end();) {
    const std::int64_t id = it->first;
    RecvStream& r = it->second;
    const std::size_t n = r.held.size();
    const bool fin = r.held_fin;
    // take() empties the held bytes. Once a chunk marks the stream dead, the remaining chunks are
    // skipped, but credit is still returned for all n bytes.
    for (const auto& chunk : r.held.take()) {
      if (!r.dead) frame_bytes(id, r, chunk);
    }
    if (n > 0) {
      ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
      ngtcp2_conn_extend_max_offset(conn_, n);
    }
    it = fin && !r.dead ? recvs_.erase(it) : std::next(it);
  }
  // Also counts the datagram bytes pushed above.
  held_bytes_ = 0;
}

void QuicConnection::report_bytes(RecvStream& r, std::span<const std::uint8_t> data, bool fin) {
  report_seen_ = true;
  // Checked before appending, so report_ never grows past kQuicSelfReportLimit. The failure text
  // is picked up by after_io(), which then closes the connection.
  if (report_.size() + data.size() > kQuicSelfReportLimit) {
    report_failure_ = fmt::format("读自报失败:自报超过 {} 字节", kQuicSelfReportLimit);
    r.dead = true;
    return;
  }
  report_.insert(report_.end(), data.begin(), data.end());
  if (fin) report_ready_ = true;
}

void QuicConnection::frame_bytes(std::int64_t id, RecvStream& r, std::span<const std::uint8_t> data) {
  // Each complete frame is delivered as it is cut out. When the reader rejects the bytes, the
  // stream is abandoned.
  if (!quic_frames_read(r.frames, data, [this](std::vector<std::uint8_t> f) { deliver(std::move(f)); })) {
    r.dead = true;
    to_abandon_.push_back(id);
  }
}

void QuicConnection::deliver(std::vector<std::uint8_t> payload) { quic_rx_push(*shared_, std::move(payload), *key_); }

void QuicConnection::read(std::span<const std::uint8_t> pkt, const platform::RawSockAddr& from, QuicTime now) {
  if (ended_) return;
  // The path is built from this node's address and the sender's address, so the library can notice
  // a changed peer address.
  platform::RawSockAddr local = host_.local_addr(), remote = from;
  ngtcp2_path path{{static_cast<ngtcp2_sockaddr*>(local.data()), local.len},
                   {static_cast<ngtcp2_sockaddr*>(remote.data()), remote.len},
                   nullptr};
  ngtcp2_pkt_info pi{};
  // dirty_ makes wants_write() true, so the caller runs write() after this packet.
  dirty_ = true;
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, pkt.data(), pkt.size(), now);
  // A packet the library discards is not an error for the connection.
  if (rv != 0 && rv != NGTCP2_ERR_DISCARD_PKT) {
    handle_error(rv, now);
    return;
  }
  after_io(now);
}

void QuicConnection::on_timer(QuicTime now) {
  if (ended_) return;
  dirty_ = true;
  // Lets the library run its loss, keep-alive and idle timers.
  const int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv != 0) {
    handle_error(rv, now);
    return;
  }
  after_io(now);
}

// UINT64_MAX once ended, so no timer is armed for this connection.
QuicTime QuicConnection::expiry() const { return ended_ ? UINT64_MAX : ngtcp2_conn_get_expiry(conn_); }

// ---- connection steps ----

void QuicConnection::after_io(QuicTime now) {
  // Abandonment queued by stream_bytes() and frame_bytes(). Reading is shut down with application
  // error code 0, and the entry goes.
  for (auto id : to_abandon_) {
    ngtcp2_conn_shutdown_stream_read(conn_, id, 0);  // the library drops what still comes on it
    recvs_.erase(id);
  }
  to_abandon_.clear();
  ngtcp2_conn_stat st{};
  ngtcp2_conn_get_conn_stat(conn_, &st);
  // first_rtt_sample_ts stays UINT64_MAX until the library has measured an RTT, so the link gets
  // no RTT before then.
  if (st.first_rtt_sample_ts != UINT64_MAX) link_->set_rtt_ns(st.smoothed_rtt);
  // Runs once, on the first pass after the handshake completed.
  if (handshake_seen_ && !handshake_done_) {
    handshake_done_ = true;
    // The comma expression sends a close packet and then records the failure. Nothing after this
    // runs.
    if (!quic_tls_alpn_ok(*tls_)) return close(0, "", now), end(step_error("ALPN 协商失败"));
    phase_ = Phase::SelfReport;
    // Test path: the report stream is opened but never written, and the leg starts right away.
    if (role_ == Role::Dialled && dial_->withhold_report_for_test) {
      std::int64_t id = -1;  // the self-report stream: opened, never written
      (void)ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
      start_leg();
      return;
    }
    if (role_ == Role::Dialled) {
      send_self_report();
    } else {
      log::info(kQuicTarget, "入向 QUIC 握手完成,等对端自报",
                {{"operation", "quic_serve"}, {"peer", addr_text(remote_)}});
    }
  }
  // Everything below runs only while waiting for the self-report.
  if (ended_ || phase_ != Phase::SelfReport) return;
  // The failure text may come from a callback, report_bytes() or send_self_report().
  if (!report_failure_.empty()) return close(0, "", now), end(report_failure_);
  // The dialler starts its leg only after on_stream_close() saw the peer take the report.
  if (role_ == Role::Dialled) {
    if (report_acked_) start_leg();
    return;
  }
  // Runs once, because report_stream_ stops being negative.
  if (report_seen_ && report_stream_ < 0) {
    report_stream_ = 2;
    log::info(kQuicTarget, "自报流已到,读取中", {{"operation", "quic_serve"}});
  }
  if (!report_ready_) return;
  // Parses the reported listen port.
  const auto reported = quic_self_report_port(report_);
  if (!reported) return close(0, "", now), end(reported.error());
  const std::uint16_t port = *reported;
  // The key is the sender's address with its port replaced by the reported one. Example: source
  // port 40000 with a reported port 7000 gives the key with port 7000, in canonical form.
  auto remote = platform::from_raw_sockaddr(remote_);
  remote->port = port;
  const SockAddr key = sockaddr_canonical(*remote);
  // The peer's certificate fingerprint must be known and must be the one announced for this key.
  // Otherwise the connection is counted as rejected and closed.
  if (!tls_->peer_fp_known || !quic_fp_announced_by(*shared_, key, tls_->peer_fp)) {
    shared_->fp_rejected.fetch_add(1);
    return close(0, "", now), end(fmt::format("证书指纹不是 {} 通告的指纹,弃连接", platform::to_string(key)));
  }
  // Set before start_leg(), which uses key_ to insert the leg and to release held data.
  key_ = key;
  start_leg();
}

// Any failure is left in report_failure_ for the next after_io() pass.
void QuicConnection::send_self_report() {
  std::int64_t id = -1;
  if (const int rv = ngtcp2_conn_open_uni_stream(conn_, &id, nullptr); rv != 0) {
    report_failure_ = fmt::format("开自报流失败:{}", ngtcp2_strerror(rv));
    return;
  }
  report_stream_ = id;
  SendStream& s = sends_.emplace_back();
  s.id = id;
  const std::uint16_t port = dial_->listen_port;
  // The port goes big-endian in two bytes: 7000 = 0x1B58 gives 0x1B, 0x58. fin closes the stream
  // after these two bytes.
  s.append({static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)});
  s.fin = true;
}

// Returns the stream's index in sends_, or nullopt after recording the failure text.
std::optional<std::size_t> QuicConnection::open_send_stream(std::shared_ptr<FrameQueue> queue) {
  std::int64_t id = -1;
  if (const int rv = ngtcp2_conn_open_uni_stream(conn_, &id, nullptr); rv != 0) {
    report_failure_ = fmt::format("开数据流失败:{}", ngtcp2_strerror(rv));
    return std::nullopt;
  }
  SendStream& s = sends_.emplace_back();
  s.id = id;
  s.queue = std::move(queue);
  return sends_.size() - 1;
}

// Returns 0 when the peer did not enable datagrams.
std::uint64_t QuicConnection::compute_max_datagram() {
  const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(conn_);
  if (rp == nullptr || rp->max_datagram_frame_size == 0) return 0;
  const std::uint64_t udp = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  // short header with the longest packet number, AEAD tag, frame type and length
  const std::uint64_t overhead = 1 + ngtcp2_conn_get_dcid(conn_)->datalen + 4 + 16 + 1 + 2;
  const std::uint64_t fit = udp > overhead ? udp - overhead : 0;
  // 3 bytes of the peer's frame limit go to the frame type and length. The smaller of the two
  // limits wins.
  const std::uint64_t frame = rp->max_datagram_frame_size > 3 ? rp->max_datagram_frame_size - 3 : 0;
  return std::min(fit, frame);
}

void QuicConnection::start_leg() {
  auto leg = std::make_shared<QuicLeg>();
  leg->connection = link_;
  leg->max_datagram = compute_max_datagram();
  // Reliable mode opens one send stream per frame queue. If any open fails, every send stream is
  // killed and the connection ends before the leg is registered.
  if (shared_->mode == QuicMode::Reliable) {
    FrameQueues queues;
    for (auto& q : queues) {
      q = std::make_shared<FrameQueue>();
      if (!open_send_stream(q)) {
        for (auto& s : sends_) s.kill();
        close(0, "", quic_now());
        end(report_failure_);
        return;
      }
    }
    leg->streams = queues;
  }
  leg_ = leg;
  phase_ = Phase::Leg;
  // Once inserted the leg belongs to the legs table and its lock: log what
  // was registered, never read the record unlocked.
  const std::uint64_t max_datagram = leg->max_datagram;
  // After this the engine can route the peer's traffic to the leg.
  quic_leg_insert(*shared_, *key_, leg_);
  log::info(kQuicTarget, "QUIC leg 已建立,后续对该对端的流量改走 QUIC",
            {{"operation", "quic_leg"}, {"peer", platform::to_string(*key_)}, {"max_datagram", max_datagram}});
  // Held data is released only once the leg is in place and key_ is known.
  release_held();
  host_.leg_registered(this);
}

// ---- sending ----

void QuicConnection::refill(SendStream& s) {
  // Example: with 60 KiB waiting, one more frame is pulled even if it is larger than 4 KiB. A
  // stream without a queue, such as the self-report, is never refilled.
  while (s.queue && !s.dead && s.end - s.sent < kStreamBuffered) {
    auto f = s.queue->pop();
    if (!f) break;
    s.append(std::move(*f));
  }
}

// Round-robin from rr_. Every stream visited is refilled, and rr_ moves past the chosen stream.
// Example: with 3 streams, rr_ at 1 and stream 1 idle, stream 2 is returned and rr_ becomes 0.
QuicConnection::SendStream* QuicConnection::next_stream() {
  for (std::size_t i = 0; i < sends_.size(); ++i) {
    SendStream& s = sends_[(rr_ + i) % sends_.size()];
    refill(s);
    if (s.wants_write()) {
      rr_ = (rr_ + i + 1) % sends_.size();
      return &s;
    }
  }
  return nullptr;
}

// Returns 1 when a datagram was handled (sent, requeued or refused), 0 when the library has
// nothing to send, and -1 after a fatal error. With no datagram queued it returns 1 without
// writing.
int QuicConnection::write_datagram(QuicTime now, std::vector<std::uint8_t>& buf, ngtcp2_path_storage& ps,
                                   ngtcp2_pkt_info& pi) {
  auto d = link_->take_datagram();
  if (!d) return 1;
  ngtcp2_vec v{d->data(), d->size()};
  int accepted = 0;
  const auto n = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, buf.data(), buf.size(), &accepted,
                                             NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &v, 1, now);
  if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
    // The library refuses a datagram the send already counted (datagrams
    // off, or it no longer fits): the leg is broken for datagrams, as a
    // refusal at hand-off would have found it.
    end_leg();
    return 1;
  }
  if (n < 0) {
    handle_error(static_cast<int>(n), now);
    return -1;
  }
  // A datagram that was not sent goes back to the link unless it can never fit this path's
  // packets.
  if (!accepted && d->size() > compute_max_datagram()) {
    end_leg();  // it will never fit a packet of this path
  } else if (!accepted) {
    link_->return_datagram(std::move(*d));
  }
  if (n == 0) return 0;
  send_on_path({buf.data(), static_cast<std::size_t>(n)}, ps.path);
  return 1;
}

// s may be null: then no stream data is offered and the id is -1, so the library writes only
// packets without stream data. A return of 2 means the packet is still open.
int QuicConnection::write_stream(SendStream* s, QuicTime now, std::vector<std::uint8_t>& buf, ngtcp2_path_storage& ps,
                                 ngtcp2_pkt_info& pi) {
  ngtcp2_vec v[16];
  std::uint64_t total = 0;
  std::size_t cnt = s ? s->iov(v, 16, total) : 0;
  std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
  // Test path only: each write is capped to a few bytes so many small frames share one packet.
  if (const std::size_t cap = dial_ ? dial_->stream_frame_bytes_for_test : 0; s && cap > 0) {
    cnt = iov_trim(v, cnt, cap, total);
    flags |= NGTCP2_WRITE_STREAM_FLAG_MORE;  // the packet stays open for the next small frame
  }
  // FIN goes only when this write offers every remaining byte of a finishing stream.
  if (s && s->fin && s->sent + total == s->end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
  ngtcp2_ssize taken = -1;
  const auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf.data(), buf.size(), &taken, flags, s ? s->id : -1,
                                           v, cnt, now);
  // The packet is not finished yet. The stream advances by what was taken, and write() asks again
  // without counting a packet.
  if (n == NGTCP2_ERR_WRITE_MORE) {
    s->advance(static_cast<std::uint64_t>(taken));
    if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->end) s->fin_sent = true;
    return 2;
  }
  if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) return s->blocked = true, 1;
  if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
    if (s->id == report_stream_) report_failure_ = "写自报失败:自报流已关闭";
    return s->kill(), 1;
  }
  if (n < 0) {
    handle_error(static_cast<int>(n), now);
    return -1;
  }
  // taken stays negative when the packet carries no data for this stream.
  if (s && taken >= 0) {
    s->advance(static_cast<std::uint64_t>(taken));
    if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->end) s->fin_sent = true;
  }
  if (n == 0) return 0;
  send_on_path({buf.data(), static_cast<std::size_t>(n)}, ps.path);
  return 1;
}

// Packets go where the library says: after a peer's address changed (a NAT
// rebinding) and the new path was validated, that is the new address.
void QuicConnection::send_on_path(std::span<const std::uint8_t> pkt, const ngtcp2_path& path) {
  // The library's path overwrites remote_ only when the address fits remote_'s storage.
  if (path.remote.addrlen > 0 && path.remote.addrlen <= sizeof remote_.bytes) {
    std::memcpy(remote_.data(), path.remote.addr, path.remote.addrlen);
    remote_.len = static_cast<std::uint32_t>(path.remote.addrlen);
  }
  host_.send_packet(pkt, remote_);
}

int QuicConnection::write_one(QuicTime now, std::vector<std::uint8_t>& buf, ngtcp2_path_storage& ps,
                              ngtcp2_pkt_info& pi) {
  // In the Leg phase, queued datagrams go before any stream data.
  if (phase_ == Phase::Leg && link_->has_datagrams()) return write_datagram(now, buf, ps, pi);
  return write_stream(next_stream(), now, buf, ps, pi);
}

bool QuicConnection::wants_write() {
  const bool kicked = link_->take_kick();  // always taken, so an old kick does not linger
  return !ended_ && (dirty_ || kicked);
}

// Returns true only when the packet limit stopped the loop early.
bool QuicConnection::write(QuicTime now) {
  dirty_ = false;
  if (ended_) return false;
  // Every stream gets another try. A stream still out of credit is marked blocked again by
  // write_stream().
  for (auto& s : sends_) s.blocked = false;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  for (int i = 0; i < kPacketsPerWrite;) {
    const int r = write_one(now, txbuf_, ps, pi);
    if (r < 0) return false;
    if (r == 2) continue;  // a packet still open takes more frames before it counts
    if (r == 0) {
      // A 0 from write_one means nothing more to send, so write() stops.
      ngtcp2_conn_update_pkt_tx_time(conn_, now);
      return false;
    }
    ++i;
  }
  ngtcp2_conn_update_pkt_tx_time(conn_, now);
  dirty_ = true;  // stopped early: more to send
  return true;
}

// ---- ending ----

std::string QuicConnection::peer_close_text() {
  // Turns the close the peer sent into text: application code and reason, TLS alert, or transport
  // code.
  ngtcp2_connection_close_error cc{};
  ngtcp2_conn_get_connection_close_error(conn_, &cc);
  const std::string reason(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
  if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    return fmt::format("对端关闭连接(应用错误码 {}{}{})", cc.error_code, reason.empty() ? "" : ":", reason);
  }
  // Transport codes 0x100 to 0x1ff carry a TLS alert in their low byte. Example: 0x12a gives alert
  // 0x2a.
  if (cc.error_code >= 0x100 && cc.error_code <= 0x1ff) {
    const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(cc.error_code & 0xff));
    return fmt::format("对端关闭连接(TLS 告警 {})", name ? name : "?");
  }
  return fmt::format("对端关闭连接(传输错误码 0x{:x})", cc.error_code);
}

// True when the peer closed with the reason that drop() sends.
bool QuicConnection::peer_dropped_half_open() {
  ngtcp2_connection_close_error cc{};
  ngtcp2_conn_get_connection_close_error(conn_, &cc);
  if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    return std::string_view(reinterpret_cast<const char*>(cc.reason), cc.reasonlen) == kQuicHalfOpenDropReason;
  }
  // Closed by the application before the handshake was confirmed there: the
  // library sends the close as this transport error, without its reason.
  return phase_ != Phase::Leg && cc.error_code == NGTCP2_APPLICATION_ERROR;
}

// Picks a prefix naming the step that failed, from the role, the phase and whether report bytes
// arrived.
std::string QuicConnection::step_error(const std::string& cause) const {
  if (role_ == Role::Dialled) {
    return fmt::format("{}{}", phase_ == Phase::Handshake ? "QUIC 握手失败:" : "关自报流失败:", cause);
  }
  if (phase_ == Phase::Handshake) return "入向握手失败:" + cause;
  return (report_seen_ ? "读自报失败:" : "等自报流失败:") + cause;
}

// Uses its own buffer, so txbuf_ is left untouched. Nothing is sent if the library produced no
// bytes.
void QuicConnection::send_close(const ngtcp2_connection_close_error& ccerr, QuicTime now) {
  std::vector<std::uint8_t> buf(kPacketBuf);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &ccerr, now);
  if (n > 0) send_on_path({buf.data(), static_cast<std::size_t>(n)}, ps.path);
}

void QuicConnection::handle_error(int rv, QuicTime now) {
  if (ended_) return;
  std::string cause;
  ngtcp2_connection_close_error cc{};
  ngtcp2_connection_close_error_default(&cc);
  // The peer already closed, so this side sends no close packet. Only the dialler checks for a
  // half-open drop, which leads to a quicker redial in finish().
  if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
    cause = peer_close_text();
    dropped_by_peer_ = role_ == Role::Dialled && peer_dropped_half_open();
    if (dropped_by_peer_) cause += ";对端把它当作半开连接丢弃,稍后重拨";
  } else if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    cause = "连接空闲超时";
  } else if (rv == NGTCP2_ERR_DROP_CONN) {
    cause = "连接被丢弃";
  } else if (rv == NGTCP2_ERR_CRYPTO) {
    // The TLS alert the library recorded is sent to the peer. The session's own refusal text, when
    // set, is preferred over the alert name.
    const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, alert, nullptr, 0);
    send_close(cc, now);
    const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
    cause = !tls_->refusal.empty() ? tls_->refusal : fmt::format("TLS 握手出错({})", name ? name : "?");
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
    send_close(cc, now);
    cause = ngtcp2_strerror(rv);
  }
  end(step_error(cause));
}

// Sends an application close but does not end the connection; callers follow it with end().
void QuicConnection::close(std::uint64_t code, std::string_view reason, QuicTime now) {
  if (ended_) return;
  ngtcp2_connection_close_error cc{};
  ngtcp2_connection_close_error_set_application_error(&cc, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                      reason.size());
  send_close(cc, now);
}

void QuicConnection::shutdown(QuicTime now) {
  // The peer sees the reason "restart".
  close(0, "restart", now);
  end(step_error("传输层已关闭"));
}

void QuicConnection::drop(QuicTime now) {
  // quiet_ lowers the log level for an accepted connection that ends this way in finish().
  quiet_ = true;
  close(0, kQuicHalfOpenDropReason, now);
  end(step_error("半开连接过多或超时"));
}

void QuicConnection::retire(QuicTime now) {
  close(0, "", now);
  // An empty error. A connection that reached Leg ends with failed_ false.
  end("");
}

// Only the leg goes: the link is marked closed and the leg leaves the shared table, while the
// connection keeps running.
void QuicConnection::end_leg() {
  link_->mark_closed();
  if (leg_) quic_leg_remove(*shared_, *key_, leg_.get());
  leg_.reset();
}

// Only the first call counts. failed_ means the connection never reached the Leg phase.
void QuicConnection::end(std::string error) {
  if (ended_) return;
  ended_ = true;
  failed_ = phase_ != Phase::Leg;
  error_ = std::move(error);
}

void QuicConnection::redial_soon() {
  // Under the announced lock, flags the peer's announcement for an early redial if the
  // announcement still exists.
  std::lock_guard g(shared_->announced_lock);
  auto it = shared_->announced.find(*key_);
  if (it != shared_->announced.end()) it->second.redial_soon = true;
}

// Runs once. The leg and its link close before the dialing entry is cleared, and failures are
// logged by role: a warning for the dialler, and a debug or warning line for the accepted side.
void QuicConnection::finish() {
  if (finished_) return;
  finished_ = true;
  if (!ended_) end(step_error("传输层已关闭"));
  link_->mark_closed();
  for (auto& s : sends_) s.kill();
  if (leg_) quic_leg_remove(*shared_, *key_, leg_.get());
  if (role_ == Role::Dialled) {
    if (failed_ && dropped_by_peer_) redial_soon();  // before the key leaves `dialing`, so a sweep sees both
    {
      std::lock_guard g(shared_->dialing_lock);
      std::erase(shared_->dialing, *key_);
    }
    if (failed_) {
      log::warn(kQuicTarget, fmt::format("QUIC leg 建联失败({} → {}):{}(流量继续走老路径)", platform::to_string(*key_),
                                         platform::to_string(dial_->target), error_));
    }
  } else if (failed_ && quiet_) {
    log::debug(kQuicTarget, fmt::format("QUIC 入向连接结束:{}", error_));
  } else if (failed_) {
    log::warn(kQuicTarget, fmt::format("QUIC 入向连接结束:{}", error_));
  }
}

}  // namespace qf::mesh0
