/*
 * Builds the node's status as a JSON document and writes it as mesh0.json into a status folder.
 * status_snapshot collects engine-wide fields and totals summed across sessions and peers, plus a
 * per-peer array built with status_peer_entry and sorted by node id. status_serialise turns the
 * document into text, and status_file_write replaces the file through a temporary name after
 * status_folder_ready has opened the folder. A folder reached through a link is refused for good,
 * and every later write is skipped.
 */
#include "mesh0/engine/engine_status.hpp"

#include "mesh0/engine/engine_internal.hpp"
#include "mesh0/log.hpp"
#include "platform/file_replace.hpp"

#include <chrono>
#include <cmath>
#include <fmt/format.h>

namespace qf::mesh0 {
namespace {

using nlohmann::json;

// An empty optional becomes JSON null.
json opt(const auto& v) { return v ? json(*v) : json(nullptr); }

std::uint64_t wall_secs() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() > 0 ? static_cast<std::uint64_t>(s.count()) : 0;
}

std::optional<std::uint32_t> trusted_path_mtu(const PeerState& p) {
  // A path MTU is reported only when it is set, the current cycle was acknowledged and at least
  // one ack arrived; otherwise it is null.
  if (p.pmtu.path_mtu && p.pmtu.cycle_acked && p.pmtu.acks_total) return p.pmtu.path_mtu;
  return std::nullopt;
}

void path_fields(json& j, const StatusPeerRecord& r) {
  const auto& p = *r.peer;
  std::string path, via;
  // "relay" needs a picked relay and an unusable direct path: no endpoint, forced relaying, or
  // kDirectDeadFailures failures. For example, an endpoint with 1 failure and a relay picked shows
  // "direct". Neither condition leaves the path empty.
  if (r.relay_effective && (!r.endpoint || p.relay.force || p.relay.direct_failures >= kDirectDeadFailures)) {
    path = "relay";
    via = std::to_string(*r.relay_effective);
  } else if (r.endpoint) {
    path = "direct";
  }
  j["path"] = path;
  j["relay_via"] = via;
  j["family"] = r.endpoint ? std::string(sockaddr_family_label(*r.endpoint)) : std::string();
}

std::uint64_t replay_total(const Engine& e) {
  // Starts from the figures of retired sessions and adds live current and previous sessions,
  // saturating.
  std::uint64_t t = e.counters.retired_replay_dropped;
  for (const auto* m : {&e.sessions, &e.prev_sessions})
    for (const auto& [id, s] : *m) t = sat_add(t, sat_add(s.replay_duplicates, s.replay_too_old));
  return t;
}

std::uint64_t regressions_total(const Engine& e) {
  std::uint64_t t = e.counters.retired_tx_counter_regressions;
  for (const auto* m : {&e.sessions, &e.prev_sessions})
    for (const auto& [id, s] : *m) t = sat_add(t, s.tx_counter_regressions);
  return t;
}

void counter_fields(json& j, const EngineCounters& c) {
  j["tun_frame_split_drops"] = c.tun_frame_split_drops;
  j["gso_send_fallbacks"] = c.gso_send_fallbacks;
  j["lane_announce_rx"] = c.lane_announce_rx;
  j["quic_announce_rx"] = c.quic_announce_rx;
  j["relay_tx"] = c.relay_tx;
  j["relay_rx"] = c.relay_rx;
  j["relay_refused"] = c.relay_refused;
  j["relay_dropped"] = c.relay_dropped;
  j["relay_bad_header"] = c.relay_bad_header;
  j["relay_segmented_sends"] = c.relay_segmented_sends;
  j["relay_segmented_datagrams"] = c.relay_segmented_datagrams;
  j["arq_tx_wrapped"] = c.arq_tx_wrapped;
  j["arq_tx_bypass_full"] = c.arq_tx_bypass_full;
  j["arq_tx_bypass_mtu"] = c.arq_tx_bypass_mtu;
  j["arq_retx_fast"] = c.arq_retx_fast;
  j["arq_retx_timeout"] = c.arq_retx_timeout;
  j["arq_given_up"] = c.arq_given_up;
  j["arq_ack_tx"] = c.arq_ack_tx;
  j["arq_ack_rx"] = c.arq_ack_rx;
  j["arq_rx_wrapped"] = c.arq_rx_wrapped;
  j["arq_rx_dup"] = c.arq_rx_dup;
  j["arq_rx_resync"] = c.arq_rx_resync;
  j["arq_rx_gap_expired"] = c.arq_rx_gap_expired;
  j["arq_rx_reorder_overflow"] = c.arq_rx_reorder_overflow;
  j["arq_rx_overtaken"] = c.arq_rx_overtaken;
  j["unknown_inbound"] = c.unknown_inbound;
  j["rejected_handshakes"] = c.rejected_handshakes;
  j["replayed_inits"] = c.replayed_inits;
  j["init_answers_resent"] = c.init_answers_resent;
  j["handshake_rate_drops"] = c.handshake_rate_drops;
  j["no_route_drops"] = c.no_route_drops;
  j["client_spoof_drops"] = c.client_spoof_drops;
  j["tun_read_calls"] = c.tun_read_calls;
  j["tun_read_bytes"] = c.tun_read_bytes;
  // The average is 0 when there were no reads, so it never divides by zero.
  j["tun_read_avg_len"] = c.tun_read_calls ? c.tun_read_bytes / c.tun_read_calls : 0;
  j["tun_read_hist"] = c.tun_read_hist;
}

void batch_fields(json& j, const Engine& e) {
  j["rx_mmsg_configured"] = e.rx_mmsg;
  // Effective only after at least one batch call, and only while batching is not marked
  // unsupported.
  j["rx_mmsg_effective"] = e.mmsg.calls > 0 && !e.mmsg_unsupported;
  j["mmsg_unsupported"] = e.mmsg_unsupported;
  j["mmsg_calls"] = e.mmsg.calls;
  j["mmsg_msgs"] = e.mmsg.msgs;
  j["mmsg_err_drops"] = e.mmsg.err_drops;
  j["mmsg_trunc_drops"] = e.mmsg.trunc_drops;
  j["mmsg_ctrunc"] = 0;  // no control data is asked for
  j["batch_io_configured"] = e.running.batch_io;
  j["batch_io_effective"] = e.udp_gso && e.transport.obfs.socket.segmented_send_ok && e.udp_gro && e.tun_offload;
  // A send path that refused segmentation at run time turned it off.
  j["udp_gso_effective"] = e.udp_gso && e.transport.obfs.socket.segmented_send_ok;
  j["udp_gro_effective"] = e.udp_gro;
  j["tun_vnet_effective"] = e.tun_offload;
  const auto& c = e.counters;
  j["gso_sends"] = c.gso_sends;
  j["gso_segments"] = c.gso_segments;
  j["gro_receives"] = c.gro_receives;
  j["gro_segments"] = c.gro_segments;
  j["tun_frames_written"] = c.tun_frames_written;
  j["tun_coalesced_frames"] = c.tun_coalesced_frames;
}

// worst receives the smallest trusted path MTU over all peers and stays empty when none is
// trusted.
json peers_array(const Engine& e, std::uint64_t now_ms, std::optional<std::uint32_t>& worst) {
  std::vector<StatusPeerRecord> recs;
  for (const auto& [id, p] : e.peers) {
    StatusPeerRecord r{&p, endpoint_get(e.transport.endpoints, id), 0, std::nullopt, relay_pick(e, id), now_ms};
    // The whole endpoint snapshot is scanned for each peer; the last matching record sets
    // endpoint_last_rx.
    for (const auto* rec : endpoint_snapshot(e.transport.endpoints))
      if (rec->node_id == id) r.endpoint_last_rx = rec->last_rx;
    if (auto it = e.last_relay.find(id); it != e.last_relay.end()) r.relay_proven = it->second;
    if (auto m = trusted_path_mtu(p)) worst = worst ? std::min(*worst, *m) : *m;
    recs.push_back(r);
  }
  // Entries are ordered by node id whatever the order of `peers`.
  std::sort(recs.begin(), recs.end(), [](const auto& a, const auto& b) { return a.peer->node_id < b.peer->node_id; });
  json arr = json::array();
  for (const auto& r : recs) arr.push_back(status_peer_entry(r));
  return arr;
}

}  // namespace

