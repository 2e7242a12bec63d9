/*
 * Tests the offload helpers: splitting an offload-header frame into TCP segments, coalescing runs
 * of TCP packets into one such frame, checksum completion, the TCP packet parser, the write-size
 * check, the read counters and the pending-flush path. Packets are built byte by byte by build(),
 * with checksums from slow_sum, a word-at-a-time ones' complement sum. Expected values therefore
 * come from code independent of the library's fast checksum. frame_of puts an offload header in
 * front of a packet, and split_ok and split_err run vnet_split and hand back separate packets or
 * the error text. Coalescing tests take contiguous flows from flow() and often check that
 * splitting restores them exactly.
 */
#include "mesh0/device/tun_offload.hpp"

#include "mesh0/log.hpp"
#include "tests/support/log_capture.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qf::mesh0 {

// Parameterised tests print the version, not the enum's byte.
static void PrintTo(IpVersion v, std::ostream* os) { *os << (v == IpVersion::V4 ? "v4" : "v6"); }

namespace {

// ---- packets built the slow, obvious way -----------------------------------

struct Spec {
  // The defaults make a 152-byte IPv4 ACK: a 20-byte IP header, a 32-byte TCP header with 12
  // option bytes, and 100 payload bytes. Tests override only the fields they vary, using
  // designated initialisers.
  IpVersion ip = IpVersion::V4;
  std::uint32_t seq = 1000;
  std::uint16_t id = 7;
  std::uint8_t flags = kTcpAck;
  std::size_t payload = 100;
  std::uint8_t fill = 0;      // payload byte i is fill + i
  std::size_t ip_opts = 0;    // IPv4 option bytes (multiple of 4)
  std::size_t tcp_opts = 12;  // TCP option bytes (multiple of 4)
  std::uint16_t sport = 40000;
  std::uint8_t ttl = 64;
  std::uint32_t ack = 0x01020304;
  std::uint16_t window = 501;
};

// Writes the low 16 bits of v big-endian and drops any higher bits, so a 32-bit sum passed here
// stores only its low half.
void be16(PacketBytes& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
void be32(PacketBytes& b, std::size_t at, std::uint32_t v) {
  be16(b, at, v >> 16);
  be16(b, at + 2, v & 0xFFFF);
}
// Big-endian reads widened to 32 bits, so results compare directly against sizes and sequence
// numbers.
std::uint32_t rd16(const PacketBytes& b, std::size_t at) { return std::uint32_t{b[at]} << 8 | b[at + 1]; }
std::uint32_t rd32(const PacketBytes& b, std::size_t at) { return rd16(b, at) << 16 | rd16(b, at + 2); }

// Ones' complement sum of 16-bit words, one at a time.
std::uint32_t slow_sum(const PacketBytes& b, std::size_t from, std::size_t to, std::uint32_t acc = 0) {
  // A trailing odd byte is padded with zero. The carry is folded after every word, so acc stays at
  // most 0xFFFF once the loop has run. Example: acc 0xFFFF plus word 0x0001 gives 0x10000, which
  // folds to 0x0001. A region whose stored checksum is right sums to 0xFFFF, and the two *_ok
  // checks rely on that.
  for (std::size_t i = from; i < to; i += 2) {
    acc += std::uint32_t{b[i]} << 8 | (i + 1 < to ? b[i + 1] : 0);
    acc = (acc & 0xFFFF) + (acc >> 16);
  }
  return acc;
}

// IPv4 takes IHL×4; anything else is taken as a 40-byte IPv6 header with no extension headers.
std::size_t ip_len_of(const PacketBytes& p) { return (p[0] >> 4) == 4 ? (p[0] & 0xF) * 4u : 40u; }

// Sums the source and destination addresses (bytes 12–20 for v4, 8–40 for v6), protocol 6, and the
// TCP length, which is the packet size minus the IP header. For the default packet that length is
// 152 − 20 = 132. The result seeds slow_sum as its starting accumulator.
std::uint32_t slow_pseudo(const PacketBytes& p) {
  std::size_t ihl = ip_len_of(p);
  std::uint32_t tcp_len = static_cast<std::uint32_t>(p.size() - ihl);
  std::uint32_t acc = (p[0] >> 4) == 4 ? slow_sum(p, 12, 20) : slow_sum(p, 8, 40);
  acc += 6 + tcp_len;
  return (acc & 0xFFFF) + (acc >> 16);
}

// IPv6 has no header checksum, so ip_csum_ok is true for it without summing.
bool tcp_csum_ok(const PacketBytes& p) { return slow_sum(p, ip_len_of(p), p.size(), slow_pseudo(p)) == 0xFFFF; }
bool ip_csum_ok(const PacketBytes& p) { return (p[0] >> 4) != 4 || slow_sum(p, 0, ip_len_of(p)) == 0xFFFF; }

// The vector starts zeroed, so each checksum field is still 0 when its own sum is taken. The IP
// header sum is taken first. The TCP sum comes last, after every header, option and payload byte
// is in place.
PacketBytes build(const Spec& s) {
  std::size_t ihl = s.ip == IpVersion::V4 ? 20 + s.ip_opts : 40;
  std::size_t thl = 20 + s.tcp_opts;
  PacketBytes p(ihl + thl + s.payload, 0);
  if (s.ip == IpVersion::V4) {
    p[0] = static_cast<std::uint8_t>(0x40 | (ihl / 4));
    be16(p, 2, static_cast<std::uint32_t>(p.size()));
    be16(p, 4, s.id);
    be16(p, 6, 0x4000);  // DF
    p[8] = s.ttl;
    p[9] = 6;
    be32(p, 12, 0x0A000001);
    be32(p, 16, 0x0A000002);
    for (std::size_t i = 20; i < ihl; ++i) p[i] = 1;  // NOP options
    be16(p, 10, ~slow_sum(p, 0, ihl) & 0xFFFF);
  } else {
    p[0] = 0x60;
    be16(p, 4, static_cast<std::uint32_t>(thl + s.payload));
    p[6] = 6;
    p[7] = s.ttl;
    p[8] = 0xFD;
    p[23] = 1;
    p[24] = 0xFD;
    p[39] = 2;
  }
  be16(p, ihl, s.sport);
  be16(p, ihl + 2, 443);
  be32(p, ihl + 4, s.seq);
  be32(p, ihl + 8, s.ack);
  p[ihl + 12] = static_cast<std::uint8_t>((thl / 4) << 4);
  p[ihl + 13] = s.flags;
  be16(p, ihl + 14, s.window);
  // TCP options are byte 8 followed by 0x11+i. Packets built with the same tcp_opts therefore
  // carry identical option bytes, so coalescing sees equal options unless a test alters one.
  for (std::size_t i = 20; i < thl; ++i) p[ihl + i] = static_cast<std::uint8_t>(i == 20 ? 8 : 0x11 + i);
  for (std::size_t i = 0; i < s.payload; ++i) p[ihl + thl + i] = static_cast<std::uint8_t>(s.fill + i);
  be16(p, ihl + 16, ~slow_sum(p, ihl, p.size(), slow_pseudo(p)) & 0xFFFF);
  return p;
}

// kVnetHdrLen header bytes, then the packet. frame_of({}, pkt) is the frame expected for a packet
// the coalescer sends out alone.
PacketBytes frame_of(const VnetHdr& h, const PacketBytes& pkt) {
  PacketBytes f(kVnetHdrLen);
  vnet_hdr_write(h, f);
  f.insert(f.end(), pkt.begin(), pkt.end());
  return f;
}

// Copies each (offset, len) slice of the shared output buffer into its own packet.
std::vector<PacketBytes> segments(const PacketBytes& out, const SegmentList& segs) {
  std::vector<PacketBytes> r;
  for (auto s : segs) r.emplace_back(out.begin() + s.offset, out.begin() + s.offset + s.len);
  return r;
}

// Field order: flags, gso_type, hdr_len, gso_size, csum_start, csum_offset, num_buffers. hdr_len
// and csum_start stay 0 here, so the split tests that use this header work from the packet's own
// headers.
VnetHdr gso_hdr(IpVersion ip, std::uint16_t gso) {
  return {kVnetFlagNeedsCsum, ip == IpVersion::V4 ? kVnetGsoTcpV4 : kVnetGsoTcpV6, 0, gso, 0, 16, 0};
}

// A failed split is recorded as a test failure, and whatever segments came back are still
// returned.
std::vector<PacketBytes> split_ok(const PacketBytes& frame) {
  PacketBytes out;
  SegmentList segs;
  auto r = vnet_split(frame, out, segs);
  EXPECT_TRUE(r.has_value()) << r.error();
  return segments(out, segs);
}

// out and segs are filled with leftovers first, so the test can prove that a failing split clears
// both. It returns an empty string if the split unexpectedly succeeds.
std::string split_err(const PacketBytes& frame) {
  PacketBytes out{1, 2, 3};
  SegmentList segs{{0, 3}};
  auto r = vnet_split(frame, out, segs);
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(segs.empty());
  return r ? std::string() : r.error();
}

// ---- splitting --------------------------------------------------------------

class SplitByVersion : public ::testing::TestWithParam<IpVersion> {};

// 3000 payload bytes at gso_size 1400 give segments of 1400, 1400 and 200. The sequence number
// starts 0x600 below the wrap: 0xFFFFFA00 + 2800 wraps to 0x4F0. The IP id 0xFFFF likewise wraps
// to 0 and then 1.
TEST_P(SplitByVersion, SuperFrameBecomesSegmentsWithProgressingHeaders) {
  IpVersion ip = GetParam();
  Spec s{.ip = ip,
         .seq = 0xFFFFFA00,
         .id = 0xFFFF,
         .flags = kTcpAck | kTcpPsh | kTcpFin | kTcpCwr,
         .payload = 3000,
         .tcp_opts = 0};
  PacketBytes sf = build(s);
  auto segs = split_ok(frame_of(gso_hdr(ip, 1400), sf));
  ASSERT_EQ(segs.size(), 3u);
  std::size_t ihl = ip_len_of(sf);
  const std::size_t want_payload[] = {1400, 1400, 200};
  for (std::size_t i = 0; i < 3; ++i) {
    const PacketBytes& g = segs[i];
    SCOPED_TRACE(i);
    ASSERT_EQ(g.size(), ihl + 20 + want_payload[i]);
    if (ip == IpVersion::V4) {
      EXPECT_EQ(rd16(g, 2), g.size());
      // (0xFFFF + i) & 0xFFFF gives 0xFFFF, 0 and 1 for the three segments.
      EXPECT_EQ(rd16(g, 4), (0xFFFFu + i) & 0xFFFF);
    } else {
      EXPECT_EQ(rd16(g, 4), 20 + want_payload[i]);
    }
    EXPECT_EQ(rd32(g, ihl + 4), static_cast<std::uint32_t>(0xFFFFFA00u + i * 1400));
    std::uint8_t fl = g[ihl + 13];
    // FIN and PSH belong only on the last segment and CWR only on the first, while ACK stays on
    // all of them.
    EXPECT_EQ((fl & (kTcpFin | kTcpPsh)) != 0, i == 2);
    EXPECT_EQ((fl & kTcpCwr) != 0, i == 0);
    EXPECT_TRUE(fl & kTcpAck);
    EXPECT_TRUE(ip_csum_ok(g));
    EXPECT_TRUE(tcp_csum_ok(g));
    // With fill 0, payload byte k is k mod 256. Segment i therefore starts with (i×1400) mod 256,
    // which is 0, 120 and 240.
    EXPECT_EQ(g[ihl + 20], static_cast<std::uint8_t>(i * 1400)) << "payload slice starts where it should";
  }
}

// 2800 bytes is exactly two 1400-byte segments, with no empty third one. A payload-free packet
// comes back as one segment equal to the well-formed original.
TEST_P(SplitByVersion, EvenPayloadAndEmptyPayload) {
  IpVersion ip = GetParam();
  EXPECT_EQ(split_ok(frame_of(gso_hdr(ip, 1400), build({.ip = ip, .payload = 2800}))).size(), 2u);
  PacketBytes ack = build({.ip = ip, .payload = 0});
  PacketBytes broken = ack;
  broken[ip_len_of(ack) + 16] ^= 0x55;  // checksum is recomputed, not trusted
  auto one = split_ok(frame_of(gso_hdr(ip, 1400), broken));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], ack);
}

