/*
 * Turns offload-header frames read from the device into plain IP packets, and turns plain TCP
 * packets bound for the device back into offload-header frames. On the read side, `vnet_split`
 * decodes the 12-byte header. For a TCP super-frame it cuts the payload into segments through
 * `tcp_view_parse` and `segment_append`, patching lengths, IPv4 id, sequence, flags and checksums
 * in each one; any other frame is copied as one packet with its checksum completed. On the write
 * side, `tun_pending_flush` passes the queue to `tun_coalesce`, where a `Coalescer` keeps one open
 * group of members that point into the caller's packets, so those packets must outlive coalescing.
 * Each resulting frame then goes through `vnet_frame_write_check` and the writer, with bounded
 * would-block retries; the rest keeps saturating read counters and rate-limited log lines.
 */
#include "mesh0/device/tun_offload.hpp"

#include "mesh0/log.hpp"
#include "mesh0/base/byte_order.hpp"
#include "mesh0/base/engine_clock.hpp"

#include <algorithm>
#include <atomic>
#include <fmt/format.h>
#include <limits>
#include <thread>

namespace qf::mesh0 {
namespace {

// Engine bookkeeping logs here; the module's own unknown-GSO warning uses kTunOffloadLogTarget
// instead.
constexpr std::string_view kEngineLogTarget = "qf_mesh0::mesh0::engine";
constexpr std::uint8_t kIpProtoTcp = 6;
constexpr std::size_t kIpv6HdrLen = 40;
constexpr std::size_t kTcpMinHdrLen = 20;
constexpr std::size_t kTcpSeqOff = 4;
constexpr std::size_t kTcpFlagsOff = 13;
constexpr std::size_t kTcpCsumOff = 16;
// A segment carrying any of these flags is never merged; FIN and PSH are allowed but close the
// group they join.
constexpr std::uint8_t kTcpForbiddenCoalesce = kTcpCwr | kTcpEce | kTcpUrg | kTcpRst | kTcpSyn;
// Rate limit for warnings: the first event and then every 512th one is logged loudly.
constexpr std::uint64_t kLogEvery = 512;
// One first attempt plus up to this many retries, so at most 4 writes per frame.
constexpr int kWouldBlockRetries = 3;

// Little-endian, the byte order of the offload header fields, unlike the big-endian IP and TCP
// fields.
std::uint16_t get_le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
void put_le16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

std::string_view ip_name(IpVersion v) { return v == IpVersion::V4 ? "v4" : "v6"; }

// ---- TCP parse ------------------------------------------------------------

std::optional<std::size_t> ipv4_hdr_len(std::span<const std::uint8_t> p) {
  // Accepts only an unfragmented TCP packet whose total-length field equals the span size. Masking
  // with 0x3FFF keeps MF and the 13-bit offset but ignores DF, so DF packets pass.
  if (p.size() < 20) return std::nullopt;
  std::size_t ihl = p[0] & 0x0F;
  if (ihl < 5 || p.size() < ihl * 4) return std::nullopt;
  if (load_be16(&p[2]) != p.size() || p[9] != kIpProtoTcp) return std::nullopt;
  if ((load_be16(&p[6]) & 0x3FFF) != 0) return std::nullopt;  // MF or fragment offset
  return ihl * 4;
}

// Only the fixed 40-byte header with TCP as the next header is accepted, so any extension header
// rejects the packet; payload length plus 40 must equal the span size.
std::optional<std::size_t> ipv6_hdr_len(std::span<const std::uint8_t> p) {
  if (p.size() < kIpv6HdrLen) return std::nullopt;
  if (load_be16(&p[4]) + kIpv6HdrLen != p.size() || p[6] != kIpProtoTcp) return std::nullopt;
  return kIpv6HdrLen;
}

// ---- checksums --------------------------------------------------------------

void ipv4_hdr_csum_fill(std::uint8_t* ip, std::size_t ip_hdr_len) {
  // The field is zeroed first so the old checksum stays out of the sum; storing the complement
  // makes the whole header fold to 0xFFFF.
  store_be16(ip + 10, 0);
  store_be16(ip + 10, static_cast<std::uint16_t>(~csum_fold(csum_add(0, {ip, ip_hdr_len}))));
}

// Recomputes the full TCP checksum of a packet whose headers start at `ip`.
void tcp_csum_fill(std::uint8_t* ip, std::size_t len, const TcpView& v) {
  std::uint8_t* tcp = ip + v.ip_hdr_len;
  std::size_t tcp_len = len - v.ip_hdr_len;
  // Zeroed before summing, for the same reason as the IPv4 header checksum.
  store_be16(tcp + kTcpCsumOff, 0);
  std::uint64_t acc = tcp_pseudo_sum({ip, len}, v.ip, tcp_len);
  acc = csum_add(acc, {tcp, tcp_len});
  store_be16(tcp + kTcpCsumOff, static_cast<std::uint16_t>(~csum_fold(acc)));
}

// ---- splitting ----------------------------------------------------------------

std::uint8_t segment_flags(std::uint8_t flags, std::size_t i, std::size_t n) {
  // FIN and PSH stay only on the last segment, CWR only on the first. Example: n=3 with ACK|PSH
  // gives ACK, ACK, ACK|PSH.
  if (i + 1 != n) flags &= static_cast<std::uint8_t>(~(kTcpFin | kTcpPsh));
  if (i != 0) flags &= static_cast<std::uint8_t>(~kTcpCwr);
  return flags;
}

// Appends segment i of n: the super-frame's headers, the payload slice
// [i * gso, ...), then patches lengths, id, sequence, flags and checksums.
void segment_append(std::span<const std::uint8_t> pkt, const TcpView& v, std::size_t gso, std::size_t i, std::size_t n,
                    PacketBytes& out, SegmentList& segs) {
  std::size_t hdr = v.hdr_len();
  std::size_t start = i * gso;
  // The last segment takes the remainder. Example: payload 3000 with gso 1400 gives starts 0,
  // 1400, 2800 and lengths 1400, 1400, 200.
  std::size_t plen = std::min(gso, v.payload_len - start);
  std::size_t off = out.size();
  out.insert(out.end(), pkt.begin(), pkt.begin() + static_cast<std::ptrdiff_t>(hdr));
  auto body = pkt.subspan(hdr + start, plen);
  out.insert(out.end(), body.begin(), body.end());
  // Pointers are taken only after both inserts, because an insert may reallocate `out`; `off` is
  // recorded before them for the same reason.
  std::uint8_t* ip = out.data() + off;
  std::uint8_t* tcp = ip + v.ip_hdr_len;
  if (v.ip == IpVersion::V4) {
    store_be16(ip + 2, static_cast<std::uint16_t>(hdr + plen));
    // Each segment's IPv4 id is the super-frame's id plus its index, wrapping at 16 bits; can_join
    // expects exactly this sequence when merging.
    store_be16(ip + 4, static_cast<std::uint16_t>(v.ip_id + i));
    ipv4_hdr_csum_fill(ip, v.ip_hdr_len);
  } else {
    // The IPv6 payload length excludes the 40-byte fixed header.
    store_be16(ip + 4, static_cast<std::uint16_t>(v.tcp_hdr_len + plen));
  }
  // Sequence numbers advance by the payload offset and wrap modulo 2^32.
  store_be32(tcp + kTcpSeqOff, static_cast<std::uint32_t>(v.seq + static_cast<std::uint32_t>(start)));
  tcp[kTcpFlagsOff] = segment_flags(v.flags, i, n);
  // The TCP checksum is computed last because it covers the IP fields patched above.
  tcp_csum_fill(ip, hdr + plen, v);
  segs.push_back({off, hdr + plen});
}

std::expected<void, std::string> tcp_segment(std::span<const std::uint8_t> pkt, std::uint8_t gso_type, std::size_t gso,
                                             PacketBytes& out, SegmentList& segs) {
  // Rejected here because gso is the divisor in the segment count below.
  if (gso == 0) return std::unexpected(std::string("vnet 头 gso_size=0,无法拆段"));
  auto v = tcp_view_parse(pkt);
  if (!v) {
    return std::unexpected(
        fmt::format("vnet 头声称 TCP GSO 但包解析失败(首字节 0x{:02x},长度 {})", pkt.empty() ? 0 : pkt[0], pkt.size()));
  }
  // Only TCPv4 or TCPv6 types reach this function, so anything other than V6 means V4.
  IpVersion want = gso_type == kVnetGsoTcpV6 ? IpVersion::V6 : IpVersion::V4;
  if (v->ip != want) {
    return std::unexpected(fmt::format("vnet 头 gso_type 与 IP 版本不符(gso 说 {},包是 {})",
                                       want == IpVersion::V4 ? "TCPv4" : "TCPv6", ip_name(v->ip)));
  }
  // An empty payload still yields one header-only segment. Example: payload 2900 with gso 1448
  // gives (2900+1447)/1448 = 3.
  std::size_t n = v->payload_len == 0 ? 1 : (v->payload_len + gso - 1) / gso;
  // Every segment repeats the full headers, so the space needed is headers times n plus the
  // payload.
  out.reserve(v->hdr_len() * n + v->payload_len);
  segs.reserve(n);
  for (std::size_t i = 0; i < n; ++i) segment_append(pkt, *v, gso, i, n, out, segs);
  return {};
}

void unknown_gso_warn(std::uint8_t gso_type) {
  // One counter shared by all callers; relaxed ordering is enough because it only throttles the
  // warning.
  static std::atomic<std::uint64_t> seen{0};
  if (seen.fetch_add(1, std::memory_order_relaxed) % kLogEvery == 0) {
    log::warn(kTunOffloadLogTarget, "vnet 头带了未启用的 GSO 类型,按单包透传", {{"gso_type", gso_type}});
  }
}

// ---- coalescing ---------------------------------------------------------------

struct Member {
  // Points into the caller's packet, which must stay alive until the group is flushed.
  const PacketBytes* pkt;
  TcpView v;
};

// Segments with no payload, such as pure ACKs, are never merged.
bool coalesce_candidate(const TcpView& v) { return v.payload_len > 0 && (v.flags & kTcpForbiddenCoalesce) == 0; }

// The packet's IPv4 header checksum and TCP checksum verify. A coalesced
// frame carries one header whose checksum the device completes over all
// payloads, so a damaged segment inside it would never be checked: only
// segments that verify are merged, and one that fails is written alone,
// where the system checks it (and drops it) as it would any plain packet.
bool checksums_ok(const PacketBytes& p, const TcpView& v) {
  if (v.ip == IpVersion::V4 && csum_fold(csum_add(0, {p.data(), v.ip_hdr_len})) != 0xFFFF) return false;
  const std::size_t tcp_len = p.size() - v.ip_hdr_len;
  std::uint64_t acc = tcp_pseudo_sum(p, v.ip, tcp_len);
  acc = csum_add(acc, {p.data() + v.ip_hdr_len, tcp_len});
  return csum_fold(acc) == 0xFFFF;
}

// The caller must ensure both buffers hold at least `to` bytes; can_join checks equal header
// lengths before using this.
bool bytes_equal(const PacketBytes& a, const PacketBytes& b, std::size_t from, std::size_t to) {
  return std::equal(a.begin() + static_cast<std::ptrdiff_t>(from), a.begin() + static_cast<std::ptrdiff_t>(to),
                    b.begin() + static_cast<std::ptrdiff_t>(from));
}

// IP headers equal except the length, identification and header checksum
// (IPv4) or the payload length (IPv6).
bool ip_headers_match(const PacketBytes& f, const PacketBytes& p, const TcpView& v) {
  // IPv6 skips bytes 4–5 (payload length). IPv4 skips bytes 2–3 (total length), 4–5 (id) and 10–11
  // (header checksum).
  if (v.ip == IpVersion::V6) return bytes_equal(f, p, 0, 4) && bytes_equal(f, p, 6, kIpv6HdrLen);
  return bytes_equal(f, p, 0, 2) && bytes_equal(f, p, 6, 10) && bytes_equal(f, p, 12, v.ip_hdr_len);
}

// TCP headers equal in ports, acknowledgement, data offset, window, urgent
// pointer and options.
bool tcp_headers_match(const PacketBytes& f, const PacketBytes& p, const TcpView& v) {
  // Skips the sequence number (4–7), the flags byte (13) and the checksum (16–17).
  std::size_t t = v.ip_hdr_len;
  return bytes_equal(f, p, t, t + 4) && bytes_equal(f, p, t + 8, t + 13) && bytes_equal(f, p, t + 14, t + 16) &&
         bytes_equal(f, p, t + 18, t + v.tcp_hdr_len);
}

class Coalescer {
 public:
  // Stores a reference, so the output vector must outlive the Coalescer.
  explicit Coalescer(std::vector<PacketBytes>& out) : out_(out) {}

