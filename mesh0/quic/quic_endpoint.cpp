#include "mesh0/quic/quic_endpoint.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "mesh0/log.hpp"
#include "mesh0/quic/quic_log.hpp"

namespace qf::mesh0 {
namespace {

constexpr std::string_view kThreadName = "qf-quic";
constexpr std::size_t kInboxMax = 8192;  // datagrams waiting for the connection thread
constexpr std::size_t kRecvBatch = 64;
constexpr std::size_t kRecvBuf = 65536;

std::string cid_key(std::span<const std::uint8_t> cid) { return {cid.begin(), cid.end()}; }

// Same share of the address space (the port aside).
bool same_share(const platform::RawSockAddr& a, const platform::RawSockAddr& b) {
  const auto x = platform::from_raw_sockaddr(a), y = platform::from_raw_sockaddr(b);
  return x && y && quic_half_open_share(*x) == quic_half_open_share(*y);
}

bool v4_mapped(const SockAddr& a) {
  return a.is_v6() && std::all_of(a.addr.begin(), a.addr.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
         a.addr[10] == 0xff && a.addr[11] == 0xff;
}

}  // namespace

SockAddr quic_half_open_share(const SockAddr& a) {
  if (a.is_v4()) return SockAddr::v4(a.v4_bytes(), 0);
  if (v4_mapped(a)) return SockAddr::v4({a.addr[12], a.addr[13], a.addr[14], a.addr[15]}, 0);
  platform::Ipv6Bytes prefix{};
  std::copy_n(a.addr.begin(), 8, prefix.begin());
  return SockAddr::v6(prefix, 0);
}

std::expected<std::shared_ptr<QuicEndpoint>, std::string> QuicEndpoint::start(
    std::uint16_t port, std::shared_ptr<QuicShared> shared, std::shared_ptr<QuicTlsConfig> server_tls) {
  std::shared_ptr<QuicEndpoint> ep(new QuicEndpoint());
  ep->shared_ = std::move(shared);
  ep->server_tls_ = std::move(server_tls);
  auto sock = platform::QuicUdpSocket::bind_dual_stack(port);
  if (!sock) return std::unexpected(sock.error());
  ep->socket_ = std::move(*sock);
  auto p1 = platform::QuicPoller::create();
  auto p2 = platform::QuicPoller::create();
  if (!p1) return std::unexpected(p1.error());
  if (!p2) return std::unexpected(p2.error());
  ep->loop_poller_ = std::move(*p1);
  ep->rx_poller_ = std::move(*p2);
  ep->receiver_ = std::thread([raw = ep.get()] { raw->receiver_main(); });
  ep->loop_ = std::thread([raw = ep.get()] { raw->loop_main(); });
  return ep;
}

QuicEndpoint::~QuicEndpoint() { stop(); }

void QuicEndpoint::stop() {
  stopping_.store(true);
  if (rx_poller_) rx_poller_->wake();
  if (loop_poller_) loop_poller_->wake();
  if (receiver_.joinable()) receiver_.join();
  if (loop_.joinable()) loop_.join();
  conns_.clear();  // each connection's end is booked as it goes
}

void QuicEndpoint::wake() {
  if (!wake_pending_.exchange(true)) loop_poller_->wake();
}

void QuicEndpoint::post(std::function<void()> fn) {
  {
    std::lock_guard g(inbox_lock_);
    posted_.push_back(std::move(fn));
  }
  wake();
}

void QuicEndpoint::dial(QuicDialRequest req) {
  post([this, req = std::move(req)]() mutable {
    const SockAddr key = req.key, target = req.target;
    if (closing_) return;  // nothing dials once the transport closes
    auto c = QuicConnection::dial(*this, shared_, std::move(req), quic_now());
    if (c) {
      conns_.push_back(std::move(*c));
      return;
    }
    {
      std::lock_guard g(shared_->dialing_lock);
      std::erase(shared_->dialing, key);
    }
    log::warn(kQuicTarget, fmt::format("QUIC leg 建联失败({} → {}):{}(流量继续走老路径)", platform::to_string(key),
                                       platform::to_string(target), c.error()));
  });
}

void QuicEndpoint::close_all() {
  post([this] {
    closing_ = true;
    const QuicTime now = quic_now();
    for (auto& c : conns_) c->shutdown(now);
  });
}

bool QuicEndpoint::wait_idle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock g(idle_lock_);
  return idle_cv_.wait_until(g, deadline, [this] { return idle_; });
}

// ---- receiver thread ----

void QuicEndpoint::receiver_main() {
  platform::set_current_thread_name(kThreadName);
  std::vector<std::uint8_t> buf(kRecvBuf);
  while (!stopping_.load()) {
    const auto ready = rx_poller_->wait(socket_.get(), std::chrono::milliseconds(-1));
    if (!ready.readable) continue;
    std::vector<Datagram> batch;
    for (std::size_t i = 0; i < kRecvBatch; ++i) {
      Datagram d;
      auto n = socket_->recv_from(buf, d.from);
      if (!n) break;
      d.bytes.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      batch.push_back(std::move(d));
    }
    if (batch.empty()) continue;
    {
      std::lock_guard g(inbox_lock_);
      for (auto& d : batch) {
        if (inbox_.size() < kInboxMax) inbox_.push_back(std::move(d));  // else dropped, as a full socket would
      }
    }
    wake();
  }
}

// ---- connection thread ----

void QuicEndpoint::loop_main() {
  platform::set_current_thread_name(kThreadName);
  while (!stopping_.load()) {
    const QuicTime now = quic_now();
    const auto timeout = more_ ? std::chrono::milliseconds(0) : next_timeout(now);
    loop_poller_->wait(nullptr, timeout);
    wake_pending_.store(false);
    more_ = loop_turn();
  }
}

bool QuicEndpoint::loop_turn() {
  ++turns_;
  run_posted();
  take_datagrams();
  const bool more = service(quic_now());
  reap();
  publish_stats();
  if (closing_ && conns_.empty()) {
    std::lock_guard g(idle_lock_);
    idle_ = true;
    idle_cv_.notify_all();
  }
  return more;
}

void QuicEndpoint::run_posted() {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard g(inbox_lock_);
    fns.swap(posted_);
  }
  for (auto& f : fns) f();
}