// Four 1200-byte segments and a final 333-byte one with PSH, contiguous from seq 5000, with ids 9
// to 13. Each uses a different fill, so the payload bytes differ. The split must restore every
// byte, ids and checksums included.
TEST_P(SplitByVersion, SplitUndoesCoalesce) {
  IpVersion ip = GetParam();
  std::vector<PacketBytes> pkts;
  for (std::uint16_t i = 0; i < 5; ++i) {
    std::uint8_t fl = i == 4 ? kTcpAck | kTcpPsh : kTcpAck;
    pkts.push_back(build({.ip = ip,
                          .seq = 5000u + i * 1200u,
                          .id = static_cast<std::uint16_t>(9 + i),
                          .flags = fl,
                          .payload = i == 4 ? 333u : 1200u,
                          .fill = static_cast<std::uint8_t>(i)}));
  }
  auto frames = tun_coalesce(pkts);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(split_ok(frames[0]), pkts);
}

INSTANTIATE_TEST_SUITE_P(V4V6, SplitByVersion, ::testing::Values(IpVersion::V4, IpVersion::V6),
                         [](const auto& i) { return i.param == IpVersion::V4 ? "v4" : "v6"; });

// 2500 bytes at gso_size 1000 give 1000, 1000 and 500, the same count as without the ECN bit.
TEST(VnetSplit, EcnBitInGsoTypeIsIgnored) {
  VnetHdr h = gso_hdr(IpVersion::V4, 1000);
  h.gso_type |= kVnetGsoEcn;
  EXPECT_EQ(split_ok(frame_of(h, build({.payload = 2500}))).size(), 3u);
}

