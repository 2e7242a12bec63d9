// Traffic camouflage: with it on, every UDP datagram gets a 19-byte header
// shaped like the long header of a QUIC version 1 Initial packet. A disguise
// only (nothing secret or authenticated). Receiving strips a header of that
// exact shape whatever the local setting and passes anything else on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mesh0/crypto/blake3.hpp"
#include "mesh0/device/transport.hpp"
#include "mesh0/wire/wire.hpp"

namespace qf::mesh0 {

inline constexpr std::size_t kObfsMaxPayload = 16382;  // Length field n + 1 fits 14 bits
inline constexpr std::size_t kObfsMaxSegment = 65535 - kObfsHeaderLen;
inline constexpr std::size_t kDcidLen = 8;
using Dcid = std::array<std::uint8_t, kDcidLen>;

struct ObfsState {
  std::array<std::uint8_t, 32> random{};  // drawn once per engine start
  UdpTransport socket;
  bool on = false;
};

ObfsState obfs_state_new(UdpTransport socket, bool on);

// BLAKE3 of the 32-byte value followed by the display text.
Blake3Digest blake3_value_and_text(const std::array<std::uint8_t, 32>& value, std::string_view text);
// The destination connection id: the first 8 bytes of the hash of the state's
// random value and the destination's standard text ("a.b.c.d:port",
// "[v6]:port", "[v6%scope]:port"), as handed to the send (before any
// IPv4-in-IPv6 mapping).
Dcid obfs_dcid(const std::array<std::uint8_t, 32>& random, const SockAddr& destination);

// Header and payload in a new buffer; refuses a payload over 16382 bytes.
std::expected<std::vector<std::uint8_t>, std::string> obfs_wrap(const Dcid& dcid, std::uint8_t packet_number,
                                                                std::span<const std::uint8_t> payload);
// Removes a camouflage header from the first `len` bytes of `buf` when the
// datagram has exactly that shape; returns the remaining length (`len` when
// nothing was removed).
std::size_t obfs_strip(std::span<std::uint8_t> buf, std::size_t len);

// Receives one datagram into `buf` and strips the header when present.
std::expected<std::optional<UdpRecv>, std::string> obfs_unwrap(ObfsState& s, std::span<std::uint8_t> buf);

// One datagram; a success reports the payload length. With `stop`, a
// failure also says whether it was a full send buffer.
std::expected<std::size_t, std::string> obfs_send_to(ObfsState& s, std::span<const std::uint8_t> payload,
                                                     const SockAddr& destination, SendStop* stop = nullptr);
// The same through udp_send_packet: never fragmented on this host, and a
// too-large datagram kept apart.
std::expected<std::size_t, UdpSendError> obfs_send_to_mapped(ObfsState& s, std::span<const std::uint8_t> payload,
                                                             const SockAddr& destination);
// A batch of equal-size segments; a success reports the bytes sent without
// the camouflage headers. With `stop`, a failure also says how many
// segments went out before it.
std::expected<std::size_t, std::string> obfs_send_gso(ObfsState& s, std::span<const Bytes> segments,
                                                      std::uint16_t seg_size, const SockAddr& destination,
                                                      SendStop* stop = nullptr);

}  // namespace qf::mesh0
