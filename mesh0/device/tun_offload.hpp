#pragma once
// Offload-header frames of a TUN device: splitting and coalescing.
//
// A TUN device opened with offload headers exchanges frames that start with a
// 12-byte virtio-net header. In the read direction the kernel hands over TCP
// super-frames (one IP/TCP header for many segments) that must be cut into
// MTU-sized packets before they are sealed (`vnet_split`). In the write
// direction consecutive TCP segments of one flow can be merged into one
// super-frame so that one write carries many of them (`tun_coalesce`).
//
// Everything here is pure: no I/O, no clock. The engine owns the device and
// the counters; this module only transforms bytes and formats the texts.
//
// What the engine does with it:
//
//  * Every adapter read of a non-empty packet: `tun_read_note(counters, len)`
//    (`tun_read_calls`, `tun_read_bytes`, `tun_read_hist`; saturating).
//  * Adapter stage, only while the adapter carries offload headers
//    (`tun_offload` set; the read buffer must then hold kVnetFrameMax
//    bytes): `vnet_split(frame, seg_bytes, seg_list)`. On error
//    call `split_drop_note(tun_frame_split_drops, frame.size(), err)` (counts
//    and logs with the first-of-512 warning) and drop the frame; on success
//    seal and send each segment of `seg_list` (offsets into `seg_bytes`).
//    Without offload headers the adapter packet is sent as it is: no split.
//  * Receive-offload stage, only while `tun_offload` is set: deliveries queue
//    their adapter writes in `tun_pending`; afterwards call
//    `tun_pending_flush(pending, ifname, device_vnet_hdr, write, eagain_drops)`,
//    which coalesces, refuses what the device cannot take (a device without
//    offload headers refuses every coalesced frame, with
//    `vnet_frame_write_check`'s text), retries would-block writes 3 times and
//    logs the engine's lines. Without `tun_offload` nothing is queued and
//    packets are written one by one as usual.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qf::mesh0 {

inline constexpr std::string_view kTunOffloadLogTarget = "qf_mesh0::mesh0::tun_offload";

// Offload (virtio-net) header: 12 bytes, multi-byte fields little-endian.
inline constexpr std::size_t kVnetHdrLen = 12;
inline constexpr std::uint8_t kVnetFlagNeedsCsum = 0x01;
inline constexpr std::uint8_t kVnetGsoNone = 0;
inline constexpr std::uint8_t kVnetGsoTcpV4 = 1;
inline constexpr std::uint8_t kVnetGsoTcpV6 = 4;
inline constexpr std::uint8_t kVnetGsoEcn = 0x80;  // ignored when splitting
// Largest frame a device accepts: the IP total length is a u16.
inline constexpr std::size_t kVnetIpMax = 65535;
inline constexpr std::size_t kVnetFrameMax = kVnetIpMax + kVnetHdrLen;

// TCP flag bits (byte 13 of the TCP header).
inline constexpr std::uint8_t kTcpFin = 0x01;
inline constexpr std::uint8_t kTcpSyn = 0x02;
inline constexpr std::uint8_t kTcpRst = 0x04;
inline constexpr std::uint8_t kTcpPsh = 0x08;
inline constexpr std::uint8_t kTcpAck = 0x10;
inline constexpr std::uint8_t kTcpUrg = 0x20;
inline constexpr std::uint8_t kTcpEce = 0x40;
inline constexpr std::uint8_t kTcpCwr = 0x80;

struct VnetHdr {
  std::uint8_t flags = 0;
  std::uint8_t gso_type = kVnetGsoNone;
  std::uint16_t hdr_len = 0;
  std::uint16_t gso_size = 0;
  std::uint16_t csum_start = 0;
  std::uint16_t csum_offset = 0;
  std::uint16_t num_buffers = 0;
};

// `bytes` must hold at least kVnetHdrLen bytes.
VnetHdr vnet_hdr_read(std::span<const std::uint8_t> bytes);
void vnet_hdr_write(const VnetHdr& hdr, std::span<std::uint8_t> bytes);

enum class IpVersion : std::uint8_t { V4, V6 };

// A TCP packet of the accepted shape: IPv4 without fragmentation, or IPv6
// without extension headers, whose length fields match the packet.
struct TcpView {
  IpVersion ip = IpVersion::V4;
  std::size_t ip_hdr_len = 0;
  std::size_t tcp_hdr_len = 0;
  std::size_t payload_len = 0;
  std::uint32_t seq = 0;
  std::uint16_t ip_id = 0;  // 0 for IPv6
  std::uint8_t flags = 0;

