/*
 * Tests config hot reload. config_structural_diff compares two snapshots and describes the first
 * differing field in table order as a label with old → new values; reload_exit_message wraps that
 * text. reload_gate compares a file stamp with the stored one, and reload_stamp_read reads a real
 * file's size and mtime. reload_peer_new builds a PeerState from a parsed peer entry.
 * reload_peer_update applies a later entry to it and returns flags and old values describing what
 * changed.
 */
#include "mesh0/engine/reload.hpp"

#include "tests/mesh0/sockaddr_literal.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace qf::mesh0 {
namespace {

ConfigSnapshot base() {
  // Positional aggregate, so the values must follow ConfigSnapshot's field order.
  return {7, "mesh0", "qf0", 51820, "none", 1380, "/k", "10.0.0.1", 24, false, true, 1400, 1, "fast"};
}

TEST(ReloadDiff, FirstDifferenceInTableOrderWithLabel) {
  EXPECT_FALSE(config_structural_diff(base(), base()));
  auto b = base();
  b.listen_port = 51821;
  b.mtu = 1300;  // later field: not named
  // listen_port comes before mtu in the table, so only the port is reported.
  EXPECT_EQ(config_structural_diff(base(), b), "监听端口:51820 → 51821");
  EXPECT_EQ(reload_exit_message(*config_structural_diff(base(), b)),
            "配置有结构性变更(监听端口:51820 → 51821),就地改不了 —— 引擎退出,由 systemd 立即拉起(只影响本机)");
  struct Case {
    void (*edit)(ConfigSnapshot&);
    const char* text;
  } cases[] = {
      {[](ConfigSnapshot& s) { s.node_id = 8; }, "本机编号:7 → 8"},
      {[](ConfigSnapshot& s) { s.obfs = " none"; }, "流量伪装:none →  none"},
      {[](ConfigSnapshot& s) { s.vtep_prefix_len = 16; }, "VTEP 掩码长度:24 → 16"},
      {[](ConfigSnapshot& s) { s.batch_io = true; }, "批量收发 batch_io:false → true"},
      {[](ConfigSnapshot& s) { s.relay_arq = false; }, "中继分段恢复 relay_arq:true → false"},
      {[](ConfigSnapshot& s) { s.lanes = 2; }, "多线程数据面车道数 lanes:1 → 2"},
      {[](ConfigSnapshot& s) { s.quic = "off"; }, "QUIC 传输层:fast → off"},
  };
  // Each case edits one field; obfs " none" is compared raw, so the leading space alone counts as
  // a change.
  for (const auto& c : cases) {
    auto s = base();
    c.edit(s);
    EXPECT_EQ(config_structural_diff(base(), s), c.text);
  }
}

TEST(ReloadGate, FirstLookRecordsThenOnlyChangesReload) {
  std::optional<ReloadStamp> stored;
  // With no stamp nothing happens, and nothing is stored.
  EXPECT_EQ(reload_gate(stored, std::nullopt), ReloadGate::Skip);
  EXPECT_FALSE(stored);
  // The first stamp is only recorded; later stamps differing in size or mtime ask for a reload.
  EXPECT_EQ(reload_gate(stored, ReloadStamp{1, 0, 10}), ReloadGate::Recorded);
  EXPECT_EQ(reload_gate(stored, ReloadStamp{1, 0, 10}), ReloadGate::Skip);
  EXPECT_EQ(reload_gate(stored, ReloadStamp{1, 1, 10}), ReloadGate::Reload);
  EXPECT_EQ(reload_gate(stored, ReloadStamp{1, 0, 11}), ReloadGate::Reload);
  // A Reload verdict leaves the stored stamp unchanged.
  EXPECT_EQ(*stored, (ReloadStamp{1, 0, 10}));  // the caller stores after applying
}

TEST(ReloadStamp, ReadsSizeAndTimeOfRealFile) {
  auto path = std::filesystem::temp_directory_path() / ("qf_reload_stamp_" + std::to_string(getpid()));
  // Writes 3 bytes, the size the stamp must report.
  std::ofstream(path) << "abc";
  auto s = reload_stamp_read(path);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->size, 3u);
  EXPECT_GT(s->mtime_s, 0u);
  std::filesystem::remove(path);
  // A missing file yields no stamp.
  EXPECT_FALSE(reload_stamp_read(path));
}