void QuicEndpoint::take_datagrams() {
  std::deque<Datagram> batch;
  {
    std::lock_guard g(inbox_lock_);
    batch.swap(inbox_);
  }
  const QuicTime now = quic_now();
  for (const auto& d : batch) on_datagram(d, now);
}

void QuicEndpoint::on_datagram(const Datagram& d, QuicTime now) {
  ngtcp2_version_cid vc{};
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, d.bytes.data(), d.bytes.size(), kQuicCidLen);
  if (rv != 0) return;  // not QUIC, or a version this endpoint does not speak
  auto it = by_cid_.find(cid_key({vc.dcid, vc.dcidlen}));
  if (it != by_cid_.end()) {
    it->second->read(d.bytes, d.from, now);
    return;
  }
  if (!closing_) accept_new(d, now);
}

// An Initial that opens no known connection. With few unvalidated
// half-open connections it gets one at once; past that its address must
// first answer a Retry. Forged or stale tokens are dropped.
void QuicEndpoint::accept_new(const Datagram& d, QuicTime now) {
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, d.bytes.data(), d.bytes.size()) != 0) return;
  const auto token = retry_.check(hd, d.from, now);
  if (token.token == QuicRetry::Token::Invalid) return void(++bad_tokens_);
  const bool validated = token.token == QuicRetry::Token::Valid;
  if (!make_room(d.from, validated, now)) return send_retry(hd, d.from, now);
  auto c = QuicConnection::accept(*this, shared_, server_tls_, hd, d.from, validated ? &token.odcid : nullptr, now);
  if (!c) {
    log::warn(kQuicTarget, fmt::format("QUIC 入向连接结束:{}", c.error()));
    return;
  }
  QuicConnection* raw = c->get();
  conns_.push_back(std::move(*c));
  raw->read(d.bytes, d.from, now);
}

// Frees a half-open slot for a new connection from `from`; false when an
// unvalidated one must not take one (the caller answers with a Retry).
// A validated address ends the oldest of its share (its IPv4 address or
// IPv6 /64) beyond kQuicHalfOpenPerAddress, then the oldest unvalidated
// connection goes first; only validated connections end validated ones.
bool QuicEndpoint::make_room(const platform::RawSockAddr& from, bool validated, QuicTime now) {
  std::size_t open = 0, unvalidated = 0, same = 0;
  for (const auto& c : conns_) {
    if (!c->half_open()) continue;
    ++open;
    unvalidated += c->validated() ? 0 : 1;
    same += c->validated() && same_share(c->remote(), from) ? 1 : 0;
  }
  if (!validated) {
    if (unvalidated >= std::min(kQuicUnvalidatedMax, half_open_max_) || open >= half_open_max_) return false;
    return true;
  }
  auto end_first = [&](auto pick) {
    for (auto& c : conns_) {  // oldest first: connections are appended as they come
      if (c->half_open() && pick(*c)) {
        c->drop(now);
        --open;
        return true;
      }
    }
    return false;
  };
  for (; same >= kQuicHalfOpenPerAddress; --same)
    end_first([&](const QuicConnection& c) { return c.validated() && same_share(c.remote(), from); });
  while (open >= half_open_max_ && open > 0) {
    if (!end_first([](const QuicConnection& c) { return !c.validated(); }) &&
        !end_first([](const QuicConnection&) { return true; }))
      break;
  }
  return true;
}