  std::size_t hdr_len() const { return ip_hdr_len + tcp_hdr_len; }
};

std::optional<TcpView> tcp_view_parse(std::span<const std::uint8_t> pkt);

// One packet inside a split's output buffer.
struct SegmentRef {
  std::size_t offset = 0;
  std::size_t len = 0;
};

using PacketBytes = std::vector<std::uint8_t>;
using SegmentList = std::vector<SegmentRef>;

// Internet checksum helpers: `csum_add` sums 16-bit big-endian words (an odd
// last byte is padded with zero) onto `acc`; `csum_fold` folds the carries.
std::uint64_t csum_add(std::uint64_t acc, std::span<const std::uint8_t> bytes);
std::uint16_t csum_fold(std::uint64_t acc);
// Folded, not complemented, TCP pseudo-header sum of `pkt` for `tcp_len`.
std::uint16_t tcp_pseudo_sum(std::span<const std::uint8_t> pkt, IpVersion ip, std::size_t tcp_len);

// Splits one frame (offload header + IP packet) into plain IP packets placed
// back to back in `out`, listed in `segs`. Both are cleared first and are
// empty after an error.
std::expected<void, std::string> vnet_split(std::span<const std::uint8_t> frame, PacketBytes& out, SegmentList& segs);

// Appends `pkt` to `out` (and its place to `segs`), completing its checksum
// when `needs_csum` is set: the field at csum_start + csum_offset holds the
// pseudo-header sum and receives the complemented sum from csum_start on.
// On error nothing is appended.
std::expected<void, std::string> vnet_csum_complete(std::span<const std::uint8_t> pkt, bool needs_csum,
                                                    std::uint16_t csum_start, std::uint16_t csum_offset,
                                                    PacketBytes& out, SegmentList& segs);

// Groups consecutive TCP segments of one flow into super-frames. Every
// result starts with an offload header; packets that cannot be merged come
// out alone behind a zero header. Order is kept.
std::vector<PacketBytes> tun_coalesce(std::span<const PacketBytes> packets);

// Whether a device may be handed this coalesced frame: refused when the
// device has no offload headers, or when the frame exceeds kVnetFrameMax.
std::expected<void, std::string> vnet_frame_write_check(std::size_t frame_len, bool device_vnet_hdr,
                                                        std::string_view ifname);

// Adapter read counters, reported in the status file under these names.
inline constexpr std::size_t kTunReadHistBuckets = 6;
struct TunReadCounters {
  std::uint64_t tun_read_calls = 0;
  std::uint64_t tun_read_bytes = 0;
  // Reads by length: < 1500, < 4096, < 16384, < 32768, < 65535, the rest.
  std::array<std::uint64_t, kTunReadHistBuckets> tun_read_hist{};
};

std::size_t tun_read_hist_bucket(std::size_t len);
// One non-empty adapter read of `len` bytes (all counters saturate).
void tun_read_note(TunReadCounters& c, std::size_t len);
// tun_read_bytes / tun_read_calls, 0 without calls.
std::uint64_t tun_read_avg_len(const TunReadCounters& c);

// Engine bookkeeping of a frame that could not be split: raises
// `tun_frame_split_drops` (saturating) and logs on the engine target, as a
// warning for the first failure of every 512, else at debug level.
void split_drop_note(std::uint64_t& tun_frame_split_drops, std::size_t frame_len, std::string_view err);

// Result of one device write of a coalesced frame.
struct FrameWriteError {
  bool would_block = false;
  std::string text;  // the device's message when not would-block
};
using FrameWriter = std::function<std::expected<void, FrameWriteError>(std::span<const std::uint8_t>)>;

// Writes the packets queued in `pending` as coalesced frames through `write`
// and empties `pending`. Would-block is retried up to 3 times (yielding the
// thread before each retry), then the frame is dropped and `eagain_drops`
// raised. Every failure is logged at debug level on the engine target.
void tun_pending_flush(std::vector<PacketBytes>& pending, std::string_view ifname, bool device_vnet_hdr,
                       const FrameWriter& write, std::uint64_t& eagain_drops);

}  // namespace qf::mesh0
