// Frames of the relay retransmission layer: the 8-byte data header in front
// of a relay packet, and the 16-byte acknowledgement.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace qf::mesh0 {

inline constexpr std::uint8_t kArqVersion = 1;
inline constexpr std::size_t kArqDataHeaderLen = 8;
inline constexpr std::size_t kArqAckLen = 16;
inline constexpr std::size_t kArqDataBodyMin = 56;    // 8 + relay header 16 + inner 32
inline constexpr std::size_t kArqDataBodyMax = 9240;  // 8 + 16 + 9216

struct ArqDataHeader {
  std::uint8_t generation = 1;  // 1..255
  std::uint32_t sequence = 0;   // low 32 bits of the 64-bit sequence number
};

struct ArqAck {
  std::uint8_t generation = 0;  // 0: no acknowledgement (a hello)
  std::uint32_t cumulative = 0;
  std::uint64_t bitmap = 0;
};

struct ArqFrameError {
  enum class Kind { BadVersion, ReservedBits, ZeroGeneration, BadLength };
  Kind kind;
  std::uint64_t value = 0;
};

std::string arq_frame_error_text(const ArqFrameError& e);

// Data frame body: the 8-byte header followed by the relay packet.
std::vector<std::uint8_t> arq_data_body_build(ArqDataHeader h, std::span<const std::uint8_t> relay_packet);
// Checks length, version, reserved bytes, generation, in this order. The
// relay packet is the body after the first 8 bytes.
std::expected<ArqDataHeader, ArqFrameError> arq_data_parse(std::span<const std::uint8_t> body);

std::array<std::uint8_t, kArqAckLen> arq_ack_encode(const ArqAck& ack);
// Checks length, version and reserved bytes; generation 0 is not an error.
std::expected<ArqAck, ArqFrameError> arq_ack_parse(std::span<const std::uint8_t> body);

}  // namespace qf::mesh0
