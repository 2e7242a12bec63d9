/*
 * Encodes and checks the relay retransmission frames: data frames (an 8-byte header plus a relay
 * packet) and 16-byte acknowledgements. Both start with the same 4 bytes: version, a reserved
 * zero, generation and another reserved zero. check_common validates that prefix for both parsers.
 * Failures are ArqFrameError values, which arq_frame_error_text turns into messages.
 */
#include "mesh0/wire/arq_frame.hpp"

#include <fmt/format.h>

#include "mesh0/base/byte_order.hpp"

namespace qf::mesh0 {

std::string arq_frame_error_text(const ArqFrameError& e) {
  switch (e.kind) {
    case ArqFrameError::Kind::BadVersion:
      // value is the received version byte.
      return fmt::format("ARQ 子头版本 {} 不受支持(本端只认 {}),整帧已丢弃", e.value, kArqVersion);
    case ArqFrameError::Kind::ReservedBits:
      return fmt::format("ARQ 子头保留位非零(0x{:02x}),对端可能是更新的版本,整帧已丢弃", e.value);
    case ArqFrameError::Kind::ZeroGeneration: return "ARQ 数据帧的 gen 为 0(非法值),整帧已丢弃";
    // BadLength leaves the switch by break, and its message reports value as a byte count.
    case ArqFrameError::Kind::BadLength: break;
  }
  return fmt::format("ARQ 帧长度 {} 字节出界,整帧已丢弃", e.value);
}

// Bytes 1 and 3 stay zero as reserved, the sequence is big-endian at 4-7, and the relay packet
// starts at byte 8. The generation is written as given, without checking it.
std::vector<std::uint8_t> arq_data_body_build(ArqDataHeader h, std::span<const std::uint8_t> relay_packet) {
  std::vector<std::uint8_t> out(kArqDataHeaderLen + relay_packet.size());
  out[0] = kArqVersion;
  out[2] = h.generation;
  store_be32(out.data() + 4, h.sequence);
  std::copy(relay_packet.begin(), relay_packet.end(), out.begin() + kArqDataHeaderLen);
  return out;
}

namespace {
// Indexes bytes 0-3 directly, so each caller checks length first. A bad reserved pair reports the
// OR of both bytes, e.g. 0x10 and 0x02 give 0x12.
std::expected<void, ArqFrameError> check_common(std::span<const std::uint8_t> b) {
  if (b[0] != kArqVersion) return std::unexpected(ArqFrameError{ArqFrameError::Kind::BadVersion, b[0]});
  if (b[1] != 0 || b[3] != 0)
    return std::unexpected(ArqFrameError{ArqFrameError::Kind::ReservedBits, std::uint64_t(b[1] | b[3])});
  return {};
}
}  // namespace

std::expected<ArqDataHeader, ArqFrameError> arq_data_parse(std::span<const std::uint8_t> b) {
  // Bounds are 56..9240 bytes; a 40-byte body fails here before any byte is read.
  if (b.size() < kArqDataBodyMin || b.size() > kArqDataBodyMax)
    return std::unexpected(ArqFrameError{ArqFrameError::Kind::BadLength, b.size()});
  if (auto c = check_common(b); !c) return std::unexpected(c.error());
  // Generation 0 is refused only for data frames; arq_ack_parse accepts it.
  if (b[2] == 0) return std::unexpected(ArqFrameError{ArqFrameError::Kind::ZeroGeneration});
  return ArqDataHeader{b[2], load_be32(b.data() + 4)};
}

// Layout: version, 0, generation, 0, cumulative at 4-7, bitmap at 8-15, both big-endian.
std::array<std::uint8_t, kArqAckLen> arq_ack_encode(const ArqAck& ack) {
  std::array<std::uint8_t, kArqAckLen> out{};
  out[0] = kArqVersion;
  out[2] = ack.generation;
  store_be32(out.data() + 4, ack.cumulative);
  store_be64(out.data() + 8, ack.bitmap);
  return out;
}

std::expected<ArqAck, ArqFrameError> arq_ack_parse(std::span<const std::uint8_t> b) {
  if (b.size() != kArqAckLen) return std::unexpected(ArqFrameError{ArqFrameError::Kind::BadLength, b.size()});
  if (auto c = check_common(b); !c) return std::unexpected(c.error());
  return ArqAck{b[2], load_be32(b.data() + 4), load_be64(b.data() + 8)};
}

}  // namespace qf::mesh0