  void push(const PacketBytes& pkt) {
    auto v = tcp_view_parse(pkt);
    // A packet that cannot be merged first flushes the open group and is then emitted alone, so
    // output order matches input order.
    if (!v || !coalesce_candidate(*v) || !checksums_ok(pkt, *v)) {
      flush();
      emit_alone(pkt);
      return;
    }
    // A packet that cannot join starts a new group; a group left with one member is emitted alone
    // with a zero header.
    if (group_.empty() || !can_join(pkt, *v)) {
      flush();
      group_.push_back({&pkt, *v});
      sum_ = v->payload_len;
      closed_ = false;
      return;
    }
    group_.push_back({&pkt, *v});
    sum_ += v->payload_len;
    const TcpView& f = group_.front().v;
    // After a PSH/FIN segment or one shorter than the first, the group is closed, because
    // splitting yields equal segments with only the last one different.
    closed_ = (v->flags & (kTcpPsh | kTcpFin)) != 0 || v->payload_len < f.payload_len;
  }

  void flush() {
    // An empty group emits nothing.
    if (group_.size() == 1) emit_alone(*group_.front().pkt);
    if (group_.size() > 1) emit_group();
    group_.clear();
    sum_ = 0;
    closed_ = false;
  }

 private:
  bool can_join(const PacketBytes& p, const TcpView& v) const {
    const Member& f = group_.front();
    const Member& l = group_.back();
    constexpr std::uint8_t kMayDiffer = kTcpFin | kTcpPsh;
    if (closed_ || v.ip != f.v.ip || v.ip_hdr_len != f.v.ip_hdr_len || v.tcp_hdr_len != f.v.tcp_hdr_len) return false;
    // A member larger than the first would not fit the gso_size taken from the first member's
    // payload.
    if (v.payload_len > f.v.payload_len) return false;
    // The sequence must continue exactly. Example: a first seq of 1000 with 2800 bytes already
    // grouped requires the next seq to be 3800.
    if (static_cast<std::uint32_t>(f.v.seq + sum_) != v.seq) return false;
    // IPv4 ids must be consecutive, matching the id+i sequence that splitting produces.
    if (v.ip == IpVersion::V4 && v.ip_id != static_cast<std::uint16_t>(l.v.ip_id + 1)) return false;
    if ((v.flags & ~kMayDiffer) != (f.v.flags & ~kMayDiffer)) return false;
    // Keeps the IP total length at most 65535, so the frame stays within kVnetFrameMax and its
    // 16-bit length field cannot overflow.
    if (f.v.hdr_len() + sum_ + v.payload_len > kVnetIpMax) return false;
    return ip_headers_match(*f.pkt, p, v) && tcp_headers_match(*f.pkt, p, v);
  }

