/*
 * Writes and strictly parses the 16-byte mesh0 header, maps packet codes to types and names, and
 * builds plain unencrypted handshake packets. header_parse is the single source of header rules;
 * header_peek reuses it without text. The error text functions turn its HeaderError into messages.
 */
#include "mesh0/wire/wire.hpp"

#include "mesh0/base/byte_order.hpp"

namespace qf::mesh0 {

std::string_view packet_type_name(PacketType t) {
  // Indexed by code - 1, so the order must follow the enum codes 1..12.
  static constexpr std::array<std::string_view, 12> names = {
      "HandshakeInit", "HandshakeResponse", "Relay",        "Data",        "Keepalive",    "Capability",
      "MtuProbe",      "MtuProbeAck",       "RelayArqData", "RelayArqAck", "LaneAnnounce", "QuicAnnounce"};
  auto code = packet_type_code(t);
  // A value outside 1..12, possible only through a cast, prints as Unknown.
  return code >= 1 && code <= 12 ? names[code - 1] : std::string_view("Unknown");
}

std::optional<PacketType> packet_type_from_code(std::uint8_t code) {
  if (code < 1 || code > 12) return std::nullopt;
  return static_cast<PacketType>(code);
}

// The caller must supply 16 writable bytes; the reserved byte 3 is always written as 0.
void header_write(std::uint8_t* out, const Header& h) {
  out[0] = kMesh0Version;
  out[1] = packet_type_code(h.type);
  out[2] = h.flags;
  out[3] = 0;
  store_be32(out + 4, h.receiver_index);
  store_be64(out + 8, h.counter);
}

// Grows out by 16 bytes and writes the header there, leaving earlier bytes in place.
void header_append(std::vector<std::uint8_t>& out, const Header& h) {
  std::size_t at = out.size();
  out.resize(at + kHeaderLen);
  header_write(out.data() + at, h);
}

std::string header_error_text(const HeaderError& e) {
  switch (e.kind) {
    case HeaderError::Kind::TooShort: return "报文长度不足一个 mesh0 头";
    case HeaderError::Kind::BadVersion: return fmt::format("mesh0 版本 {} 不受支持", e.value);
    case HeaderError::Kind::BadType: return fmt::format("mesh0 报文类型 {} 未知", e.value);
    case HeaderError::Kind::BadFlags: break;
  }
  // BadFlags leaves the switch by break; the message shows the received flags next to the known
  // mask.
  return fmt::format("mesh0 报文标志位 0x{:02x} 含本版本不认识的位(已知 0x{:02x}),已丢弃 —— 对端可能是更新的版本",
                     e.value, kKnownFlags);
}

std::string header_parse_failure_text(const HeaderError& e) {
  return fmt::format("mesh0 报文解析失败:{}", header_error_text(e));
}

std::expected<Header, HeaderError> header_parse(std::span<const std::uint8_t> p) {
  using K = HeaderError::Kind;
  // Checks run in order: length, version, type, then flags and reserved byte.
  if (p.size() < kHeaderLen) return std::unexpected(HeaderError{K::TooShort});
  if (p[0] != kMesh0Version) return std::unexpected(HeaderError{K::BadVersion, p[0]});
  auto type = packet_type_from_code(p[1]);
  if (!type) return std::unexpected(HeaderError{K::BadType, p[1]});
  // A non-zero reserved byte is also reported as BadFlags with the flags byte as value. Flags 0x01
  // with reserved 0x05 therefore reports 0x01.
  if ((p[2] & ~kKnownFlags) != 0 || p[3] != 0) return std::unexpected(HeaderError{K::BadFlags, p[2]});
  // Bytes past the first 16 are not looked at here.
  return Header{*type, p[2], load_be32(p.data() + 4), load_be64(p.data() + 8)};
}

std::optional<Header> header_peek(std::span<const std::uint8_t> packet) {
  auto h = header_parse(packet);
  if (!h) return std::nullopt;
  return *h;
}

std::vector<std::uint8_t> handshake_response_build(PacketType type, std::uint32_t receiver_index, std::uint32_t counter,
                                                   std::span<const std::uint8_t> message) {
  std::vector<std::uint8_t> out;
  out.reserve(kHeaderLen + message.size());
  // Flags are 0 and the 32-bit counter widens to the u64 field. The message follows unencrypted,
  // with no tag.
  header_append(out, Header{type, 0, receiver_index, counter});
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

}  // namespace qf::mesh0
