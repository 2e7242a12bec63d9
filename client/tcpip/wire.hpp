#pragma once
// IPv4 and TCP on the wire: the one reader of packets from outside (every
// length is checked against the bytes present before it is used) and the
// writer of the segments this stack sends.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace qf::tcpip {

// Internet checksum (one's complement sum) of `data`, folded, not inverted,
// added to `sum`.
std::uint32_t checksum_add(std::uint32_t sum, std::span<const std::uint8_t> data);
std::uint16_t checksum_fold(std::uint32_t sum);

inline constexpr std::uint8_t kFin = 0x01;
inline constexpr std::uint8_t kSyn = 0x02;
inline constexpr std::uint8_t kRst = 0x04;
inline constexpr std::uint8_t kPsh = 0x08;
inline constexpr std::uint8_t kAck = 0x10;

inline constexpr std::size_t kIpHeader = 20;
inline constexpr std::size_t kTcpHeader = 20;
inline constexpr std::uint8_t kTtl = 64;

// Why a packet was not taken as a TCP segment.
enum class Drop {
  kNone,
  kMalformed,  // too short, bad version, a length that does not fit
  kChecksum,   // IPv4 header or TCP checksum wrong
  kFragment,   // more-fragments set or a fragment offset
  kNotTcp,     // another protocol
  kOptions,    // a TCP option whose length does not fit
};

// One TCP segment read from an IPv4 packet; `payload` points into the
// packet. Addresses and ports in host order.
struct Segment {
  std::uint32_t src = 0, dst = 0;
  std::uint16_t sport = 0, dport = 0;
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;
  std::optional<std::uint16_t> mss;  // the MSS option, read only on a SYN
  bool sack_permitted = false;       // read only on a SYN
  // The highest right edge of the SACK blocks (RFC 2018) the segment carries.
  std::optional<std::uint32_t> sack_high;
  std::span<const std::uint8_t> payload;

  bool has(std::uint8_t f) const { return (flags & f) != 0; }
  // Sequence space taken: payload plus one each for SYN and FIN.
  std::uint32_t seq_len() const {
    return static_cast<std::uint32_t>(payload.size()) + (has(kSyn) ? 1 : 0) + (has(kFin) ? 1 : 0);
  }
};

struct Parsed {
  Drop drop = Drop::kNone;
  Segment seg;
};

// Reads an IPv4 packet carrying TCP. Bytes beyond the total length are
// ignored; header options of IPv4 are skipped.
Parsed parse_packet(std::span<const std::uint8_t> packet);

// What one outgoing segment carries (host order).
struct SegmentOut {
  std::uint32_t src = 0, dst = 0;
  std::uint16_t sport = 0, dport = 0;
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;
  std::optional<std::uint16_t> mss;  // written as an option when set
  bool sack_permitted = false;       // on a SYN-ACK
  // Blocks received ahead of the acknowledgement number (RFC 2018).
  std::uint8_t sack_count = 0;
  std::uint32_t sack[3][2] = {};
};

// Bytes of the whole IPv4 packet for `s` with `payload_len` bytes of data.
std::size_t packet_length(const SegmentOut& s, std::size_t payload_len);

// Writes the packet for `s` into `packet` (of `packet_length` bytes,
// zeroed): headers, then the payload given in two parts (a ring's two
// halves; either may be empty), then the checksums. TTL 64, DF clear,
// identification `ip_id`.
void write_packet(const SegmentOut& s, std::uint16_t ip_id, std::span<const std::uint8_t> part1,
                  std::span<const std::uint8_t> part2, std::span<std::uint8_t> packet);

}  // namespace qf::tcpip