  void emit_alone(const PacketBytes& pkt) {
    // An all-zero header requests neither GSO nor checksum work; the packet's checksums have
    // already been verified or left for the system.
    PacketBytes frame(kVnetHdrLen, 0);
    frame.insert(frame.end(), pkt.begin(), pkt.end());
    out_.push_back(std::move(frame));
  }

  void emit_group() {
    const TcpView& f = group_.front().v;
    const TcpView& l = group_.back().v;
    std::size_t hdr = f.hdr_len();
    PacketBytes frame(kVnetHdrLen);
    frame.reserve(kVnetHdrLen + hdr + sum_);
    // csum_start is the IP header length and csum_offset is 16, so the device completes the TCP
    // checksum; gso_size is the first member's payload length.
    VnetHdr h{kVnetFlagNeedsCsum,
              f.ip == IpVersion::V4 ? kVnetGsoTcpV4 : kVnetGsoTcpV6,
              static_cast<std::uint16_t>(hdr),
              static_cast<std::uint16_t>(f.payload_len),
              static_cast<std::uint16_t>(f.ip_hdr_len),
              kTcpCsumOff,
              0};
    vnet_hdr_write(h, frame);
    const PacketBytes& first = *group_.front().pkt;
    frame.insert(frame.end(), first.begin(), first.begin() + static_cast<std::ptrdiff_t>(hdr));
    for (const Member& m : group_) {
      frame.insert(frame.end(), m.pkt->begin() + static_cast<std::ptrdiff_t>(m.v.hdr_len()), m.pkt->end());
    }
    std::uint8_t* ip = frame.data() + kVnetHdrLen;
    std::uint8_t* tcp = ip + f.ip_hdr_len;
    if (f.ip == IpVersion::V4) {
      // The rewritten IP length covers the headers plus every merged payload.
      store_be16(ip + 2, static_cast<std::uint16_t>(hdr + sum_));
      ipv4_hdr_csum_fill(ip, f.ip_hdr_len);
    } else {
      store_be16(ip + 4, static_cast<std::uint16_t>(f.tcp_hdr_len + sum_));
    }
    // Other flags are identical across members (can_join), so only the last member's FIN/PSH needs
    // to be added.
    tcp[kTcpFlagsOff] = static_cast<std::uint8_t>(f.flags | (l.flags & (kTcpFin | kTcpPsh)));
    std::span<const std::uint8_t> packet{ip, hdr + sum_};
    // Only the uncomplemented pseudo-header sum goes into the checksum field; the device completes
    // it because kVnetFlagNeedsCsum is set.
    store_be16(tcp + kTcpCsumOff, tcp_pseudo_sum(packet, f.ip, f.tcp_hdr_len + sum_));
    out_.push_back(std::move(frame));
  }