// Each case is a malformed frame with the exact error text expected. frag sets more-fragments, so
// the packet (20 + 32 + 500 = 552 bytes) fails parsing although the header claims TCP GSO.
// short_pkt is 30 bytes: csum_start 20 with offset 16 points past byte 30, and csum_start 30 is
// the packet length itself.
TEST(VnetSplit, Errors) {
  PacketBytes v4 = build({.payload = 500});
  PacketBytes frag = v4;
  frag[6] |= 0x20;  // more fragments
  VnetHdr zero_gso = gso_hdr(IpVersion::V4, 0);
  PacketBytes short_pkt(30, 0x45);
  struct Case {
    PacketBytes frame;
    std::string text;
  } cases[] = {
      {PacketBytes(5, 0), "vnet 头不足 12 字节(只有 5)—— TUN 没开 IFF_VNET_HDR 却走了批处理路径?"},
      {PacketBytes(12, 0), "TUN 帧只有 vnet 头没有 IP 包"},
      {frame_of(zero_gso, v4), "vnet 头 gso_size=0,无法拆段"},
      {frame_of(gso_hdr(IpVersion::V4, 1400), frag), "vnet 头声称 TCP GSO 但包解析失败(首字节 0x45,长度 552)"},
      {frame_of(gso_hdr(IpVersion::V6, 1400), v4), "vnet 头 gso_type 与 IP 版本不符(gso 说 TCPv6,包是 v4)"},
      {frame_of(gso_hdr(IpVersion::V4, 1400), build({.ip = IpVersion::V6})),
       "vnet 头 gso_type 与 IP 版本不符(gso 说 TCPv4,包是 v6)"},
      {frame_of({kVnetFlagNeedsCsum, 0, 0, 0, 20, 16, 0}, short_pkt),
       "vnet 头 csum_start=20 csum_offset=16 越界(包长 30)"},
      {frame_of({kVnetFlagNeedsCsum, 0, 0, 0, 30, 0, 0}, short_pkt),
       "vnet 头 csum_start=30 csum_offset=0 越界(包长 30)"},
  };
  for (const auto& c : cases) EXPECT_EQ(split_err(c.frame), c.text);
}

