// Relays: each accepted user-space connection paired with a TCP connection to
// its LAN host, bytes moved both ways through bounded FIFOs, half-closes
// passed across, idle and withdrawn connections reclaimed.

#include "client/maps/stack_thread.hpp"

#include "mesh0/base/ipv4_text.hpp"
#include "mesh0/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace qf::client {

namespace {
using tcpip::TcpState;
using Kind = platform::TcpError::Kind;

std::string addr_port(std::uint32_t addr, std::uint16_t port) {
  return fmt::format("{}:{}", mesh0::ipv4_text(addr), port);
}

bool in(TcpState s, std::initializer_list<TcpState> states) {
  return std::find(states.begin(), states.end(), s) != states.end();
}
}  // namespace

void StackThread::reject(tcpip::SocketHandle h) {
  if (auto* s = sockets_.get(h)) s->abort();
  pending_removal_.push_back(h);
}

// A spare LAN connection from a probe, if one is still good: its peer has
// neither closed nor reset since, and it leads to `target`.
std::optional<LanLeg> StackThread::take_spare(const MapKey& key, std::uint32_t target) {
  auto it = adm_.spare_upstreams.find(key);
  if (it == adm_.spare_upstreams.end()) return std::nullopt;
  std::optional<LanLeg> found;
  auto& legs = it->second;
  while (!found && !legs.empty()) {
    LanLeg leg = std::move(legs.front());
    legs.pop_front();
    std::array<std::uint8_t, 1> b{};
    auto peeked = leg.sock.peek(b);
    bool alive = peeked ? *peeked > 0 : peeked.error().kind == Kind::WouldBlock;
    auto peer = leg.sock.peer();
    if (alive && peer && peer->addr == target && peer->port == key.port) {
      found = std::move(leg);
    } else {
      close_lan(leg);
    }
  }
  if (legs.empty()) adm_.spare_upstreams.erase(it);
  return found;
}

void StackThread::accept(Instant now, const std::vector<MapRule>& rules) {
  std::vector<std::pair<tcpip::SocketHandle, MapKey>> ready;
  for (const auto& [key, pool] : adm_.pools) {
    for (const auto& ps : pool.sockets) {
      const auto* s = sockets_.get(ps.handle);
      if (s && !in(s->state(), {TcpState::kClosed, TcpState::kListen, TcpState::kTimeWait}))
        ready.emplace_back(ps.handle, key);
    }
  }
  for (const auto& [h, key] : ready) {
    auto& socks = adm_.pools[key].sockets;
    std::erase_if(socks, [&](const auto& e) { return e.handle == h; });
    accept_one(h, key, now, rules);
  }
}

void StackThread::accept_one(tcpip::SocketHandle h, const MapKey& key, Instant now, const std::vector<MapRule>& rules) {
  const auto* s = sockets_.get(h);
  const std::uint32_t source = s ? s->remote().addr : 0;
  // A source at its share of the relays is refused as a full stack is.
  if (relays_.size() >= StackLimits::kMaxRelays ||
      static_cast<std::size_t>(std::ranges::count(relays_, source, &Relay::source)) >= StackLimits::kRelaysPerSource) {
    reject(h);
    shared_->stats->failed.fetch_add(1);
    return;
  }
  auto lan = map_translate(rules, key.addr);
  if (!lan) {
    reject(h);
    return;
  }
  auto leg = take_spare(key, *lan);
  if (!leg) {
    auto sock = platform::TcpStream::connect_v4(*lan, key.port);
    if (!sock) {
      log::warn(kStackLog, fmt::format("映射连接 {}:{} → {} 连不上:{}", mesh0::ipv4_text(key.addr), key.port,
                                       addr_port(*lan, key.port), sock.error().text()));
      shared_->stats->failed.fetch_add(1);
      reject(h);
      return;
    }
    auto token = register_lan(*sock);
    if (!token) {
      reject(h);
      shared_->stats->failed.fetch_add(1);
      sock->close();
      return;
    }
    leg = LanLeg{std::move(*sock), *token};
  }
  shared_->stats->accepted.fetch_add(1);
  shared_->stats->active.fetch_add(1);
  log::info(kStackLog,
            fmt::format("映射连接:{}:{} → {}", mesh0::ipv4_text(key.addr), key.port, addr_port(*lan, key.port)));
  Relay r;
  r.last_activity = now;
  r.upstream = std::move(*leg);
  r.handle = h;
  r.source = source;
  r.mesh_addr = key.addr;
  r.target_addr = *lan;
  r.port = key.port;
  relays_.push_back(std::move(r));
}

void StackThread::service(Instant now, const std::vector<MapRule>& rules) {
  for (std::size_t i = 0; i < relays_.size(); ++i) {
    if (serve(relays_[i], now, rules) == Served::Finish) finished_.push_back(i);
  }
}

