#pragma once
// What arrives on the streams a peer opens: length-prefixed frames on a data
// stream (u16 big-endian length 1..kQuicMaxFramePayload, then the payload),
// and the accepted side's self-report (the dialler's listening port, u16
// big-endian). Pure: bytes in, frames or a port out.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace qf::mesh0 {

// The bytes of one data stream not yet handed on.
struct FrameReader {
  std::vector<std::uint8_t> buf;
  std::size_t pos = 0;
};

using FrameSink = std::function<void(std::vector<std::uint8_t>)>;

// Adds `data` and hands every complete frame's payload to `deliver`, in
// order. False when a length is 0 or over the limit: the stream is broken
// (nothing after it is read) and the reader is emptied.
bool quic_frames_read(FrameReader& r, std::span<const std::uint8_t> data, const FrameSink& deliver);

// The port a complete self-report names, or why the connection is dropped.
std::expected<std::uint16_t, std::string> quic_self_report_port(std::span<const std::uint8_t> report);

}  // namespace qf::mesh0
