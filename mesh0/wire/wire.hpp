// mesh0 packet header, packet codes and plain handshake packets.
//
// Every packet starts with the same 16 bytes: version (1), code (1..12),
// flags (only bit 0, "payload compressed"), a reserved 0 byte, the receiver
// index (u32) and the counter (u64), all big-endian.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qf::mesh0 {

inline constexpr std::uint8_t kMesh0Version = 1;
inline constexpr std::size_t kHeaderLen = 16;
inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kMinSealedLen = kHeaderLen + kTagLen;  // an empty sealed body
inline constexpr std::size_t kMaxHandshakeBody = 1024;
inline constexpr std::uint8_t kFlagCompressed = 0x01;
inline constexpr std::uint8_t kKnownFlags = 0x01;
// The camouflage header some datagrams carry in front of the packet.
inline constexpr std::size_t kObfsHeaderLen = 19;

enum class PacketType : std::uint8_t {
  HandshakeInit = 1,
  HandshakeResponse = 2,
  Relay = 3,
  Data = 4,
  Keepalive = 5,
  Capability = 6,
  MtuProbe = 7,
  MtuProbeAck = 8,
  RelayArqData = 9,
  RelayArqAck = 10,
  LaneAnnounce = 11,
  QuicAnnounce = 12,
};

// The type's name as it appears in messages ("HandshakeInit", ...).
std::string_view packet_type_name(PacketType t);
std::optional<PacketType> packet_type_from_code(std::uint8_t code);
inline std::uint8_t packet_type_code(PacketType t) { return static_cast<std::uint8_t>(t); }
inline bool packet_type_is_handshake(PacketType t) {
  return t == PacketType::HandshakeInit || t == PacketType::HandshakeResponse;
}

struct Header {
  PacketType type = PacketType::Data;
  std::uint8_t flags = 0;
  std::uint32_t receiver_index = 0;
  std::uint64_t counter = 0;
};

void header_write(std::uint8_t* out, const Header& h);  // writes kHeaderLen bytes
void header_append(std::vector<std::uint8_t>& out, const Header& h);

struct HeaderError {
  enum class Kind { TooShort, BadVersion, BadType, BadFlags };
  Kind kind;
  std::uint8_t value = 0;  // the offending byte (BadFlags: the flags byte)
};

// The error's own text, and the text of a failed parse around it.
std::string header_error_text(const HeaderError& e);
std::string header_parse_failure_text(const HeaderError& e);

// Strict parse used when opening a packet with a session.
std::expected<Header, HeaderError> header_parse(std::span<const std::uint8_t> packet);
// The same checks without a text, for the receive dispatch.
std::optional<Header> header_peek(std::span<const std::uint8_t> packet);

// A plain handshake packet: header (flags 0, counter widened to u64) followed
// by the Noise message.
std::vector<std::uint8_t> handshake_response_build(PacketType type, std::uint32_t receiver_index, std::uint32_t counter,
                                                   std::span<const std::uint8_t> message);

}  // namespace qf::mesh0

template <>
struct fmt::formatter<qf::mesh0::PacketType> : fmt::formatter<std::string_view> {
  auto format(qf::mesh0::PacketType t, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(qf::mesh0::packet_type_name(t), ctx);
  }
};
