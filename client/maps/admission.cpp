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
  // Every socket in every pool is counted, whether listening or not. The kMaxPooled cap is checked
  // against this total.
  std::size_t n = 0;
  for (const auto& [key, pool] : pools) n += pool.sockets.size();
  return n;
}

void StackThread::purge_negative_cache(Instant now) {
  // Negative cache entries expire after kNegativeTtl, and per-source probe windows after
  // kProbeWindow.
  adm_.negative_cache.purge(now, StackLimits::kNegativeTtl);
  adm_.probe_windows.purge(now, StackLimits::kProbeWindow);
}

void StackThread::intake(Instant now, const std::vector<MapRule>& rules) {
  std::deque<Packet> taken;
  // The whole inbound queue is swapped out inside `with`, so classifying the packets does not
  // happen inside it. When `with` returns false, nothing is taken.
  if (!shared_->inbound.with([&](std::deque<Packet>& q) { taken.swap(q); })) return;
  IntakeBatch b;
  for (auto& p : taken) {
    auto c = classify_syn(p, iface_);
    if (c.kind == SynClass::kOther) {
      b.passed.push_back(std::move(p));
    } else if (c.kind == SynClass::kCorrupt) {
      // Held, it would be probed and given a listener that nothing takes.
      shared_->stats->syn_corrupt.fetch_add(1);
    } else {
      admit_syn(c.syn, std::move(p), now, b);
    }
  }
  // The passed packets are queued in one step. Listener top-ups and new probes follow, once per
  // key, from the lists gathered in the batch.
  shared_->admitted.with([&](std::deque<Packet>& q) {
    for (auto& p : b.passed) q.push_back(std::move(p));
  });
  for (const auto& [key, sources] : b.pool_syns) top_up(key, sources, now);
  for (const auto& key : b.to_probe) start_probe(key, now, rules);
}

void StackThread::admit_syn(const SynInfo& syn, Packet p, Instant now, IntakeBatch& b) {
  const MapKey& key = syn.key;
  // A pooled key goes to the interface. A negatively cached key is passed without any listener,
  // which the log names as answered with RST. Any other key is held for a probe.
  if (auto pool = adm_.pools.find(key); pool != adm_.pools.end()) {
    admit_to_pool(syn, std::move(p), pool->second, now, b);
  } else if (adm_.negative_cache.contains(key)) {
    log::debug(kStackLog, fmt::format("映射 {}:{} 命中负缓存 → 回 RST", mesh0::ipv4_text(key.addr), key.port));
    b.passed.push_back(std::move(p));
  } else {
    admit_to_probe(syn, std::move(p), now, b);
  }
}

// A SYN for a pooled key goes to the interface; it counts for a new
// listener unless it repeats a connection the interface already has.
void StackThread::admit_to_pool(const SynInfo& syn, Packet p, ListenerPool& pool, Instant now, IntakeBatch& b) {
  // A connection is its key, source address and source port. A repeated SYN for one the interface
  // already has, or one seen earlier in this batch, is passed without being counted again.
  const ConnId id{syn.key, syn.src, syn.sport};
  auto& known = live(b);
  if (!known.contains(id)) {
    auto& mine = opening(b)[syn.src];
    // A source that already has kOpeningPerSource connections opening loses this SYN entirely: it
    // is not passed, only counted as limited.
    if (mine >= StackLimits::kOpeningPerSource) return limited();
    ++mine;
    known.insert(id);
    // Each new connection adds its source once, and top_up makes at most one listener per entry.
    b.pool_syns[syn.key].push_back(syn.src);
  }
  pool.last_use = now;
  b.passed.push_back(std::move(p));
}

// A SYN for a key without a pool is held; the key's first one schedules
// its probe.
void StackThread::admit_to_probe(const SynInfo& syn, Packet p, Instant now, IntakeBatch& b) {
  // A repeat of a held SYN replaces the packet before any limit is checked, so it never uses
  // budget or space.
  if (replace_held(syn, p)) return;
  auto& mine = opening(b)[syn.src];
  if (mine >= StackLimits::kOpeningPerSource || !hold_room(syn.key)) return limited();
  const bool probing = adm_.held_syns.contains(syn.key);  // its probe runs or starts in this intake
  // Only the first held SYN for a key spends the source's probe budget. Later ones wait on the
  // probe already scheduled.
  if (!probing && !take_probe_budget(syn.src, now)) return limited();
  adm_.held_syns[syn.key].push_back(HeldSyn{std::move(p), syn.src, syn.sport});
  ++adm_.held_total;
  ++mine;
  if (!probing) b.to_probe.push_back(syn.key);
}

void StackThread::limited() { shared_->stats->syn_limited.fetch_add(1); }

// A SYN again for a connection already held: the newest copy stands in for
// it (same place, no second listener).
bool StackThread::replace_held(const SynInfo& syn, Packet& p) {
  auto it = adm_.held_syns.find(syn.key);
  if (it == adm_.held_syns.end()) return false;
  for (auto& h : it->second) {
    if (h.src == syn.src && h.sport == syn.sport) {
      h.packet = std::move(p);
      return true;
    }
  }
  return false;
}