StackThread::Served StackThread::serve(Relay& r, Instant now, const std::vector<MapRule>& rules) {
  auto* s = sockets_.get(r.handle);
  if (!s) return Served::Finish;
  const std::string target = addr_port(r.target_addr, r.port);
  if (!map_translate(rules, r.mesh_addr)) {
    log::info(kStackLog, fmt::format("映射已撤销,拆掉在途连接 {} → {}", mesh0::ipv4_text(r.mesh_addr), target));
    s->abort();
    return Served::Finish;
  }
  // A socket in CLOSED (closed, reset by the peer, retransmissions given up)
  // sends nothing more: what waits for it is dropped once what it received
  // has reached the LAN. One back in LISTEN lost its handshake to a reset.
  if (s->state() == TcpState::kListen) {
    s->abort();
    return Served::Finish;
  }
  if (s->state() == TcpState::kClosed && r.to_lan.empty() && s->recv_queue() == 0) return Served::Finish;
  // TIME-WAIT ends the relay once everything the peer sent has reached the LAN.
  if (s->state() == TcpState::kTimeWait && r.to_mesh.empty() && r.to_lan.empty() && s->recv_queue() == 0)
    return Served::Finish;

  // mesh -> LAN
  if (r.to_lan.size() <= StackLimits::kToLanMax && s->recv_queue() > 0) {
    auto chunk = s->recv_peek();
    r.to_lan.append(chunk);
    s->recv_consume(chunk.size());
    r.last_activity = now;
  }
  if (!r.to_lan.empty()) {
    auto sent = r.upstream.sock.send(r.to_lan.front());
    if (sent && *sent > 0) {
      r.to_lan.consume(*sent);
      shared_->stats->bytes_out.fetch_add(*sent);
      r.last_activity = now;
    } else if (!sent && sent.error().kind == Kind::Other) {
      log::debug(kStackLog, fmt::format("映射 {} 上游写失败:{}", target, sent.error().text()));
      // The peer would otherwise wait for an answer that can never come.
      s->abort();
      return Served::Finish;
    }
  }

  serve_lan_read(r, now);

  // LAN -> mesh
  if (!r.to_mesh.empty() && in(s->state(), {TcpState::kEstablished, TcpState::kCloseWait}) && s->can_send()) {
    r.to_mesh.consume(s->send_slice(r.to_mesh.front()));
  }
  if (r.lan_eof && r.to_mesh.empty() && in(s->state(), {TcpState::kEstablished, TcpState::kCloseWait})) s->close();

  const TcpState st = s->state();
  if (in(st, {TcpState::kClosed, TcpState::kCloseWait, TcpState::kClosing, TcpState::kLastAck, TcpState::kTimeWait}))
    r.mesh_fin = true;
  // The LAN's sending side closes only after every byte the peer sent is out.
  if (r.mesh_fin && r.to_lan.empty() && s->recv_queue() == 0 && !r.lan_shut) {
    (void)r.upstream.sock.shutdown_write();
    r.lan_shut = true;
  }
  if (r.lan_eof && r.mesh_fin && r.to_lan.empty() && r.to_mesh.empty() && s->recv_queue() == 0 &&
      in(st, {TcpState::kClosed, TcpState::kTimeWait}))
    return Served::Finish;
  if (now - r.last_activity > StackLimits::kRelayIdle) {
    log::debug(kStackLog, fmt::format("映射 {} 空闲超时,回收", target));
    s->abort();
    return Served::Finish;
  }
  return Served::Keep;
}

void StackThread::serve_lan_read(Relay& r, Instant now) {
  if (r.lan_eof || r.to_mesh.size() >= StackLimits::kToMeshMax) return;
  std::array<std::uint8_t, StackLimits::kLanRead> buf;
  for (;;) {
    auto n = r.upstream.sock.recv(buf);
    if (n && *n > 0) {
      r.to_mesh.append(std::span(buf).first(*n));
      shared_->stats->bytes_in.fetch_add(*n);
      r.last_activity = now;
      if (r.to_mesh.size() > StackLimits::kToMeshMax) return;
      continue;
    }
    // A connect still in progress waits like a send does; anything else ends
    // the LAN stream.
    if (!n && n.error().kind != Kind::Other) return;
    r.lan_eof = true;
    return;
  }
}

void StackThread::remove_finished() {
  std::sort(finished_.begin(), finished_.end());
  finished_.erase(std::unique(finished_.begin(), finished_.end()), finished_.end());
  for (auto it = finished_.rbegin(); it != finished_.rend(); ++it) {
    Relay r = std::move(relays_[*it]);
    relays_.erase(relays_.begin() + static_cast<std::ptrdiff_t>(*it));
    (void)poller_->remove(r.upstream.sock.handle());
    (void)r.upstream.sock.shutdown_both();
    pending_removal_.push_back(r.handle);
    shared_->stats->active.fetch_sub(1);
    r.upstream.sock.close();
  }
  finished_.clear();
}

}  // namespace qf::client
