// Admission of SYNs: held while a LAN probe runs, released to listeners made
// for them when it connects, reset (negative cache) when it fails.

#include "client/maps/stack_thread.hpp"

#include "mesh0/base/ipv4_text.hpp"
#include "mesh0/log.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qf::client {

namespace {

std::string addr_port(std::uint32_t addr, std::uint16_t port) {
  return fmt::format("{}:{}", mesh0::ipv4_text(addr), port);
}
}  // namespace

std::size_t Admission::pooled() const {
  std::size_t n = 0;
  for (const auto& [key, pool] : pools) n += pool.sockets.size();
  return n;
}

void StackThread::purge_negative_cache(Instant now) {
  std::erase_if(adm_.negative_cache, [&](const auto& e) { return now - e.second >= StackLimits::kNegativeTtl; });
}

void StackThread::intake(Instant now, const std::vector<MapRule>& rules) {
  std::deque<Packet> taken;
  if (!shared_->inbound.with([&](std::deque<Packet>& q) { taken.swap(q); })) return;
  std::deque<Packet> passed;
  std::map<MapKey, std::size_t> pool_syns;
  std::vector<MapKey> to_probe;
  for (auto& p : taken) {
    auto key = syn_key(p);
    if (!key) {
      passed.push_back(std::move(p));
    } else if (auto pool = adm_.pools.find(*key); pool != adm_.pools.end()) {
      pool->second.last_use = now;
      ++pool_syns[*key];
      passed.push_back(std::move(p));
    } else if (adm_.negative_cache.contains(*key)) {
      log::debug(kStackLog, fmt::format("映射 {}:{} 命中负缓存 → 回 RST", mesh0::ipv4_text(key->addr), key->port));
      passed.push_back(std::move(p));
    } else {
      bool probing = adm_.probes.contains(*key);
      hold_syn(*key, std::move(p));
      if (!probing && std::find(to_probe.begin(), to_probe.end(), *key) == to_probe.end()) to_probe.push_back(*key);
    }
  }
  shared_->admitted.with([&](std::deque<Packet>& q) {
    for (auto& p : passed) q.push_back(std::move(p));
  });
  for (const auto& [key, n] : pool_syns) top_up(key, n, now);
  for (const auto& key : to_probe) start_probe(key, now, rules);
}

void StackThread::hold_syn(const MapKey& key, Packet p) {
  auto& list = adm_.held_syns[key];
  if (list.size() >= StackLimits::kMaxHeldPerKey || adm_.held_total >= StackLimits::kMaxHeldTotal) return;
  list.push_back(std::move(p));
  ++adm_.held_total;
}

void StackThread::release_syns(const MapKey& key) {
  auto it = adm_.held_syns.find(key);
  if (it == adm_.held_syns.end()) return;
  std::vector<Packet> held = std::move(it->second);
  adm_.held_syns.erase(it);
  adm_.held_total -= held.size();
  // To the head, in arrival order: the next interface poll takes them first.
  shared_->admitted.with([&](std::deque<Packet>& q) {
    q.insert(q.begin(), std::make_move_iterator(held.begin()), std::make_move_iterator(held.end()));
  });
}

std::optional<tcpip::SocketHandle> StackThread::listener_new(const MapKey& key) {
  tcpip::TcpSocket s{std::vector<std::uint8_t>(StackLimits::kSocketBuffer),
                     std::vector<std::uint8_t>(StackLimits::kSocketBuffer)};
  if (!s.listen({key.addr, key.port})) return std::nullopt;
  return sockets_.add(std::move(s));
}

void StackThread::top_up(const MapKey& key, std::size_t n, Instant now) {
  auto& pool = adm_.pools[key];
  std::size_t idle = 0;
  for (const auto& [h, made] : pool.sockets) {
    const auto* s = sockets_.get(h);
    if (s && s->state() == tcpip::TcpState::kListen) ++idle;
  }
  const std::size_t idle_before = idle;
  std::size_t pooled = adm_.pooled();
  std::size_t room = pooled < StackLimits::kMaxPooled ? StackLimits::kMaxPooled - pooled : 0;
  std::size_t created = 0;
  while (idle < n && room > 0) {
    auto h = listener_new(key);
    if (!h) break;
    pool.sockets.emplace_back(*h, now);
    ++idle, --room, ++created;
  }
  log::debug(kStackLog,
             fmt::format("映射 {}:{} 本批放行 {} 个 SYN,池内 {} 个(空闲 {}),补建 {}", mesh0::ipv4_text(key.addr),
                         key.port, n, pool.sockets.size(), idle_before, created));
}

std::expected<std::uint64_t, std::string> StackThread::register_lan(platform::TcpStream& sock) {
  std::uint64_t token = token_counter_++;
  if (auto r = poller_->add(sock.handle(), token); !r) return std::unexpected(r.error());
  return token;
}