// Eight IP option bytes make the header 28 bytes. Twelve TCP option bytes make 32. IPv6 has no id
// field, so it parses with ip_id 0.
TEST(TcpViewParse, AcceptsOnlyTheDocumentedShape) {
  PacketBytes ok = build({.payload = 10, .ip_opts = 8, .tcp_opts = 12});
  auto v = tcp_view_parse(ok);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->ip_hdr_len, 28u);
  EXPECT_EQ(v->tcp_hdr_len, 32u);
  EXPECT_EQ(v->payload_len, 10u);
  EXPECT_EQ(v->seq, 1000u);
  EXPECT_EQ(v->ip_id, 7);
  EXPECT_EQ(v->flags, kTcpAck);
  EXPECT_EQ(tcp_view_parse(build({.ip = IpVersion::V6}))->ip_id, 0);

  // Each mutation starts from a default v4 packet with a 20-byte IP header. Index 32 is therefore
  // TCP byte 12, which holds the data offset. Checksums are not refilled after a mutation.
  auto mutate = [&](auto f) {
    PacketBytes p = build({.payload = 10});
    f(p);
    return tcp_view_parse(p).has_value();
  };
  EXPECT_TRUE(mutate([](PacketBytes& p) { p[6] = 0x40; }));      // DF alone is fine
  EXPECT_FALSE(mutate([](PacketBytes& p) { p[7] = 0x08; }));     // fragment offset
  EXPECT_FALSE(mutate([](PacketBytes& p) { p[9] = 17; }));       // UDP
  EXPECT_FALSE(mutate([](PacketBytes& p) { p[0] = 0x44; }));     // IHL 4
  EXPECT_FALSE(mutate([](PacketBytes& p) { p.push_back(0); }));  // total length mismatch
  EXPECT_FALSE(mutate([](PacketBytes& p) { p[32] = 0x40; }));    // data offset 4
  EXPECT_FALSE(mutate([](PacketBytes& p) { p[32] = 0xF0; }));    // data offset past the end
  // 19 bytes cannot hold even a minimal 20-byte IPv4 header.
  EXPECT_FALSE(tcp_view_parse(PacketBytes(19, 0x45)));
  PacketBytes v6 = build({.ip = IpVersion::V6, .payload = 10});
  v6[6] = 0;  // hop-by-hop extension header
  EXPECT_FALSE(tcp_view_parse(v6));
}

// Index 36 is the TCP checksum field of a default v4 packet. Storing the pseudo-header sum there
// makes the partial-checksum form that completion must turn back into the original packet.
TEST(VnetCsumComplete, CompletesFromThePartialSum) {
  PacketBytes pkt = build({.payload = 777});
  std::size_t field = 20 + 16;
  PacketBytes partial = pkt;
  std::uint32_t ps = slow_pseudo(pkt);
  be16(partial, field, ps);
  // out starts with two bytes, and the completed packet is expected at offset 2, after them.
  PacketBytes out{9, 9};
  SegmentList segs;
  ASSERT_TRUE(vnet_csum_complete(partial, true, 20, 16, out, segs));
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].offset, 2u);
  EXPECT_EQ(PacketBytes(out.begin() + 2, out.end()), pkt);

  // Through the split's gso-none path; an unknown gso type passes the same way.
  for (std::uint8_t type : {std::uint8_t{0}, std::uint8_t{3}}) {
    auto got = split_ok(frame_of({kVnetFlagNeedsCsum, type, 0, 0, 20, 16, 0}, partial));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], pkt);
  }
  // Without the needs-csum flag the packet passes through unchanged, partial sum and all.
  auto untouched = split_ok(frame_of({0, 0, 0, 0, 20, 16, 0}, partial));
  EXPECT_EQ(untouched[0], partial);
}

