// What the interface takes from outside and what it answers when no socket
// wants a packet.

#include "tests/client/tcpip/stack_fixture.hpp"

#include "mesh0/base/byte_order.hpp"

#include <functional>

namespace qf::tcpip::test {
namespace {

using Mutate = std::function<void(Packet&)>;

// Recomputes the IPv4 header checksum after a test changed the header.
void fix_ip_checksum(Packet& p) {
  // The header length is the low nibble of byte 0 in 32-bit words (0x45 gives 20); the clamp keeps
  // the summed span inside packets cut shorter than their header claims.
  std::size_t ihl = std::min<std::size_t>((p[0] & 0x0F) * 4u, p.size());
  // The checksum field must be zero while summing, or the old value would enter the new sum.
  p[10] = p[11] = 0;
  // The one's complement of the folded sum goes big-endian into bytes 10 and 11.
  mesh0::store_be16(&p[10], static_cast<std::uint16_t>(~checksum_fold(checksum_add(0, std::span(p).first(ihl)))));
}

// Recomputes the TCP checksum over what the total length holds.
void fix_tcp_checksum(Packet& p) {
  std::size_t ihl = (p[0] & 0x0F) * 4u;
  std::size_t total = mesh0::load_be16(&p[2]);
  p[ihl + 16] = p[ihl + 17] = 0;
  std::uint32_t src = mesh0::load_be32(&p[12]), dst = mesh0::load_be32(&p[16]);
  // The pseudo-header adds the addresses as 16-bit halves, protocol 6 and the TCP length; for the
  // 140-byte data packet with a 20-byte IP header that length is 120.
  std::uint32_t sum =
      (src >> 16) + (src & 0xFFFF) + (dst >> 16) + (dst & 0xFFFF) + 6 + static_cast<std::uint32_t>(total - ihl);
  // Sums only up to the total length, so bytes past it do not enter the checksum.
  sum = checksum_add(sum, std::span(p).subspan(ihl, total - ihl));
  mesh0::store_be16(&p[ihl + 16], static_cast<std::uint16_t>(~checksum_fold(sum)));
}

// A SYN with TCP options `opts` (padded to a multiple of 4 with EOL).
Packet syn_with_options(std::vector<std::uint8_t> opts) {
  while (opts.size() % 4) opts.push_back(0);
  // 40 bytes are the 20-byte IPv4 header and the 20-byte TCP header without options.
  Packet p(40 + opts.size(), 0);
  SegmentOut s{kPeerAddr, kServAddr, kPeerPort, kServPort, 1000, 0, kSyn, 65535, std::nullopt};
  // The SYN is written into the 40-byte prefix without an MSS option; the lengths are patched
  // after the options go in.
  write_packet(s, 1, {}, {}, std::span(p).first(40));
  // Only the low byte of the total length is set; the high byte stays as write_packet wrote it for
  // 40 bytes, which holds while packets stay under 256 bytes.
  p[3] = static_cast<std::uint8_t>(p.size());
  std::copy(opts.begin(), opts.end(), p.begin() + 40);
  // The data offset, in 32-bit words, sits in the top nibble of TCP byte 12: eight option bytes
  // give (20 + 8) / 4 = 7, so 0x70.
  p[32] = static_cast<std::uint8_t>(((20 + opts.size()) / 4) << 4);
  // The IP checksum goes first here, though the TCP sum needs only the total length set above, not
  // the IP checksum.
  fix_ip_checksum(p);
  fix_tcp_checksum(p);
  return p;
}

struct DropCase {
  const char* name;
  Mutate mutate;
  // Points at the one InterfaceStats field this case must raise, so one loop checks every case.
  std::uint64_t InterfaceStats::*counter;
};

class DropTable : public StackFixture {};

TEST_F(DropTable, BadPacketsAreDroppedCountedAndUnanswered) {
  std::vector<std::uint8_t> data(100, 0xAB);
  // Each mutation breaks one field of a valid 140-byte ACK: byte 0 carries version and header
  // length (0x44 is 16 bytes), bytes 2–3 the total length (39 leaves no room for a 20-byte TCP
  // header), byte 36 is the high byte of the TCP checksum, bytes 6–7 the fragment flags and
  // offset, byte 9 the protocol, and byte 32 the TCP data offset (0x40 is 16 bytes, below the
  // minimum).
  const DropCase cases[] = {
      {"empty", [](Packet& p) { p.clear(); }, &InterfaceStats::malformed},
      {"19 bytes", [](Packet& p) { p.resize(19); }, &InterfaceStats::malformed},
      {"version 6", [](Packet& p) { p[0] = 0x65; }, &InterfaceStats::malformed},
      {"header length 16", [](Packet& p) { p[0] = 0x44; }, &InterfaceStats::malformed},
      {"header length past the end", [](Packet& p) { p.resize(40), p[0] = 0x4F, p[3] = 40; },
       &InterfaceStats::malformed},
      {"total length past the end", [](Packet& p) { mesh0::store_be16(&p[2], 1000), fix_ip_checksum(p); },
       &InterfaceStats::malformed},
      {"total length below the header", [](Packet& p) { mesh0::store_be16(&p[2], 19), fix_ip_checksum(p); },
       &InterfaceStats::malformed},
      {"no room for the TCP header", [](Packet& p) { mesh0::store_be16(&p[2], 39), fix_ip_checksum(p); },
       &InterfaceStats::malformed},
      {"IP checksum", [](Packet& p) { p[10] ^= 1; }, &InterfaceStats::bad_checksum},
      {"TCP checksum", [](Packet& p) { p[36] ^= 1; }, &InterfaceStats::bad_checksum},
      {"payload byte flipped", [](Packet& p) { p.back() ^= 0x40; }, &InterfaceStats::bad_checksum},
      {"more fragments", [](Packet& p) { p[6] = 0x20, fix_ip_checksum(p); }, &InterfaceStats::fragments},
      {"fragment offset", [](Packet& p) { p[7] = 0x10, fix_ip_checksum(p); }, &InterfaceStats::fragments},
      {"UDP", [](Packet& p) { p[9] = 17, fix_ip_checksum(p); }, &InterfaceStats::not_tcp},
      {"data offset 4", [](Packet& p) { p[32] = 0x40, fix_tcp_checksum(p); }, &InterfaceStats::malformed},
      {"data offset past the end", [](Packet& p) { p.resize(40), p[3] = 40, fix_ip_checksum(p), p[32] = 0x60; },
       &InterfaceStats::malformed},
      {"broadcast destination",
       [](Packet& p) { std::fill(&p[16], &p[20], 0xFF), fix_ip_checksum(p), fix_tcp_checksum(p); },
       &InterfaceStats::not_ours},
      {"subnet broadcast",
       [](Packet& p) { mesh0::store_be32(&p[16], 0x0A6300FF), fix_ip_checksum(p), fix_tcp_checksum(p); },
       &InterfaceStats::not_ours},
      {"multicast source",
       [](Packet& p) { mesh0::store_be32(&p[12], 0xE0000001), fix_ip_checksum(p), fix_tcp_checksum(p); },
       &InterfaceStats::not_ours},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An ACK with data to nobody would be answered with a reset.
    Packet p = make_packet(from_peer(kAck | kPsh, 5, 6), data);
    // Mutating a freshly built packet means each case differs from a valid packet in just the one
    // field it names.
    c.mutate(p);
    // A snapshot, because counters accumulate over all cases on the shared fixture and are
    // compared as increments.
    InterfaceStats before = iface.stats();
    inject(p);
    EXPECT_TRUE(poll().empty());
    EXPECT_EQ(iface.stats().*c.counter, before.*c.counter + 1);
    EXPECT_EQ(iface.stats().resets_sent, before.resets_sent);
  }
}

TEST_F(DropTable, BytesBeyondTheTotalLengthAreIgnored) {
  // Five bytes past the total length: they must be ignored, leaving a valid ACK to no socket.
  Packet p = make_packet(from_peer(kAck, 5, 6));
  p.insert(p.end(), {1, 2, 3, 4, 5});
  inject(p);
  auto out = poll();
  ASSERT_EQ(out.size(), 1u);  // read as the ACK it is, and reset
  EXPECT_EQ(out[0].flags, kRst);
}

TEST_F(DropTable, IpOptionsAreSkipped) {
  Packet plain = make_packet(from_peer(kSyn, 1000));
  // The IP header is copied, four option bytes follow it, then the TCP part; 0x46 sets the header
  // length to 6 words, 24 bytes.
  Packet p(plain.size() + 4, 0);
  std::copy(plain.begin(), plain.begin() + 20, p.begin());
  p[20] = 1, p[21] = 1, p[22] = 1, p[23] = 0;  // NOP NOP NOP EOL
  std::copy(plain.begin() + 20, plain.end(), p.begin() + 24);
  p[0] = 0x46;
  // The TCP checksum stays valid: its pseudo-header uses the TCP length and addresses, neither
  // changed by IP options.
  mesh0::store_be16(&p[2], static_cast<std::uint16_t>(p.size()));
  fix_ip_checksum(p);
  // A listener is needed: the SYN-ACK shows the TCP header was found after the options.
  listener();
  inject(p);
  auto out = poll();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, kSyn | kAck);
}

struct OptionCase {
  const char* name;
  std::vector<std::uint8_t> opts;
  std::optional<std::uint16_t> send_mss;  // none: the SYN is dropped
};

TEST_F(DropTable, MssOptionAndOddOptions) {
  // send_mss is what we use toward the peer: its MSS clamped between kMinMss and our 1360,
  // kDefaultMss when absent or after EOL; a malformed option length or an option running past the
  // header drops the SYN.
  const OptionCase cases[] = {
      {"no options", {}, kDefaultMss},
      {"MSS 1200", {2, 4, 0x04, 0xB0}, 1200},
      {"MSS above ours", {2, 4, 0x23, 0x28}, 1360},
      {"MSS 10", {2, 4, 0, 10}, kMinMss},
      {"MSS 0", {2, 4, 0, 0}, kMinMss},
      {"NOPs then MSS", {1, 1, 1, 2, 4, 0x03, 0xE8}, 1000},
      {"MSS after EOL is not read", {0, 0, 0, 0, 2, 4, 0x03, 0xE8}, kDefaultMss},
      {"unknown option then MSS", {30, 3, 9, 2, 4, 0x03, 0xE8}, 1000},
      {"MSS of length 3", {2, 3, 5, 1}, std::nullopt},
      {"MSS of length 5", {2, 5, 5, 0, 0}, std::nullopt},
      {"option length 0", {9, 0, 2, 4, 0x03, 0xE8}, std::nullopt},
      {"option length 1", {9, 1, 0, 0}, std::nullopt},
      {"option past the header", {1, 1, 1, 9}, std::nullopt},
      {"MSS cut short", {1, 1, 1, 2}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh listener each case, removed at the end, so every SYN meets a socket in Listen.
    auto h = listener();
    inject(syn_with_options(c.opts));
    auto out = poll();
    if (!c.send_mss) {
      EXPECT_TRUE(out.empty());
      EXPECT_EQ(sock(h).state(), TcpState::kListen);
    } else {
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].flags, kSyn | kAck);
      EXPECT_EQ(out[0].mss, std::optional<std::uint16_t>(1360));  // MTU 1400 - 40
      EXPECT_EQ(sock(h).send_mss(), *c.send_mss);
    }
    sockets.remove(h);
  }
}

