#pragma once
// How a node carries mesh0 packets over its QUIC legs, and the parse of the
// `underlay.quic` setting.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qf::mesh0 {

enum class QuicMode : std::uint8_t {
  Fast = 0,      // one unreliable datagram per packet
  Reliable = 1,  // length-prefixed frames on eight unidirectional streams
};

// "fast" / "reliable": the text of the status file.
std::string_view quic_mode_status_text(QuicMode mode);
// "Fast" / "Reliable": the text of log lines.
std::string_view quic_mode_log_text(QuicMode mode);
// The mode byte of the announcement body: 1 fast, 2 reliable.
std::uint8_t quic_mode_wire_byte(QuicMode mode);

// Parses the setting: "" or "off" is no mode; "fast" and "reliable" (after
// trimming white space, case-sensitive) are the two modes; anything else is
// an error text.
std::expected<std::optional<QuicMode>, std::string> quic_mode_parse(std::string_view text);

}  // namespace qf::mesh0