// Start offsets 0 to 3 and lengths stepping by 7 cover unaligned starts and odd lengths. In ones'
// complement, 0 and 0xFFFF are both zero, so both sides map 0 to 0xFFFF before comparing.
TEST(Checksum, WordSumMatchesSlowSumForAllAlignmentsAndLengths) {
  PacketBytes b(300);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 37 + 11);
  for (std::size_t from : {0u, 1u, 2u, 3u}) {
    for (std::size_t to = from; to <= b.size(); to += 7) {
      std::uint16_t fast = csum_fold(csum_add(0, {b.data() + from, to - from}));
      std::uint32_t slow = slow_sum(b, from, to);
      EXPECT_EQ(fast == 0 ? 0xFFFFu : fast, slow == 0 ? 0xFFFFu : slow) << from << ".." << to;
    }
  }
}

// ---- coalescing ---------------------------------------------------------------

std::vector<PacketBytes> flow(IpVersion ip, std::vector<std::size_t> sizes, std::uint8_t last_flags = kTcpAck) {
  // Sequence numbers start at 100 and advance by each payload size, and ids run 50, 51 and so on.
  // Only the last packet gets last_flags. Fill i×3 makes each packet's payload differ.
  std::vector<PacketBytes> r;
  std::uint32_t seq = 100;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::uint8_t fl = i + 1 == sizes.size() ? last_flags : kTcpAck;
    r.push_back(build({.ip = ip,
                       .seq = seq,
                       .id = static_cast<std::uint16_t>(50 + i),
                       .flags = fl,
                       .payload = sizes[i],
                       .fill = static_cast<std::uint8_t>(i * 3)}));
    seq += static_cast<std::uint32_t>(sizes[i]);
  }
  return r;
}

// Both checksums of `p` made right again after a change.
void checksums_refill(PacketBytes& p) {
  // Each field is zeroed before summing because slow_sum covers the field itself. IPv6 has only
  // the TCP checksum to redo.
  const std::size_t ihl = ip_len_of(p);
  if ((p[0] >> 4) == 4) {
    be16(p, 10, 0);
    be16(p, 10, ~slow_sum(p, 0, ihl) & 0xFFFF);
  }
  be16(p, ihl + 16, 0);
  be16(p, ihl + 16, ~slow_sum(p, ihl, p.size(), slow_pseudo(p)) & 0xFFFF);
}

class CoalesceByVersion : public ::testing::TestWithParam<IpVersion> {};

// Three 1400-byte segments and a shorter 600-byte one with PSH merge: 4200 + 600 = 4800 payload
// bytes, with hdr_len = ihl + 32. The short segment closes the group, so the fifth segment goes
// out alone even though it is in the same flow.
TEST_P(CoalesceByVersion, InOrderSegmentsMergeUntilAShortOne) {
  IpVersion ip = GetParam();
  auto pkts = flow(ip, {1400, 1400, 1400, 600, 1400}, kTcpAck | kTcpPsh);
  pkts[3][ip_len_of(pkts[3]) + 13] |= kTcpPsh;
  checksums_refill(pkts[3]);
  auto frames = tun_coalesce(pkts);
  ASSERT_EQ(frames.size(), 2u);
  const PacketBytes& f = frames[0];
  VnetHdr h = vnet_hdr_read(f);
  std::size_t ihl = ip_len_of(pkts[0]);
  EXPECT_EQ(h.flags, kVnetFlagNeedsCsum);
  EXPECT_EQ(h.gso_type, ip == IpVersion::V4 ? kVnetGsoTcpV4 : kVnetGsoTcpV6);
  EXPECT_EQ(h.hdr_len, ihl + 32);
  EXPECT_EQ(h.gso_size, 1400);
  EXPECT_EQ(h.csum_start, ihl);
  EXPECT_EQ(h.csum_offset, 16);
  EXPECT_EQ(h.num_buffers, 0);
  PacketBytes pkt(f.begin() + kVnetHdrLen, f.end());
  ASSERT_EQ(pkt.size(), ihl + 32 + 4800);
  if (ip == IpVersion::V4) {
    EXPECT_EQ(rd16(pkt, 2), pkt.size());
    // A merged v4 frame keeps the first segment's IP id, 50.
    EXPECT_EQ(rd16(pkt, 4), 50u);
    EXPECT_TRUE(ip_csum_ok(pkt));
  } else {
    EXPECT_EQ(rd16(pkt, 4), 32 + 4800u);
  }
  EXPECT_EQ(pkt[ihl + 13], kTcpAck | kTcpPsh);
  EXPECT_EQ(rd16(pkt, ihl + 16), slow_pseudo(pkt)) << "folded pseudo-header sum for the device";
  EXPECT_EQ(PacketBytes(pkt.begin() + ihl + 32 + 4200, pkt.end()),
            PacketBytes(pkts[3].begin() + ihl + 32, pkts[3].end()));
  // The fifth segment (same flow) starts a new group, alone here.
  EXPECT_EQ(frames[1], frame_of({}, pkts[4]));

  // Completing the partial sum the way a device would must give a valid TCP checksum for the whole
  // super-frame.
  PacketBytes done;
  SegmentList segs;
  ASSERT_TRUE(vnet_csum_complete(pkt, true, h.csum_start, h.csum_offset, done, segs));
  EXPECT_TRUE(tcp_csum_ok(done));
}

