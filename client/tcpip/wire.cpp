/*
 * Turns received IPv4 packets into Segment values, or into a Drop reason, and writes outgoing
 * SegmentOut values into packet buffers. parse_packet checks the IP header, its checksum,
 * fragmentation and protocol, then the TCP header, the TCP checksum over the pseudo-header, and
 * last the options. write_packet takes the IP total length from the buffer's size, so the caller
 * passes a buffer of exactly packet_length(s, payload) bytes. Both directions share the
 * ones'-complement helpers: checksum_add accumulates and checksum_fold reduces to 16 bits.
 */
#include "client/tcpip/wire.hpp"

#include "mesh0/base/byte_order.hpp"

#include <cstring>

namespace qf::tcpip {

using mesh0::load_be16;
using mesh0::load_be32;
using mesh0::store_be16;
using mesh0::store_be32;

// Adds the data as big-endian 16-bit words to `sum`; an odd last byte counts as the high byte of a
// zero-padded word. Carries fold back into 32 bits, so calls can be chained over several pieces.
std::uint32_t checksum_add(std::uint32_t sum, std::span<const std::uint8_t> data) {
  std::size_t n = data.size();
  const std::uint8_t* p = data.data();
  std::uint64_t acc = sum;
  std::size_t i = 0;
  for (; i + 1 < n; i += 2) acc += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  if (i < n) acc += static_cast<std::uint32_t>(p[i] << 8);
  while (acc >> 32) acc = (acc & 0xFFFFFFFF) + (acc >> 32);
  return static_cast<std::uint32_t>(acc);
}

// A header whose stored checksum is right sums to 0xFFFF here, which the parser tests; the writer
// stores the complement of this fold.
std::uint16_t checksum_fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

namespace {

// The IPv4 pseudo-header: both addresses as 16-bit halves, protocol 6 and the TCP length, left
// unfolded for checksum_add.
std::uint32_t pseudo_header_sum(std::uint32_t src, std::uint32_t dst, std::size_t tcp_len) {
  std::uint32_t sum = (src >> 16) + (src & 0xFFFF) + (dst >> 16) + (dst & 0xFFFF);
  return sum + 6 + static_cast<std::uint32_t>(tcp_len);
}

// Reads the TCP options; false when one does not fit. The MSS option counts
// only on a SYN and only with its length of 4.
bool parse_options(std::span<const std::uint8_t> opts, Segment& seg) {
  std::size_t i = 0;
  while (i < opts.size()) {
    std::uint8_t kind = opts[i];
    if (kind == 0) return true;
    if (kind == 1) {
      ++i;
      continue;
    }
    // Every kind other than 0 and 1 needs a length byte that counts kind and length; below 2 the
    // scan could not advance, so the packet is rejected.
    if (i + 1 >= opts.size()) return false;
    std::size_t len = opts[i + 1];
    if (len < 2 || i + len > opts.size()) return false;
    if (kind == 2) {
      // An MSS option of the wrong length fails the whole packet, even on a segment without SYN.
      if (len != 4) return false;
      if (seg.has(kSyn)) seg.mss = load_be16(&opts[i + 2]);
    }
    if (kind == 4 && len == 2 && seg.has(kSyn)) seg.sack_permitted = true;
    // Each block is 8 bytes; only the highest right edge is kept, compared in sequence space, so
    // an edge of 0x10 beats 0xFFFFFFF0 across the wrap.
    if (kind == 5 && len >= 10 && (len - 2) % 8 == 0) {
      for (std::size_t b = i + 2; b < i + len; b += 8) {
        std::uint32_t right = load_be32(&opts[b + 4]);
        if (!seg.sack_high || static_cast<std::int32_t>(right - *seg.sack_high) > 0) seg.sack_high = right;
      }
    }
    i += len;
  }
  return true;
}

}  // namespace

Parsed parse_packet(std::span<const std::uint8_t> packet) {
  Parsed out;
  auto fail = [&](Drop d) {
    out.drop = d;
    return out;
  };
  if (packet.size() < kIpHeader) return fail(Drop::kMalformed);
  const std::uint8_t* p = packet.data();
  if ((p[0] >> 4) != 4) return fail(Drop::kMalformed);
  // IHL counts 32-bit words. A total length shorter than the packet leaves trailing padding
  // unread.
  std::size_t ihl = (p[0] & 0x0Fu) * 4u;
  std::size_t total = load_be16(p + 2);
  if (ihl < kIpHeader || ihl > packet.size() || total < ihl || total > packet.size()) return fail(Drop::kMalformed);
  if (checksum_fold(checksum_add(0, packet.first(ihl))) != 0xFFFF) return fail(Drop::kChecksum);
  std::uint16_t frag = load_be16(p + 6);
  // Any fragment, by the more-fragments flag or a nonzero offset, is dropped; nothing is
  // reassembled.
  if ((frag & 0x2000) || (frag & 0x1FFF)) return fail(Drop::kFragment);
  if (p[9] != 6) return fail(Drop::kNotTcp);
  auto tcp = packet.subspan(ihl, total - ihl);
  if (tcp.size() < kTcpHeader) return fail(Drop::kMalformed);
  // The data offset counts 32-bit words in the upper nibble, so it covers 20 to 60 bytes.
  std::size_t off = (tcp[12] >> 4) * 4u;
  if (off < kTcpHeader || off > tcp.size()) return fail(Drop::kMalformed);
  Segment& s = out.seg;
  s.src = load_be32(p + 12);
  s.dst = load_be32(p + 16);
  std::uint32_t sum = checksum_add(pseudo_header_sum(s.src, s.dst, tcp.size()), tcp);
  if (checksum_fold(sum) != 0xFFFF) return fail(Drop::kChecksum);
  s.sport = load_be16(&tcp[0]);
  s.dport = load_be16(&tcp[2]);
  s.seq = load_be32(&tcp[4]);
  s.ack = load_be32(&tcp[8]);
  s.flags = tcp[13] & 0x3F;
  s.window = load_be16(&tcp[14]);
  if (!parse_options(tcp.subspan(kTcpHeader, off - kTcpHeader), s)) return fail(Drop::kOptions);
  s.payload = tcp.subspan(off);
  return out;
}

namespace {

std::size_t options_length(const SegmentOut& s) {
  // Each option is padded to 4 bytes with NOPs; SACK blocks add 8 bytes each after a 4-byte head,
  // so three blocks take 28 bytes.
  return (s.mss ? 4 : 0) + (s.sack_permitted ? 4 : 0) + (s.sack_count ? 4 + 8u * s.sack_count : 0);
}

}  // namespace

std::size_t packet_length(const SegmentOut& s, std::size_t payload_len) {
  return kIpHeader + kTcpHeader + options_length(s) + payload_len;
}

void write_packet(const SegmentOut& s, std::uint16_t ip_id, std::span<const std::uint8_t> part1,
                  std::span<const std::uint8_t> part2, std::span<std::uint8_t> packet) {
  std::uint8_t* p = packet.data();
  std::size_t tcp_hdr = kTcpHeader + options_length(s);
  p[0] = 0x45;
  store_be16(p + 2, static_cast<std::uint16_t>(packet.size()));
  store_be16(p + 4, ip_id);
  p[8] = kTtl;
  p[9] = 6;
  store_be32(p + 12, s.src);
  store_be32(p + 16, s.dst);
  store_be16(p + 10, static_cast<std::uint16_t>(~checksum_fold(checksum_add(0, packet.first(kIpHeader)))));

  std::uint8_t* t = p + kIpHeader;
  store_be16(t, s.sport);
  store_be16(t + 2, s.dport);
  store_be32(t + 4, s.seq);
  store_be32(t + 8, s.ack);
  // The header length in words goes into the data offset nibble; options_length is always a
  // multiple of 4, so this division is exact.
  t[12] = static_cast<std::uint8_t>((tcp_hdr / 4) << 4);
  t[13] = s.flags;
  store_be16(t + 14, s.window);
  std::uint8_t* o = t + kTcpHeader;
  if (s.mss) {
    o[0] = 2;
    o[1] = 4;
    store_be16(o + 2, *s.mss);
    o += 4;
  }
  if (s.sack_permitted) {
    o[0] = o[1] = 1;
    o[2] = 4;
    o[3] = 2;
    o += 4;
  }
  if (s.sack_count) {
    o[0] = o[1] = 1;
    o[2] = 5;
    o[3] = static_cast<std::uint8_t>(2 + 8 * s.sack_count);
    o += 4;
    for (std::uint8_t i = 0; i < s.sack_count; ++i, o += 8) {
      store_be32(o, s.sack[i][0]);
      store_be32(o + 4, s.sack[i][1]);
    }
  }
  std::uint8_t* data = t + tcp_hdr;
  if (!part1.empty()) std::memcpy(data, part1.data(), part1.size());
  if (!part2.empty()) std::memcpy(data + part1.size(), part2.data(), part2.size());
  auto tcp = packet.subspan(kIpHeader);
  // The TCP checksum covers header, options and data, so it is computed only after all of them are
  // written.
  std::uint32_t sum = checksum_add(pseudo_header_sum(s.src, s.dst, tcp.size()), tcp);
  store_be16(t + 16, static_cast<std::uint16_t>(~checksum_fold(sum)));
}

}  // namespace qf::tcpip