json status_peer_entry(const StatusPeerRecord& r) {
  const auto& p = *r.peer;
  json j = json::object();
  j["node_id"] = p.node_id;
  j["public_key"] = "";
  j["endpoint"] = r.endpoint ? platform::to_string(*r.endpoint) : std::string();
  // Uses the later of the two receive times. For example, now 10500 ms and t 7000 ms give 3 s. A
  // time ahead of now gives 0, and no receive at all gives null.
  std::uint64_t t = std::max(r.endpoint_last_rx, p.endpoint.last_rx_ms);
  j["last_handshake_secs"] = t ? json(r.now_ms > t ? (r.now_ms - t) / 1000 : 0) : json(nullptr);
  j["rx_bytes"] = p.counters.rx_plain_bytes;
  j["tx_bytes"] = p.counters.tx_bytes;
  j["rx_direct"] = p.counters.rx_direct_packets;
  j["rtt_ms"] = opt(p.pmtu.rtt_ms);
  j["relay_configured"] = opt(p.relay.via);
  j["relay_proven"] = opt(r.relay_proven);
  j["relay_effective"] = opt(r.relay_effective);
  j["direct_silent"] = p.relay.direct_failures;
  path_fields(j, r);
  j["hs_timeout_v4"] = p.handshake.send_failures_v4;
  j["hs_timeout_v6"] = p.handshake.send_failures_v6;
  compress_peer_status(p.compress, j);
  j["path_mtu"] = opt(trusted_path_mtu(p));
  j["pmtu_lo"] = p.pmtu.lo;
  j["pmtu_hi"] = p.pmtu.hi;
  j["pmtu_acks"] = p.pmtu.acks_total;
  j["pmtu_inflight"] = p.pmtu.probe ? json(p.pmtu.probe->size) : json(nullptr);
  j["arq"] = p.arq.capable;
  return j;
}