INSTANTIATE_TEST_SUITE_P(V4V6, CoalesceByVersion, ::testing::Values(IpVersion::V4, IpVersion::V6),
                         [](const auto& i) { return i.param == IpVersion::V4 ? "v4" : "v6"; });

// Two full segments; `change` alters the second one (its checksums made
// right again unless `keep_sums`). Joined -> one frame.
std::size_t frames_after(IpVersion ip, const std::function<void(PacketBytes&, std::size_t ihl)>& change,
                         bool keep_sums) {
  auto pkts = flow(ip, {1000, 1000});
  change(pkts[1], ip_len_of(pkts[1]));
  if (!keep_sums) checksums_refill(pkts[1]);
  return tun_coalesce(pkts).size();
}

// TCP offsets are relative to t: +1 source port, +3 destination port, +7 seq, +11 ack, +15 window,
// +17 checksum, +19 urgent pointer, +25 inside the options. FIN or PSH on the last segment still
// merges. "ip id not +1" turns id 51 into 49.
TEST(TunCoalesce, MatchRules) {
  struct Case {
    const char* what;
    IpVersion ip;
    std::function<void(PacketBytes&, std::size_t)> change;
    std::size_t frames;
    bool keep_sums = false;  // the change breaks a checksum and it stays broken
  } cases[] = {
      {"identical flow", IpVersion::V4, [](PacketBytes&, std::size_t) {}, 1},
      {"FIN on the last", IpVersion::V4, [](PacketBytes& p, std::size_t t) { p[t + 13] |= kTcpFin; }, 1},
      {"PSH on the last", IpVersion::V6, [](PacketBytes& p, std::size_t t) { p[t + 13] |= kTcpPsh; }, 1},
      {"source port", IpVersion::V4, [](PacketBytes& p, std::size_t t) { p[t + 1] ^= 1; }, 2},
      {"destination port", IpVersion::V6, [](PacketBytes& p, std::size_t t) { p[t + 3] ^= 1; }, 2},
      {"sequence gap", IpVersion::V4, [](PacketBytes& p, std::size_t t) { p[t + 7] ^= 1; }, 2},
      {"acknowledgement", IpVersion::V4, [](PacketBytes& p, std::size_t t) { p[t + 11] ^= 1; }, 2},
      {"window", IpVersion::V6, [](PacketBytes& p, std::size_t t) { p[t + 15] ^= 1; }, 2},
      {"urgent pointer", IpVersion::V4, [](PacketBytes& p, std::size_t t) { p[t + 19] ^= 1; }, 2},
      {"option bytes", IpVersion::V4, [](PacketBytes& p, std::size_t t) { p[t + 25] ^= 1; }, 2},
      {"TCP checksum fails", IpVersion::V4, [](PacketBytes& p, std::size_t t) { p[t + 17] ^= 1; }, 2, true},
      {"payload damaged", IpVersion::V6, [](PacketBytes& p, std::size_t t) { p[t + 500] ^= 1; }, 2, true},
      {"ip id not +1", IpVersion::V4, [](PacketBytes& p, std::size_t) { p[5] ^= 2; }, 2},
      {"ttl", IpVersion::V4, [](PacketBytes& p, std::size_t) { p[8] ^= 1; }, 2},
      {"tos", IpVersion::V4, [](PacketBytes& p, std::size_t) { p[1] ^= 4; }, 2},
      {"DF bit", IpVersion::V4, [](PacketBytes& p, std::size_t) { p[6] ^= 0x40; }, 2},
      {"ip header checksum fails", IpVersion::V4, [](PacketBytes& p, std::size_t) { p[11] ^= 1; }, 2, true},
      {"source address", IpVersion::V4, [](PacketBytes& p, std::size_t) { p[15] ^= 1; }, 2},
      {"v6 flow label", IpVersion::V6, [](PacketBytes& p, std::size_t) { p[3] ^= 1; }, 2},
      {"v6 hop limit", IpVersion::V6, [](PacketBytes& p, std::size_t) { p[7] ^= 1; }, 2},
      {"v6 destination", IpVersion::V6, [](PacketBytes& p, std::size_t) { p[39] ^= 1; }, 2},
      {"ACK dropped", IpVersion::V4, [](PacketBytes& p, std::size_t t) { p[t + 13] &= ~kTcpAck; }, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(frames_after(c.ip, c.change, c.keep_sums), c.frames) << c.what;
}

// A damaged segment between two good ones of a flow is never hidden inside a
// coalesced frame: it goes to the device alone, as a plain write would, so
// the system checks and drops it; the good ones around it are not merged
// across it.
TEST(TunCoalesce, SegmentThatFailsItsChecksumGoesAlone) {
  // The damaged second segment stops the first from merging with anything, so it too goes out
  // alone. The third and fourth merge into one 2000-byte-payload frame.
  for (IpVersion ip : {IpVersion::V4, IpVersion::V6}) {
    auto pkts = flow(ip, {1000, 1000, 1000, 1000});
    pkts[1][pkts[1].size() - 10] ^= 0x40;  // a payload byte, checksum left as it was
    auto frames = tun_coalesce(pkts);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], frame_of({}, pkts[0]));
    EXPECT_EQ(frames[1], frame_of({}, pkts[1]));
    EXPECT_EQ(vnet_hdr_read(frames[2]).gso_type, ip == IpVersion::V4 ? kVnetGsoTcpV4 : kVnetGsoTcpV6);
    EXPECT_EQ(frames[2].size(), kVnetHdrLen + pkts[2].size() + 1000);
  }
}

