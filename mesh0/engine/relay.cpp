// Relay route and relay choice.
#include "mesh0/engine/relay.hpp"

#include "mesh0/engine/engine_internal.hpp"

#include "mesh0/base/text.hpp"
#include "mesh0/log.hpp"
#include "mesh0/engine/pmtu.hpp"

#include <algorithm>

namespace qf::mesh0 {
namespace {

// Null for a node absent from the table; callers must handle that.
const PeerState* peer_of(const RelayView& v, std::int64_t node) {
  auto it = v.peers->find(node);
  return it == v.peers->end() ? nullptr : &it->second;
}

// Either more than 9 handshake send failures or the dead threshold of direct failures diverts
// traffic to a relay.
bool direct_failing(const PeerState& p) {
  return p.handshake.send_failures > 9 || p.relay.direct_failures >= kDirectDeadFailures;
}

// A client does not relay for others (its relay packets are refused, and
// it refuses ours): it is never chosen.
bool is_client(const RelayView& v, std::int64_t node) {
  const PeerState* p = peer_of(v, node);
  return p && p->client;
}

// The hint and the last relay are reused only if the node is neither the target nor self, is not a
// client, and has a current session.
bool usable_relay(const RelayView& v, std::int64_t relay, std::int64_t node) {
  return relay != node && relay != v.self && !is_client(v, relay) && relay_view_has_session(v, relay);
}

// Stricter than usable_relay: it also drops peers that go through a relay themselves, are forced,
// or look failing (5 handshake failures, below direct_failing's 10).
bool candidate(const PeerState* c) {
  return c && !c->client && !c->relay.via && !c->relay.force && c->relay.direct_failures < kDirectDeadFailures &&
         c->handshake.send_failures < 5;
}

// By rtt ascending (unmeasured last), direct receive count descending, id.
bool ranks_before(const RelayView& v, std::int64_t a, std::int64_t b) {
  const PeerState* pa = peer_of(v, a);
  const PeerState* pb = peer_of(v, b);
  auto rtt = [](const PeerState* p) { return p && p->pmtu.rtt_ms ? std::optional(*p->pmtu.rtt_ms) : std::nullopt; };
  auto ra = rtt(pa), rb = rtt(pb);
  // A measured rtt ranks before an unmeasured one.
  if (ra.has_value() != rb.has_value()) return ra.has_value();
  if (ra && *ra != *rb) return *ra < *rb;
  // Absent peers count 0 received packets.
  std::uint64_t da = pa ? pa->counters.rx_direct_packets : 0, db = pb ? pb->counters.rx_direct_packets : 0;
  if (da != db) return da > db;
  return a < b;
}

std::optional<std::int64_t> pick_candidate(const RelayView& v, const PeerState& p, std::int64_t node) {
  std::vector<std::int64_t> list;
  for (std::int64_t c : v.session_nodes)
    if (c != node && c != v.self && candidate(peer_of(v, c))) list.push_back(c);
  if (list.empty()) return std::nullopt;
  std::sort(list.begin(), list.end(), [&](std::int64_t a, std::int64_t b) { return ranks_before(v, a, b); });
  auto less_one = [](std::uint32_t x) { return x ? x - 1 : 0; };
  // Failures rotate the pick: direct failures 1-8 give 0 and 9-16 give 1, handshake failures 1-10
  // give 0 and 11-20 give 1. The larger index wins, wrapped by the modulo.
  std::size_t k = std::max(less_one(p.relay.direct_failures) / 8, less_one(p.handshake.send_failures) / 10);
  return list[k % list.size()];
}

}  // namespace

bool relay_view_has_session(const RelayView& v, std::int64_t node) {
  return std::find(v.session_nodes.begin(), v.session_nodes.end(), node) != v.session_nodes.end();
}

std::optional<std::int64_t> relay_pick(const RelayView& v, std::int64_t node) {
  const PeerState* p = peer_of(v, node);
  if (!p) return std::nullopt;
  // A configured relay applies whatever the direct path's state, unless it is a client; if it
  // names the peer or self, it is logged and the code falls through.
  if (p->relay.via && !is_client(v, *p->relay.via)) {
    if (*p->relay.via != node && *p->relay.via != v.self) return p->relay.via;
    log::warn(kEngineTarget, "配置里的中转指向了对端自己(或本机),忽略该中转、按直连处理",
              {{"node_id", node}, {"via", *p->relay.via}});
  }
  // Hint, last relay and candidates are consulted only while the direct path fails.
  if (!direct_failing(*p)) return std::nullopt;
  if (p->relay.hint && usable_relay(v, *p->relay.hint, node)) return p->relay.hint;
  if (v.last_relay) {
    auto it = v.last_relay->find(node);
    if (it != v.last_relay->end() && usable_relay(v, it->second, node)) return it->second;
  }
  return pick_candidate(v, *p, node);
}

std::optional<std::int64_t> relay_route(const RelayView& v, std::int64_t node) {
  // A missing has_endpoint callback counts as no endpoint.
  bool no_endpoint = !v.has_endpoint || !v.has_endpoint(node);
  const PeerState* p = peer_of(v, node);
  if (p && (p->relay.direct_failures >= kDirectDeadFailures || no_endpoint || p->relay.force))
    return relay_pick(v, node);
  if (!p && no_endpoint) return relay_pick(v, node);
  return std::nullopt;
}

LegMode relay_leg_mode(bool relay_arq, std::span<const std::uint8_t> q, const PeerState* r,
                       std::optional<std::uint32_t> overhead) {
  if (!relay_arq || !relay_carries_data(q) || !r || !r->arq.capable) return LegMode::Plain;
  auto mtu = pmtu_trusted(*r);
  // A 1400-byte packet with 60 overhead + 8 is 1468, which above a trusted 1450 gives BypassMtu;
  // with no trusted MTU or no overhead it stays Arq.
  if (mtu && overhead && q.size() + *overhead + kArqFrameOverhead > *mtu) return LegMode::BypassMtu;
  return LegMode::Arq;
}

bool direct_failure_count(PeerState& p) {
  // Saturates instead of wrapping back to 0.
  if (p.relay.direct_failures != UINT32_MAX) ++p.relay.direct_failures;
  // The equality makes this true once, on the failure that reaches the threshold.
  return p.relay.direct_failures == kDirectDeadFailures && p.relay.via.has_value();
}

// As the engine reads the setting at start (ASCII white space around it).
bool obfs_is_quic(std::string_view obfs) { return trim_ascii(obfs) == "quic"; }

}  // namespace qf::mesh0