  std::vector<PacketBytes>& out_;
  std::vector<Member> group_;
  std::size_t sum_ = 0;
  bool closed_ = false;
};

}  // namespace

// ---- header -------------------------------------------------------------------

VnetHdr vnet_hdr_read(std::span<const std::uint8_t> b) {
  // No bounds check; the caller guarantees at least kVnetHdrLen bytes.
  return {b[0], b[1], get_le16(&b[2]), get_le16(&b[4]), get_le16(&b[6]), get_le16(&b[8]), get_le16(&b[10])};
}

void vnet_hdr_write(const VnetHdr& h, std::span<std::uint8_t> b) {
  b[0] = h.flags;
  b[1] = h.gso_type;
  put_le16(&b[2], h.hdr_len);
  put_le16(&b[4], h.gso_size);
  put_le16(&b[6], h.csum_start);
  put_le16(&b[8], h.csum_offset);
  put_le16(&b[10], h.num_buffers);
}

std::optional<TcpView> tcp_view_parse(std::span<const std::uint8_t> p) {
  if (p.empty()) return std::nullopt;
  // Any version other than 4 or 6 leaves ip_len empty, so parsing fails.
  std::uint8_t version = p[0] >> 4;
  std::optional<std::size_t> ip_len;
  if (version == 4) ip_len = ipv4_hdr_len(p);
  if (version == 6) ip_len = ipv6_hdr_len(p);
  if (!ip_len || p.size() < *ip_len + kTcpMinHdrLen) return std::nullopt;
  const std::uint8_t* tcp = &p[*ip_len];
  // The data offset counts 4-byte words. Example: 8 gives a 32-byte TCP header with 12 bytes of
  // options.
  std::size_t doff = tcp[12] >> 4;
  if (doff < 5 || p.size() < *ip_len + doff * 4) return std::nullopt;
  TcpView v;
  v.ip = version == 4 ? IpVersion::V4 : IpVersion::V6;
  v.ip_hdr_len = *ip_len;
  v.tcp_hdr_len = doff * 4;
  // Valid because the IP header check already required the length field to match the span size.
  v.payload_len = p.size() - v.hdr_len();
  v.seq = load_be32(tcp + kTcpSeqOff);
  v.ip_id = version == 4 ? load_be16(&p[4]) : 0;
  v.flags = tcp[kTcpFlagsOff];
  return v;
}

// ---- checksums ----------------------------------------------------------------

std::uint64_t csum_add(std::uint64_t acc, std::span<const std::uint8_t> b) {
  const std::uint8_t* p = b.data();
  std::size_t n = b.size();
  // 32-bit big-endian words add up to the same ones' complement sum as their
  // 16-bit halves; a 64-bit accumulator leaves room for the carries.
  for (; n >= 16; p += 16, n -= 16) {
    acc += std::uint64_t{load_be32(p)} + load_be32(p + 4) + load_be32(p + 8) + load_be32(p + 12);
  }
  for (; n >= 2; p += 2, n -= 2) acc += load_be16(p);
  // An odd trailing byte counts as the high byte of a zero-padded word.
  if (n == 1) acc += std::uint64_t{p[0]} << 8;
  return acc;
}

std::uint16_t csum_fold(std::uint64_t acc) {
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return static_cast<std::uint16_t>(acc);
}

std::uint16_t tcp_pseudo_sum(std::span<const std::uint8_t> pkt, IpVersion ip, std::size_t tcp_len) {
  // The protocol number counts as a 16-bit word with a zero high byte; the addresses are IPv4
  // bytes 12–19 or IPv6 bytes 8–39.
  std::uint64_t acc = kIpProtoTcp;
  if (ip == IpVersion::V4) {
    acc = csum_add(acc, pkt.subspan(12, 8));
  } else {
    acc = csum_add(acc, pkt.subspan(8, 32));
  }
  acc += tcp_len;  // folding adds both halves of the 32-bit IPv6 length
  return csum_fold(acc);
}

// ---- split --------------------------------------------------------------------

std::expected<void, std::string> vnet_csum_complete(std::span<const std::uint8_t> pkt, bool needs_csum,
                                                    std::uint16_t csum_start, std::uint16_t csum_offset,
                                                    PacketBytes& out, SegmentList& segs) {
  std::size_t field = std::size_t{csum_start} + csum_offset;
  // The whole 2-byte field must lie inside the packet. Example: csum_start 20 with offset 16 needs
  // 38 bytes, so a 37-byte packet is refused.
  if (needs_csum && (csum_start >= pkt.size() || pkt.size() < field + 2)) {
    return std::unexpected(
        fmt::format("vnet 头 csum_start={} csum_offset={} 越界(包长 {})", csum_start, csum_offset, pkt.size()));
  }
  std::size_t off = out.size();
  out.insert(out.end(), pkt.begin(), pkt.end());
  if (needs_csum) {
    std::uint8_t* p = out.data() + off;
    // The sum from csum_start includes the pseudo-header sum already stored in the field, so its
    // complement is the final checksum.
    std::uint16_t sum = csum_fold(csum_add(0, {p + csum_start, pkt.size() - csum_start}));
    store_be16(p + field, static_cast<std::uint16_t>(~sum));
  }
  segs.push_back({off, pkt.size()});
  return {};
}

std::expected<void, std::string> vnet_split(std::span<const std::uint8_t> frame, PacketBytes& out, SegmentList& segs) {
  out.clear();
  segs.clear();
  if (frame.size() < kVnetHdrLen) {
    return std::unexpected(fmt::format("vnet 头不足 {} 字节(只有 {})—— TUN 没开 IFF_VNET_HDR 却走了批处理路径?",
                                       kVnetHdrLen, frame.size()));
  }
  // A frame of exactly the header length, with no packet after it, is also refused.
  if (frame.size() == kVnetHdrLen) return std::unexpected(std::string("TUN 帧只有 vnet 头没有 IP 包"));
  VnetHdr h = vnet_hdr_read(frame);
  auto pkt = frame.subspan(kVnetHdrLen);
  // The ECN bit is stripped before comparing, while unknown_gso_warn still receives the raw type.
  std::uint8_t gso_type = h.gso_type & static_cast<std::uint8_t>(~kVnetGsoEcn);
  std::expected<void, std::string> r;
  if (gso_type == kVnetGsoTcpV4 || gso_type == kVnetGsoTcpV6) {
    r = tcp_segment(pkt, gso_type, h.gso_size, out, segs);
  } else {
    // An unknown GSO type is passed through as a single packet, with its checksum completed if
    // requested.
    if (gso_type != kVnetGsoNone) unknown_gso_warn(h.gso_type);
    r = vnet_csum_complete(pkt, (h.flags & kVnetFlagNeedsCsum) != 0, h.csum_start, h.csum_offset, out, segs);
  }
  // Clearing on error ensures that partially built segments never reach the caller.
  if (!r) {
    out.clear();
    segs.clear();
  }
  return r;
}

// ---- coalesce -----------------------------------------------------------------

std::vector<PacketBytes> tun_coalesce(std::span<const PacketBytes> packets) {
  std::vector<PacketBytes> frames;
  Coalescer c(frames);
  for (const PacketBytes& p : packets) c.push(p);
  // The final flush emits whatever group is still open.
  c.flush();
  return frames;
}

std::expected<void, std::string> vnet_frame_write_check(std::size_t frame_len, bool device_vnet_hdr,
                                                        std::string_view ifname) {
  if (!device_vnet_hdr) {
    return std::unexpected(fmt::format("接口 {}:Windows wintun 不支持聚合帧(vnet_hdr)写入", ifname));
  }
  if (frame_len > kVnetFrameMax) {
    return std::unexpected(fmt::format("聚合帧 {} 字节超过 vnet 上限 {}(IP 总长是 u16):内核会拒收,拼包逻辑应当早已封口",
                                       frame_len, kVnetFrameMax));
  }
  return {};
}

// ---- engine bookkeeping -------------------------------------------------------

std::size_t tun_read_hist_bucket(std::size_t len) {
  // Example: 1499 goes to bucket 0, 1500 to bucket 1, and 65535 to the last bucket.
  constexpr std::array<std::size_t, kTunReadHistBuckets - 1> kBelow{1500, 4096, 16384, 32768, 65535};
  for (std::size_t i = 0; i < kBelow.size(); ++i) {
    if (len < kBelow[i]) return i;
  }
  return kTunReadHistBuckets - 1;
}

void tun_read_note(TunReadCounters& c, std::size_t len) {
  c.tun_read_calls = sat_add(c.tun_read_calls, 1);
  c.tun_read_bytes = sat_add(c.tun_read_bytes, len);
  auto& bucket = c.tun_read_hist[tun_read_hist_bucket(len)];
  bucket = sat_add(bucket, 1);
}

std::uint64_t tun_read_avg_len(const TunReadCounters& c) {
  return c.tun_read_calls == 0 ? 0 : c.tun_read_bytes / c.tun_read_calls;
}

void split_drop_note(std::uint64_t& drops, std::size_t frame_len, std::string_view err) {
  // Checked before the increment, so the first failure (count 0) warns, and then every 512th one.
  bool loud = drops % kLogEvery == 0;
  drops = sat_add(drops, 1);
  if (loud) {
    log::warn(
        kEngineLogTarget,
        fmt::format("batch_io:TUN 帧拆段失败,整帧丢弃(若持续出现且 v6 大流量不通,检查接口 gso_max_size 是否被调到 "
                    ">65535 —— IPv6 BIG TCP 不支持):{}",
                    err),
        {{"frame_len", frame_len}, {"total", drops}});
  } else {
    log::debug(kEngineLogTarget, fmt::format("batch_io:TUN 帧拆段失败,丢弃:{}", err));
  }
}

namespace {

// One coalesced frame: write, retrying would-block up to 3 times.
void frame_write(const PacketBytes& frame, std::string_view ifname, bool device_vnet_hdr, const FrameWriter& write,
                 std::uint64_t& eagain_drops) {
  auto allowed = vnet_frame_write_check(frame.size(), device_vnet_hdr, ifname);
  if (!allowed) {
    log::debug(kEngineLogTarget, fmt::format("写 {} 失败(聚合帧):{}", ifname, allowed.error()));
    return;
  }
  // Attempt 0 is the first write; after the fourth would-block in a row the loop breaks.
  for (int attempt = 0;; ++attempt) {
    auto r = write(frame);
    if (r) return;
    if (!r.error().would_block) {
      log::debug(kEngineLogTarget, fmt::format("写 {} 失败(聚合帧):{}", ifname, r.error().text));
      return;
    }
    if (attempt == kWouldBlockRetries) break;
    std::this_thread::yield();
  }
  // Only exhausted retries are counted here; refusals and other errors are only logged.
  eagain_drops = sat_add(eagain_drops, 1);
  log::debug(kEngineLogTarget, fmt::format("写 {} 聚合帧持续 EAGAIN,重试用尽丢弃整帧", ifname),
             {{"frame_len", frame.size()}, {"total", eagain_drops}});
}

}  // namespace

void tun_pending_flush(std::vector<PacketBytes>& pending, std::string_view ifname, bool device_vnet_hdr,
                       const FrameWriter& write, std::uint64_t& eagain_drops) {
  // Coalescing reads `pending` through pointers, so the queue is cleared only after the frames
  // have been built.
  std::vector<PacketBytes> frames = tun_coalesce(pending);
  pending.clear();
  for (const PacketBytes& f : frames) frame_write(f, ifname, device_vnet_hdr, write, eagain_drops);
}

}  // namespace qf::mesh0