ReloadPeer peer_entry(const char* ep) {
  ReloadPeer r;
  r.node_id = 5;
  r.parsed.public_key[0] = 1;
  r.parsed.first = addr(ep);
  r.parsed.vtep_ip = 0x0A000005;
  r.mapped = {0x0A010101};
  return r;
}

TEST(ReloadPeer, UnchangedEntryChangesNothing) {
  auto n = peer_entry("192.0.2.1:51820");
  // 3 becomes the handshake local index, and 1516 the probe ceiling, so hi starts at 1517.
  PeerState p = reload_peer_new(n, 3, 1516);
  auto u = reload_peer_update(p, n, 1516, Instant{});
  EXPECT_FALSE(u.changed);
  EXPECT_EQ(p.handshake.local_index, 3u);
}

TEST(ReloadPeer, NewEndpointResetsProbingAndFailureCounters) {
  auto n = peer_entry("192.0.2.1:51820");
  PeerState p = reload_peer_new(n, 3, 1516);
  p.pmtu.path_mtu = 1400;
  p.pmtu.acks_total = 4;
  p.pmtu.rtt_ms = 20;
  p.relay.direct_failures = 8;
  p.handshake.send_failures = 12;
  p.counters.rx_direct_packets = 99;
  auto m = peer_entry("192.0.2.9:51820");
  // The new endpoint marks the pair changed and reports the old counts (8, 12) before zeroing
  // them. The direct-packet count 99 is kept as rx_direct_seen, and probing restarts under the
  // same ceiling but keeps the RTT.
  auto u = reload_peer_update(p, m, 1516, Instant{} + std::chrono::seconds(5));
  EXPECT_TRUE(u.changed);
  EXPECT_TRUE(u.pair_changed);
  ASSERT_TRUE(u.failures_reset);
  EXPECT_EQ(*u.failures_reset, (std::pair<std::uint32_t, std::uint32_t>{8, 12}));
  EXPECT_EQ(p.relay.direct_failures, 0u);
  EXPECT_EQ(p.handshake.send_failures, 0u);
  EXPECT_EQ(p.relay.rx_direct_seen, 99u);
  EXPECT_FALSE(p.pmtu.path_mtu);
  EXPECT_EQ(p.pmtu.hi, 1517u);
  EXPECT_EQ(p.pmtu.rtt_ms, 20u);
  EXPECT_EQ(p.endpoint.dial.current, addr("192.0.2.9:51820"));
}

TEST(ReloadPeer, NoEndpointsKeepsBothPairs) {
  auto n = peer_entry("192.0.2.1:51820");
  PeerState p = reload_peer_new(n, 3, 1516);
  // An entry without an endpoint leaves both the dial and the configured pairs as they were.
  n.parsed.first.reset();
  auto u = reload_peer_update(p, n, 1516, Instant{});
  EXPECT_FALSE(u.changed);
  EXPECT_EQ(p.endpoint.dial.current, addr("192.0.2.1:51820"));
  EXPECT_EQ(p.endpoint.configured.current, addr("192.0.2.1:51820"));
}

TEST(ReloadPeer, KeyVtepMapsAndRelayFields) {
  auto n = peer_entry("192.0.2.1:51820");
  PeerState p = reload_peer_new(n, 3, 1516);
  p.relay.direct_failures = 8;
  n.parsed.public_key[0] = 2;
  n.parsed.vtep_ip = 0x0A000006;
  n.mapped = {0x0A010102};
  n.relay_via = 9;
  n.relay_force = true;
  // The old VTEP and mapped addresses come back in the result, and the new mapped address is in
  // mapped_set; the endpoint is the same, so the pair is unchanged.
  auto u = reload_peer_update(p, n, 1516, Instant{});
  EXPECT_TRUE(u.key_changed);
  EXPECT_EQ(u.old_vtep, 0x0A000005u);
  EXPECT_EQ(u.old_mapped, (std::vector<std::uint32_t>{0x0A010101}));
  EXPECT_TRUE(p.mapped_set.contains(0x0A010102));
  EXPECT_EQ(p.relay.via, 9);
  EXPECT_EQ(p.relay.direct_failures, 0u);  // relay_force changed
  EXPECT_FALSE(u.pair_changed);
}

TEST(ReloadPeer, IdList) {
  // Ids are joined by ", " inside brackets; an empty list gives "[]".
  EXPECT_EQ(reload_id_list({}), "[]");
  EXPECT_EQ(reload_id_list({3, 7}), "[3, 7]");
}

}  // namespace
}  // namespace qf::mesh0