bool StackThread::hold_room(const MapKey& key) const {
  auto it = adm_.held_syns.find(key);
  std::size_t here = it == adm_.held_syns.end() ? 0 : it->second.size();
  return here < StackLimits::kMaxHeldPerKey && adm_.held_total < StackLimits::kMaxHeldTotal;
}

bool StackThread::take_probe_budget(std::uint32_t src, Instant now) {
  auto* used = adm_.probe_windows.find(src);
  // Windows are fixed per source. The first probe opens a window at count 1, and once kProbeWindow
  // has passed since then, the next probe opens a new window. If kProbesPerSource were 3, a fourth
  // probe inside one window would be refused.
  if (!used || now - *adm_.probe_windows.put_at(src) >= StackLimits::kProbeWindow) {
    adm_.probe_windows.put(src, now, 1);
    return true;
  }
  if (*used >= StackLimits::kProbesPerSource) return false;
  ++*used;
  return true;
}

// Connections still opening, per source: held SYNs, listeners made for its
// SYNs that still listen, and sockets in SYN-RECEIVED (relays whose
// handshake has not completed).
std::map<std::uint32_t, std::size_t>& StackThread::opening(IntakeBatch& b) const {
  // The count is built once per batch and cached in IntakeBatch. The increments in admit_to_pool
  // and admit_to_probe keep it current, so later SYNs in a batch see the earlier ones.
  if (b.opening) return *b.opening;
  auto& n = b.opening.emplace();
  for (const auto& [key, list] : adm_.held_syns)
    for (const auto& h : list) ++n[h.src];
  for (const auto& [key, pool] : adm_.pools) {
    for (const auto& ps : pool.sockets) {
      const auto* s = sockets_.get(ps.handle);
      if (s && s->state() == tcpip::TcpState::kListen) ++n[ps.source];
    }
  }
  sockets_.for_each([&](const tcpip::TcpSocket& s) {
    // Sockets in SYN-RECEIVED count toward their remote address, whether or not they came from a
    // pool.
    if (s.state() == tcpip::TcpState::kSynReceived) ++n[s.remote().addr];
  });
  return n;
}

// The connections the interface has (a SYN for one goes to its socket).
std::set<ConnId>& StackThread::live(IntakeBatch& b) const {
  // Cached once per batch like opening(). Listening and closed sockets are skipped because they
  // have no peer.
  if (b.live) return *b.live;
  auto& known = b.live.emplace();
  sockets_.for_each([&](const tcpip::TcpSocket& s) {
    if (s.state() == tcpip::TcpState::kListen || s.state() == tcpip::TcpState::kClosed) return;
    known.insert(ConnId{MapKey{s.local().addr, s.local().port}, s.remote().addr, s.remote().port});
  });
  return known;
}

void StackThread::release_syns(const MapKey& key) {
  auto it = adm_.held_syns.find(key);
  if (it == adm_.held_syns.end()) return;
  // The list is moved out and erased before the packets are queued. Pushing in reverse to the
  // front keeps arrival order: held A, B, C end up as A, B, C at the head.
  std::vector<HeldSyn> held = std::move(it->second);
  adm_.held_syns.erase(it);
  adm_.held_total -= held.size();
  // To the head, in arrival order: the next interface poll takes them first.
  shared_->admitted.with([&](std::deque<Packet>& q) {
    for (auto h = held.rbegin(); h != held.rend(); ++h) q.push_front(std::move(h->packet));
  });
}

std::optional<tcpip::SocketHandle> StackThread::listener_new(const MapKey& key) {
  // Each listener gets its own send and receive buffers of kSocketBuffer bytes. nullopt when
  // listen fails.
  tcpip::TcpSocket s{std::vector<std::uint8_t>(StackLimits::kSocketBuffer),
                     std::vector<std::uint8_t>(StackLimits::kSocketBuffer)};
  if (!s.listen({key.addr, key.port})) return std::nullopt;
  return sockets_.add(std::move(s));
}

