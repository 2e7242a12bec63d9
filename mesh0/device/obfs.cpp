/*
 * Wraps outgoing UDP payloads in a 19-byte header shaped like a QUIC Initial when the state is on.
 * Datagrams of exactly that shape are stripped on receive. Each ObfsState draws one random value
 * at creation, and the destination connection id is hashed from it and the destination text, so
 * the id stays constant per destination for that state. The send functions build a wrapped copy,
 * call the matching transport send and report sizes without the header bytes.
 */
#include "mesh0/device/obfs.hpp"

#include <fmt/format.h>

#include <cstring>

#include "mesh0/crypto/crypto.hpp"

namespace qf::mesh0 {
namespace {

constexpr std::uint8_t kFirstByte = 0xC0;  // long header, fixed bit, Initial, pn length 1
constexpr std::uint8_t kVersion[4] = {0, 0, 0, 1};

// The packet-number byte is the payload length's low byte.
std::expected<std::vector<std::uint8_t>, std::string> wrap_for(const Dcid& dcid,
                                                               std::span<const std::uint8_t> payload) {
  // Example: a 300-byte payload gets packet number 0x2C.
  return obfs_wrap(dcid, static_cast<std::uint8_t>(payload.size() & 0xFF), payload);
}

}  // namespace

ObfsState obfs_state_new(UdpTransport socket, bool on) {
  ObfsState s;
  // Each new state draws a new value, so every connection id changes with it.
  random_bytes(s.random);
  s.socket = std::move(socket);
  s.on = on;
  return s;
}

Blake3Digest blake3_value_and_text(const std::array<std::uint8_t, 32>& value, std::string_view text) {
  Blake3 h;
  h.update(value);
  h.update(text);
  return h.finalize();
}

Dcid obfs_dcid(const std::array<std::uint8_t, 32>& random, const SockAddr& destination) {
  Blake3Digest d = blake3_value_and_text(random, platform::to_string(destination));
  Dcid id;
  std::copy_n(d.begin(), kDcidLen, id.begin());
  return id;
}

std::expected<std::vector<std::uint8_t>, std::string> obfs_wrap(const Dcid& dcid, std::uint8_t packet_number,
                                                                std::span<const std::uint8_t> payload) {
  const std::size_t n = payload.size();
  if (n > kObfsMaxPayload)
    return std::unexpected(fmt::format("报文过大({} 字节),QUIC 壳的 Length 字段装不下 —— 检查 MTU 设置", n));
  // Layout: byte 0 first byte, 1..4 version, 5 id length, 6..13 id, 14 and 15 zero lengths, 16..17
  // Length, 18 packet number, payload from 19.
  std::vector<std::uint8_t> out(kObfsHeaderLen + n);
  out[0] = kFirstByte;
  std::memcpy(out.data() + 1, kVersion, 4);
  out[5] = kDcidLen;
  std::copy(dcid.begin(), dcid.end(), out.begin() + 6);
  out[14] = 0;  // source connection id length
  out[15] = 0;  // token length
  // Length counts the packet-number byte plus the payload as a two-byte QUIC variable-length
  // integer with prefix 0x40: n = 300 gives 301 = 0x12D, written as 0x41 0x2D.
  out[16] = static_cast<std::uint8_t>(0x40 | ((n + 1) >> 8));
  out[17] = static_cast<std::uint8_t>((n + 1) & 0xFF);
  out[18] = packet_number;
  if (n != 0) std::memcpy(out.data() + kObfsHeaderLen, payload.data(), n);
  return out;
}

std::size_t obfs_strip(std::span<std::uint8_t> buf, std::size_t len) {
  const std::uint8_t* b = buf.data();
  // On any mismatch len comes back unchanged and the datagram passes on as is. That includes a
  // datagram with nothing after the header, and the first-byte test accepts any value from 0xC0
  // up.
  if (len < kObfsHeaderLen + 1 || b[0] < kFirstByte || std::memcmp(b + 1, kVersion, 4) != 0 || b[5] != kDcidLen ||
      b[14] != 0 || b[15] != 0 || (b[16] >> 6) != 1)
    return len;
  const std::size_t length_field = std::size_t(b[16] & 0x3F) << 8 | b[17];
  // Length covers the packet number and the payload, which is len - 18: a 319-byte datagram must
  // carry 301.
  if (length_field != len - 18) return len;
  // memmove moves the payload to the start of buf, since source and destination overlap.
  std::memmove(buf.data(), b + kObfsHeaderLen, len - kObfsHeaderLen);
  return len - kObfsHeaderLen;
}

std::expected<std::optional<UdpRecv>, std::string> obfs_unwrap(ObfsState& s, std::span<std::uint8_t> buf) {
  auto r = udp_recv_from(s.socket, buf);
  // Errors and no-datagram results pass through untouched.
  if (!r || !*r) return r;
  (*r)->len = obfs_strip(buf, (*r)->len);
  return r;
}

std::expected<std::size_t, std::string> obfs_send_to(ObfsState& s, std::span<const std::uint8_t> payload,
                                                     const SockAddr& destination, SendStop* stop) {
  // With camouflage off the payload goes out unchanged.
  if (!s.on) return udp_send_to(s.socket, payload, destination, stop);
  auto wrapped = wrap_for(obfs_dcid(s.random, destination), payload);
  if (!wrapped) return std::unexpected(wrapped.error());
  auto sent = udp_send_to(s.socket, *wrapped, destination, stop);
  if (!sent) return sent;
  // Success reports the payload size, not the larger wrapped size.
  return payload.size();
}

std::expected<std::size_t, UdpSendError> obfs_send_to_mapped(ObfsState& s, std::span<const std::uint8_t> payload,
                                                             const SockAddr& destination) {
  if (!s.on) return udp_send_packet(s.socket, payload, destination);
  auto wrapped = wrap_for(obfs_dcid(s.random, destination), payload);
  if (!wrapped) return std::unexpected(UdpSendError::failed(wrapped.error()));
  auto sent = udp_send_packet(s.socket, *wrapped, destination);
  if (!sent) return sent;
  return payload.size();
}

std::expected<std::size_t, std::string> obfs_send_gso(ObfsState& s, std::span<const Bytes> segments,
                                                      std::uint16_t seg_size, const SockAddr& destination,
                                                      SendStop* stop) {
  if (!s.on) return udp_send_gso(s.socket, segments, seg_size, destination, stop);
  const Dcid dcid = obfs_dcid(s.random, destination);
  std::vector<std::vector<std::uint8_t>> wrapped;
  wrapped.reserve(segments.size());
  for (Bytes seg : segments) {
    auto w = wrap_for(dcid, seg);
    // A wrap error returns before anything is sent.
    if (!w) return std::unexpected(w.error());
    wrapped.push_back(std::move(*w));
  }
  // The wrapped segment size seg_size + 19 must fit 16 bits: 65516 passes and 65517 is refused.
  if (seg_size > kObfsMaxSegment)
    return std::unexpected(fmt::format("段长 {} 加 QUIC 壳({})后超出 u16,无法批量发送", seg_size, kObfsHeaderLen));
  std::vector<Bytes> spans(wrapped.begin(), wrapped.end());
  auto sent = udp_send_gso(s.socket, spans, static_cast<std::uint16_t>(seg_size + kObfsHeaderLen), destination, stop);
  if (!sent) return sent;
  const std::size_t headers = kObfsHeaderLen * segments.size();
  // The transport count includes 19 header bytes per segment; these are subtracted, floored at
  // zero.
  return *sent > headers ? *sent - headers : 0;
}

}  // namespace qf::mesh0