struct ResetCase {
  const char* name;
  std::uint8_t flags;
  std::size_t payload;
  std::uint8_t want_flags;
  std::uint32_t want_seq, want_ack;
};

TEST_F(DropTable, NoSocketAnswersWithTheResetRfc9293Gives) {
  // With ACK set the reset takes its sequence from the segment's ack (7777) and carries no ACK;
  // otherwise sequence 0 and ack = seq + payload + SYN + FIN, so SYN FIN at 500 gives 502 and 20
  // bytes of bare data 520.
  const ResetCase cases[] = {
      {"SYN", kSyn, 0, kRst | kAck, 0, 501},
      {"SYN with data", kSyn, 10, kRst | kAck, 0, 511},
      {"SYN FIN", kSyn | kFin, 0, kRst | kAck, 0, 502},
      {"ACK", kAck, 0, kRst, 7777, 0},
      {"ACK with data", kAck | kPsh, 30, kRst, 7777, 0},
      {"FIN ACK", kFin | kAck, 0, kRst, 7777, 0},
      {"bare data", 0, 20, kRst | kAck, 0, 520},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> data(c.payload, 1);
    // The ack field is 7777 only when the ACK flag is set, else 0.
    inject(from_peer(c.flags, 500, (c.flags & kAck) ? 7777 : 0), data);
    auto out = poll();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, c.want_flags);
    EXPECT_EQ(out[0].seq, c.want_seq);
    EXPECT_EQ(out[0].ack, c.want_ack);
    // The reply swaps addresses and ports, coming from the endpoint the segment was sent to.
    EXPECT_EQ(out[0].src, kServAddr);
    EXPECT_EQ(out[0].dst, kPeerAddr);
    EXPECT_EQ(out[0].sport, kServPort);
    EXPECT_EQ(out[0].dport, kPeerPort);
  }
  // A reset, with or without ACK, is never answered.
  inject(from_peer(kRst, 500));
  inject(from_peer(kRst | kAck, 500, 9));
  EXPECT_TRUE(poll().empty());
}