void QuicEndpoint::send_retry(const ngtcp2_pkt_hd& hd, const platform::RawSockAddr& from, QuicTime now) {
  const auto pkt = retry_.answer(hd, from, now);
  if (pkt.empty()) return;
  ++retries_;
  send_packet(pkt, from);
}

// A connection registered a leg: the key keeps at most kQuicConnsPerKey
// registered connections, the newest ones; older ones are closed.
void QuicEndpoint::leg_registered(QuicConnection* conn) {
  std::size_t kept = 1;
  const QuicTime now = quic_now();
  for (auto it = conns_.rbegin(); it != conns_.rend(); ++it) {  // newest first
    QuicConnection& c = **it;
    if (&c == conn || !c.registered() || c.key() != conn->key()) continue;
    if (kept < kQuicConnsPerKey) {
      ++kept;
      continue;
    }
    log::debug(kQuicTarget, fmt::format("同一对端 {} 的连接已有 {} 条,关闭较早的一条",
                                        platform::to_string(*conn->key()), kQuicConnsPerKey));
    c.retire(now);
  }
}

// Drops the oldest half-open connections until at most `keep` are left,
// and every one older than the half-open timeout.
void QuicEndpoint::drop_half_open(QuicTime now, std::size_t keep) {
  const auto limit = static_cast<QuicTime>(std::chrono::nanoseconds(half_open_timeout_).count());
  std::size_t open = 0;
  for (const auto& c : conns_) open += c->half_open() ? 1 : 0;
  for (auto& c : conns_) {  // oldest first: connections are appended as they come
    if (!c->half_open()) continue;
    if (open > keep || now - c->created() >= limit) {
      c->drop(now);
      --open;
    }
  }
}

QuicEndpointStats QuicEndpoint::stats() const {
  std::lock_guard g(stats_lock_);
  return stats_;
}

void QuicEndpoint::set_half_open_limits(std::size_t max, std::chrono::milliseconds timeout) {
  post([this, max, timeout] {
    half_open_max_ = max;
    half_open_timeout_ = timeout;
  });
}

void QuicEndpoint::publish_stats() {
  QuicEndpointStats s;
  s.connections = conns_.size();
  for (const auto& c : conns_) {
    s.half_open += c->half_open() ? 1 : 0;
    s.recv_streams += c->recv_streams();
    s.held_bytes += c->held_bytes();
    s.held_dropped += c->held_dropped();
  }
  s.turns = turns_;
  s.writes = writes_;
  s.retries = retries_;
  s.bad_tokens = bad_tokens_;
  std::lock_guard g(stats_lock_);
  stats_ = s;
}

bool QuicEndpoint::service(QuicTime now) {
  drop_half_open(now, half_open_max_);
  bool more = false;
  for (auto& c : conns_) {
    if (c->expiry() <= now) c->on_timer(now);
    if (!c->wants_write()) continue;  // idle: nothing read, no timer, no work from the engine
    ++writes_;
    more |= c->write(now);
  }
  return more;
}

void QuicEndpoint::reap() {
  std::erase_if(conns_, [](const std::unique_ptr<QuicConnection>& c) { return c->ended(); });
}

std::chrono::milliseconds QuicEndpoint::next_timeout(QuicTime now) const {
  QuicTime next = UINT64_MAX;
  const auto limit = static_cast<QuicTime>(std::chrono::nanoseconds(half_open_timeout_).count());
  for (const auto& c : conns_) {
    next = std::min(next, c->expiry());
    if (c->half_open()) next = std::min(next, c->created() + limit);
  }
  if (next == UINT64_MAX) return std::chrono::milliseconds(-1);
  if (next <= now) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds((next - now + 999'999) / 1'000'000);
}

void QuicEndpoint::cid_add(std::span<const std::uint8_t> cid, QuicConnection* conn) { by_cid_[cid_key(cid)] = conn; }

void QuicEndpoint::cid_remove(std::span<const std::uint8_t> cid) {
  auto it = by_cid_.find(cid_key(cid));
  if (it != by_cid_.end()) by_cid_.erase(it);
}

void QuicEndpoint::send_packet(std::span<const std::uint8_t> pkt, const platform::RawSockAddr& to) {
  socket_->send_to(pkt, to);  // a refused send is a lost packet; QUIC recovers or times out
}

}  // namespace qf::mesh0