json status_snapshot(const Engine& e, Instant now) {
  json j = json::object();
  j["schema_version"] = 1;
  j["interface"] = e.interface;
  j["listen_port"] = e.listen_port;
  j["up"] = true;
  j["updated_at"] = wall_secs();
  j["compress"] = e.compress.text;
  j["replay_dropped"] = replay_total(e);
  j["iface_mtu"] = e.tun->mtu();
  // The ratio is 0 before any turn time is counted; a non-finite value is written as null.
  double ratio = e.total_ns ? static_cast<double>(e.busy_ns) / static_cast<double>(e.total_ns) : 0.0;
  j["dp_loop_busy_ratio"] = std::isfinite(ratio) ? json(ratio) : json(nullptr);
  j["tx_counter_regressions"] = regressions_total(e);
  j["quic"] = e.quic ? quic_status(*e.quic->shared) : json(nullptr);
  json negotiated = json::object();
  for (const auto& [id, n] : e.lanes_agreed) negotiated[std::to_string(id)] = n;
  j["lanes"] = {{"configured", e.lanes}, {"negotiated", negotiated}, {"per_lane", json::array()}};
  counter_fields(j, e.counters);
  std::uint64_t decrypt = 0, rekeys = 0;
  for (const auto& [id, p] : e.peers) {
    decrypt = sat_add(decrypt, p.counters.decrypt_failures);
    // Each peer's first session is not a rekey, so it counts sessions_made minus one, or 0 when
    // none were made.
    rekeys = sat_add(rekeys, p.counters.sessions_made ? p.counters.sessions_made - 1 : 0);
  }
  j["decrypt_failed"] = decrypt;
  j["rekeys"] = rekeys;
  batch_fields(j, e);
  j["learn"] = e.compress.learner ? learn_status_json(*e.compress.learner, now, e.status_folder.folder) : json(nullptr);
  std::optional<std::uint32_t> worst;
  j["peers"] = peers_array(e, clock_ms(now), worst);
  j["path_mtu_worst"] = opt(worst);
  return j;
}

std::string status_serialise(const json& j) { return j.dump(); }

const platform::Folder* status_folder_ready(StatusFolder& status, const std::filesystem::path& dir) {
  // A refusal is permanent, while a failed open is tried again on the next call.
  if (status.refused) return nullptr;
  if (!status.folder.is_open()) {
    auto opened = platform::folder_open(dir);
    if (!opened) return nullptr;
    // The opened folder is kept only when it was not reached through a link.
    if (opened->via_link()) {
      status.refused = true;
      log::warn(kEngineTarget, fmt::format("{} 是符号链接,拒绝使用:不写状态文件 mesh0.json", dir.string()),
                {{"operation", "status_file"}});
      return nullptr;
    }
    status.folder = std::move(*opened);
  }
  return &status.folder;
}

void status_file_write(StatusFolder& status, const std::filesystem::path& dir, const std::string& text) {
  const platform::Folder* folder = status_folder_ready(status, dir);
  if (folder == nullptr) return;
  // The write result is ignored; the next attempt comes with the next status period.
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  (void)platform::folder_replace_steps(*folder, "mesh0.json", "mesh0.json.tmp", bytes);
}

}  // namespace qf::mesh0