// Listeners for this intake's new connections to a pool, one for each
// beyond those idle; each counts as the source whose SYN it was made for.
void StackThread::top_up(const MapKey& key, const std::vector<std::uint32_t>& sources, Instant now) {
  auto& pool = adm_.pools[key];
  const std::size_t n = sources.size();
  // Listeners are made only for the shortfall over listeners still idle, within the room left
  // under kMaxPooled. With sources {A, B, C} and one idle listener, two are made, counted as B and
  // C through sources[idle].
  std::size_t idle = 0;
  for (const auto& ps : pool.sockets) {
    const auto* s = sockets_.get(ps.handle);
    if (s && s->state() == tcpip::TcpState::kListen) ++idle;
  }
  const std::size_t idle_before = idle;
  std::size_t pooled = adm_.pooled();
  std::size_t room = pooled < StackLimits::kMaxPooled ? StackLimits::kMaxPooled - pooled : 0;
  std::size_t created = 0;
  while (idle < n && room > 0) {
    auto h = listener_new(key);
    if (!h) break;
    pool.sockets.push_back(PooledSocket{*h, now, sources[idle]});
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
  // Running probes count as pooled because each success makes at least one listener. At the cap,
  // the held SYNs are released without a listener and counted as failed, but the key is not
  // cached.
  if (adm_.probes.size() + adm_.pooled() > StackLimits::kMaxPooled - 1) {
    release_syns(key);
    shared_->stats->failed.fetch_add(1);
    return;
  }
  // A key with no LAN translation has its SYNs released without a probe, with no count and no
  // cache entry.
  auto lan = map_translate(rules, key.addr);
  if (!lan) {
    release_syns(key);
    return;
  }
  auto sock = platform::TcpStream::connect_v4(*lan, key.port);
  if (!sock) {
    log::debug(kStackLog, fmt::format("映射 {} → {}:上游连接发起失败:{}", mesh0::ipv4_text(key.addr),
                                      addr_port(*lan, key.port), sock.error().text()));
    // A connect that fails at once puts the key in the negative cache, as a failed probe would.
    adm_.negative_cache.put(key, now);
    release_syns(key);
    return;
  }
  auto token = register_lan(*sock);
  if (!token) {
    adm_.negative_cache.put(key, now);
    release_syns(key);
    sock->close();
    return;
  }
  adm_.probes.emplace(key, UpstreamProbe{LanLeg{std::move(*sock), *token}, now});
}

void StackThread::check_probes(Instant now) {
  std::vector<MapKey> keys;
  // Keys are copied first because each finished probe is erased from adm_.probes during the loop.
  for (const auto& [key, probe] : adm_.probes) keys.push_back(key);
  for (const auto& key : keys) {
    auto it = adm_.probes.find(key);
    auto& sock = it->second.leg.sock;
    bool ok = false;
    // The peer is asked only when pending_error() is true. A known peer means success. An error
    // kind other than Other within kProbeLimit keeps the probe waiting. Every other outcome ends
    // the probe as failed.
    if (sock.pending_error()) {
      auto peer = sock.peer();
      if (peer) {
        ok = true;
      } else if (peer.error().kind != platform::TcpError::Kind::Other &&
                 now - it->second.started <= StackLimits::kProbeLimit) {
        continue;  // still connecting
      }
    }
    // The probe is moved out and erased before the handler runs, so the handlers never see it in
    // adm_.probes.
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
  adm_.negative_cache.put(key, now);
  shared_->stats->failed.fetch_add(1);
  release_syns(key);
  (void)poller_->remove(probe.leg.sock.handle());
  probe.leg.sock.close();
}

void StackThread::probe_succeeded(const MapKey& key, UpstreamProbe probe, Instant now) {
  auto held = adm_.held_syns.find(key);
  const std::size_t held_n = held == adm_.held_syns.end() ? 0 : held->second.size();
  // At least one listener is made even with no held SYNs. Listener i counts as the source of held
  // SYN i, and any beyond held_n count as source 0.
  std::size_t wanted = std::max<std::size_t>(held_n, 1);
  std::size_t pooled = adm_.pooled();
  std::size_t room = pooled < StackLimits::kMaxPooled ? StackLimits::kMaxPooled - pooled : 0;
  auto& pool = adm_.pools[key];
  pool.last_use = now;
  for (std::size_t made = 0; made < wanted && room > 0; ++made, --room) {
    auto h = listener_new(key);
    if (!h) break;
    pool.sockets.push_back(PooledSocket{*h, now, made < held_n ? held->second[made].src : 0});
  }
  log::debug(kStackLog, fmt::format("映射 {}:{} 探通,扣留 {} 个 SYN,池内共 {} 个监听", mesh0::ipv4_text(key.addr),
                                    key.port, wanted, pool.sockets.size()));
  // With at least one listener, the connected probe socket is kept as a spare upstream for the
  // key. When none could be made, the pool is dropped, the key negatively cached and the probe
  // socket closed. Held SYNs are released in both cases.
  if (!pool.sockets.empty()) {
    adm_.spare_upstreams[key].push_back(std::move(probe.leg));
    release_syns(key);
    return;
  }
  adm_.pools.erase(key);
  adm_.negative_cache.put(key, now);
  release_syns(key);
  close_lan(probe.leg);
}

void StackThread::expire_pools(Instant now) {
  for (auto it = adm_.pools.begin(); it != adm_.pools.end();) {
    auto& pool = it->second;
    // A pool idle longer than kPoolIdle loses its listening sockets and any handles no longer
    // found. Connections in other states keep the pool, and refresh its last_use, for another idle
    // period. Only an emptied pool closes its spare upstreams and is erased.
    if (now - pool.last_use <= StackLimits::kPoolIdle) {
      ++it;
      continue;
    }
    std::vector<PooledSocket> kept;
    for (const auto& entry : pool.sockets) {
      const auto* s = sockets_.get(entry.handle);
      if (s && s->state() != tcpip::TcpState::kListen) {
        kept.push_back(entry);
      } else {
        sockets_.remove(entry.handle);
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