TEST(TunCoalesce, ForbiddenFlagsEmptyPayloadAndNonTcpGoOutAlone) {
  // A forbidden flag on the middle segment leaves all three alone. The first has no joinable
  // successor, and the third is the last packet, with nothing after it.
  for (std::uint8_t bad : {kTcpSyn, kTcpRst, kTcpUrg, kTcpEce, kTcpCwr}) {
    auto pkts = flow(IpVersion::V4, {1000, 1000, 1000});
    pkts[1][20 + 13] |= bad;
    auto frames = tun_coalesce(pkts);
    ASSERT_EQ(frames.size(), 3u) << int(bad);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(frames[i], frame_of({}, pkts[i]));
  }
  PacketBytes udp = build({.payload = 40});
  udp[9] = 17;
  PacketBytes bare_ack = build({.seq = 100, .payload = 0});
  // UDP, a bare ACK and an empty packet each pass as they are. The empty one becomes a frame
  // holding only a zeroed header, and empty input yields no frames.
  auto frames = tun_coalesce(std::vector<PacketBytes>{udp, bare_ack, PacketBytes{}});
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], frame_of({}, udp));
  EXPECT_EQ(frames[1], frame_of({}, bare_ack));
  EXPECT_EQ(frames[2], PacketBytes(kVnetHdrLen, 0));
  EXPECT_TRUE(tun_coalesce({}).empty());
}

TEST(TunCoalesce, LargerPayloadOrClosedGroupStartsANewGroup) {
  // A segment larger than the group's first cannot join it.
  EXPECT_EQ(tun_coalesce(flow(IpVersion::V4, {1000, 1200})).size(), 2u);
  // PSH on the second segment closes the group of the first two. The next two start a fresh merged
  // frame of 52 header bytes and 2000 payload bytes.
  auto after_psh = flow(IpVersion::V4, {1000, 1000, 1000, 1000});
  after_psh[1][20 + 13] |= kTcpPsh;
  checksums_refill(after_psh[1]);
  auto frames = tun_coalesce(after_psh);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(vnet_hdr_read(frames[1]).gso_type, kVnetGsoTcpV4);
  EXPECT_EQ(frames[1].size(), kVnetHdrLen + 52 + 2000);
}

TEST(TunCoalesce, FramesStayWithinTheIpLengthLimit) {
  std::vector<std::size_t> sizes(100, 1400);
  auto pkts = flow(IpVersion::V6, sizes);
  auto frames = tun_coalesce(pkts);
  // 40 + 32 header bytes leave room for 46 payloads of 1400 (64472 bytes).
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].size(), kVnetHdrLen + 72 + 46 * 1400);
  EXPECT_EQ(frames[1].size(), kVnetHdrLen + 72 + 46 * 1400);
  EXPECT_EQ(frames[2].size(), kVnetHdrLen + 72 + 8 * 1400);
  // Splitting all three frames back and concatenating the results must reproduce the 100 original
  // packets in order.
  std::vector<PacketBytes> back;
  for (const auto& f : frames) {
    EXPECT_LE(f.size(), kVnetFrameMax);
    for (auto& s : split_ok(f)) back.push_back(s);
  }
  EXPECT_EQ(back, pkts);
}

// ---- write refusal, counters, engine bookkeeping --------------------------------

TEST(VnetFrameWriteCheck, Texts) {
  // The arguments are frame size, whether the device uses offload headers, and the interface name.
  // 65547 passes and 65548 is refused with the exact text checked.
  EXPECT_EQ(vnet_frame_write_check(100, false, "qf0").error(), "接口 qf0:Windows wintun 不支持聚合帧(vnet_hdr)写入");
  EXPECT_EQ(vnet_frame_write_check(65548, true, "qf0").error(),
            "聚合帧 65548 字节超过 vnet 上限 65547(IP 总长是 u16):内核会拒收,拼包逻辑应当早已封口");
  EXPECT_TRUE(vnet_frame_write_check(65547, true, "qf0"));
}