void StackThread::close_lan(LanLeg& leg) {
  if (!leg.sock.is_open()) return;
  (void)poller_->remove(leg.sock.handle());
  (void)leg.sock.shutdown_both();
  leg.sock.close();
}

void StackThread::start_probe(const MapKey& key, Instant now, const std::vector<MapRule>& rules) {
  if (adm_.probes.size() + adm_.pooled() > StackLimits::kMaxPooled - 1) {
    release_syns(key);
    shared_->stats->failed.fetch_add(1);
    return;
  }
  auto lan = map_translate(rules, key.addr);
  if (!lan) {
    release_syns(key);
    return;
  }
  auto sock = platform::TcpStream::connect_v4(*lan, key.port);
  if (!sock) {
    log::debug(kStackLog, fmt::format("映射 {} → {}:上游连接发起失败:{}", mesh0::ipv4_text(key.addr),
                                      addr_port(*lan, key.port), sock.error().text()));
    adm_.negative_cache[key] = now;
    release_syns(key);
    return;
  }
  auto token = register_lan(*sock);
  if (!token) {
    adm_.negative_cache[key] = now;
    release_syns(key);
    sock->close();
    return;
  }
  adm_.probes.emplace(key, UpstreamProbe{LanLeg{std::move(*sock), *token}, now});
}

void StackThread::check_probes(Instant now) {
  std::vector<MapKey> keys;
  for (const auto& [key, probe] : adm_.probes) keys.push_back(key);
  for (const auto& key : keys) {
    auto it = adm_.probes.find(key);
    auto& sock = it->second.leg.sock;
    bool ok = false;
    if (sock.pending_error()) {
      auto peer = sock.peer();
      if (peer) {
        ok = true;
      } else if (peer.error().kind != platform::TcpError::Kind::Other &&
                 now - it->second.started <= StackLimits::kProbeLimit) {
        continue;  // still connecting
      }
    }
    UpstreamProbe probe = std::move(it->second);
    adm_.probes.erase(it);
    if (ok) {
      probe_succeeded(key, std::move(probe), now);
    } else {
      probe_failed(key, probe, now);
    }
  }
}

void StackThread::probe_failed(const MapKey& key, UpstreamProbe& probe, Instant now) {
  log::debug(kStackLog, fmt::format("映射 {}:{} 上游探测失败 → 负缓存 {}s", mesh0::ipv4_text(key.addr), key.port,
                                    StackLimits::kNegativeTtl.count()));
  adm_.negative_cache[key] = now;
  shared_->stats->failed.fetch_add(1);
  release_syns(key);
  (void)poller_->remove(probe.leg.sock.handle());
  probe.leg.sock.close();
}

void StackThread::probe_succeeded(const MapKey& key, UpstreamProbe probe, Instant now) {
  auto held = adm_.held_syns.find(key);
  std::size_t wanted = std::max<std::size_t>(held == adm_.held_syns.end() ? 0 : held->second.size(), 1);
  std::size_t pooled = adm_.pooled();
  std::size_t room = pooled < StackLimits::kMaxPooled ? StackLimits::kMaxPooled - pooled : 0;
  auto& pool = adm_.pools[key];
  pool.last_use = now;
  for (std::size_t made = 0; made < wanted && room > 0; ++made, --room) {
    auto h = listener_new(key);
    if (!h) break;
    pool.sockets.emplace_back(*h, now);
  }
  log::debug(kStackLog, fmt::format("映射 {}:{} 探通,扣留 {} 个 SYN,池内共 {} 个监听", mesh0::ipv4_text(key.addr),
                                    key.port, wanted, pool.sockets.size()));
  if (!pool.sockets.empty()) {
    adm_.spare_upstreams[key].push_back(std::move(probe.leg));
    release_syns(key);
    return;
  }
  adm_.pools.erase(key);
  adm_.negative_cache[key] = now;
  release_syns(key);
  close_lan(probe.leg);
}

void StackThread::expire_pools(Instant now) {
  for (auto it = adm_.pools.begin(); it != adm_.pools.end();) {
    auto& pool = it->second;
    if (now - pool.last_use <= StackLimits::kPoolIdle) {
      ++it;
      continue;
    }
    std::vector<std::pair<tcpip::SocketHandle, Instant>> kept;
    for (const auto& entry : pool.sockets) {
      const auto* s = sockets_.get(entry.first);
      if (s && s->state() != tcpip::TcpState::kListen) {
        kept.push_back(entry);
      } else {
        sockets_.remove(entry.first);
      }
    }
    if (!kept.empty()) {
      pool.sockets = std::move(kept);
      pool.last_use = now;
      ++it;
      continue;
    }
    if (auto spare = adm_.spare_upstreams.find(it->first); spare != adm_.spare_upstreams.end()) {
      for (auto& leg : spare->second) close_lan(leg);
      adm_.spare_upstreams.erase(spare);
    }
    it = adm_.pools.erase(it);
  }
}

}  // namespace qf::client