TEST_F(DropTable, AcceptanceNeedsAnyIpAndARoute) {
  listener();
  // Baseline: the fixture's interface, with any-IP and a route, answers the SYN.
  inject(from_peer(kSyn, 1));
  EXPECT_EQ(poll().size(), 1u);

  // Built from config() alone, so any-IP stays off; it polls the same device and sockets as the
  // fixture's interface, whose listener would otherwise answer.
  Interface plain(config());  // any-IP off, a route
  EXPECT_TRUE(plain.add_default_route(kOurAddr).has_value());
  inject(from_peer(kSyn, 1));
  plain.poll(now, dev, sockets);
  EXPECT_TRUE(dev.out.empty());
  EXPECT_EQ(plain.stats().not_ours, 1u);

  // Any-IP on but no route: the SYN is still dropped unanswered.
  Interface no_route(config());  // any-IP on, no route
  no_route.set_any_ip(true);
  inject(from_peer(kSyn, 1));
  no_route.poll(now, dev, sockets);
  EXPECT_TRUE(dev.out.empty());

  // Its own address needs neither.
  SegmentOut own{kPeerAddr, kOurAddr, kPeerPort, 22, 1, 0, kSyn, 100, std::nullopt};
  // Sent to the interface's own address on port 22: plain takes it without any-IP, and with no
  // socket there answers with a reset.
  inject(own);
  plain.poll(now, dev, sockets);
  ASSERT_EQ(dev.out.size(), 1u);
  EXPECT_EQ(parse_packet(dev.out.front()).seg.flags, kRst | kAck);
}

TEST_F(DropTable, RouteTableFillsUp) {
  Interface i(config());
  // kMaxRoutes copies of one route are all accepted; the table holds duplicates, and the next add
  // fails.
  for (std::size_t n = 0; n < Interface::kMaxRoutes; ++n) EXPECT_TRUE(i.add_route({0x0A000000, 8, kOurAddr}));
  auto full = i.add_default_route(kOurAddr);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), "route table full");
}

}  // namespace
}  // namespace qf::tcpip::test