TEST(TunReadCounters, BucketsAndSaturation) {
  struct {
    std::size_t len, bucket;
  } table[] = {{1, 0},     {1499, 0},  {1500, 1},  {4095, 1},  {4096, 2},  {16383, 2},
               {16384, 3}, {32767, 3}, {32768, 4}, {65534, 4}, {65535, 5}, {200000, 5}};
  for (auto t : table) EXPECT_EQ(tun_read_hist_bucket(t.len), t.bucket) << t.len;
  TunReadCounters c;
  EXPECT_EQ(tun_read_avg_len(c), 0u);
  tun_read_note(c, 100);
  tun_read_note(c, 2001);
  EXPECT_EQ(c.tun_read_calls, 2u);
  EXPECT_EQ(c.tun_read_bytes, 2101u);
  // (100 + 2001) / 2 rounds down to 1050.
  EXPECT_EQ(tun_read_avg_len(c), 1050u);
  EXPECT_EQ(c.tun_read_hist[0], 1u);
  EXPECT_EQ(c.tun_read_hist[1], 1u);
  // Counters saturate at UINT64_MAX instead of wrapping.
  c.tun_read_bytes = UINT64_MAX - 5;
  c.tun_read_calls = UINT64_MAX;
  tun_read_note(c, 100);
  EXPECT_EQ(c.tun_read_bytes, UINT64_MAX);
  EXPECT_EQ(c.tun_read_calls, UINT64_MAX);
}

using qf::test::LogCapture;

TEST(SplitDropNote, WarnsOnFirstOfEvery512) {
  LogCapture cap;
  std::uint64_t drops = 0;
  // 513 drops give warnings on the 1st and 513th, one in every 512. The other 511 are logged at
  // debug level, and the warning text carries the running total.
  for (int i = 0; i < 513; ++i) split_drop_note(drops, 1234, "坏帧");
  EXPECT_EQ(drops, 513u);
  EXPECT_EQ(cap.count("WARN qf_mesh0::mesh0::engine: batch_io:TUN 帧拆段失败,整帧丢弃("), 2u);
  EXPECT_EQ(cap.count("BIG TCP 不支持):坏帧 frame_len=1234 total=1"), 1u);
  EXPECT_EQ(cap.count("total=513"), 1u);
  EXPECT_EQ(cap.count("DEBUG qf_mesh0::mesh0::engine: batch_io:TUN 帧拆段失败,丢弃:坏帧"), 511u);
}

TEST(TunPendingFlush, RefusesWithoutOffloadHeadersAndRetriesWouldBlock) {
  LogCapture cap;
  std::vector<PacketBytes> pending = flow(IpVersion::V4, {1000, 1000, 500});
  int calls = 0;
  FrameWriter never = [&](std::span<const std::uint8_t>) -> std::expected<void, FrameWriteError> {
    ++calls;
    return {};
  };
  std::uint64_t eagain = 0;
  // Without offload headers nothing is written: pending is cleared and the refusal is logged once.
  tun_pending_flush(pending, "qf0", false, never, eagain);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(pending.empty());
  EXPECT_EQ(cap.count("写 qf0 失败(聚合帧):接口 qf0:Windows wintun 不支持聚合帧(vnet_hdr)写入"), 1u);

  pending = flow(IpVersion::V4, {1000, 1000, 500});
  FrameWriter busy = [&](std::span<const std::uint8_t>) -> std::expected<void, FrameWriteError> {
    ++calls;
    // The true in FrameWriteError marks would-block here, as the retry count and the eagain
    // counter show.
    return std::unexpected(FrameWriteError{true, {}});
  };
  tun_pending_flush(pending, "qf0", true, busy, eagain);
  EXPECT_EQ(calls, 4) << "one write and three retries";
  EXPECT_EQ(eagain, 1u);
  // The three packets coalesce into one 2564-byte frame: a 12-byte header, 52 header bytes, and
  // 1000 + 1000 + 500 payload bytes. It is dropped after retries run out.
  EXPECT_EQ(cap.count("写 qf0 聚合帧持续 EAGAIN,重试用尽丢弃整帧 frame_len=2564 total=1"), 1u);

  std::vector<std::size_t> lens;
  pending = flow(IpVersion::V4, {1000, 1000, 1000});
  pending[1][20 + 13] |= kTcpSyn;
  FrameWriter fails = [&](std::span<const std::uint8_t> f) -> std::expected<void, FrameWriteError> {
    lens.push_back(f.size());
    return std::unexpected(FrameWriteError{false, "设备已关闭"});
  };
  // SYN on the middle packet keeps all three apart. Each write fails with a non-would-block error,
  // which is logged once with no retry.
  tun_pending_flush(pending, "qf0", true, fails, eagain);
  EXPECT_EQ(lens.size(), 3u);
  EXPECT_EQ(cap.count("写 qf0 失败(聚合帧):设备已关闭"), 3u);
}

}  // namespace
}  // namespace qf::mesh0
