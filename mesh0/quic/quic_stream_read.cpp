/*
 * Parses length-prefixed frames out of a growing per-stream buffer, and decodes the two-byte
 * self-report.
 */
#include "mesh0/quic/quic_stream_read.hpp"

#include <fmt/format.h>

#include "mesh0/quic/quic_shared.hpp"

namespace qf::mesh0 {

bool quic_frames_read(FrameReader& r, std::span<const std::uint8_t> data, const FrameSink& deliver) {
  r.buf.insert(r.buf.end(), data.begin(), data.end());
  for (;;) {
    const std::size_t avail = r.buf.size() - r.pos;
    if (avail < 2) break;
    // For example, the bytes 0x01 0x00 give length 256, so 258 bytes must be available before the
    // frame is delivered.
    const std::size_t len = static_cast<std::size_t>(r.buf[r.pos]) << 8 | r.buf[r.pos + 1];
    if (len == 0 || len > kQuicMaxFramePayload) {  // a broken writer: stop reading this stream
      r = {};
      return false;
    }
    if (avail < 2 + len) break;
    const auto* p = r.buf.data() + r.pos + 2;
    deliver(std::vector<std::uint8_t>(p, p + len));
    r.pos += 2 + len;
  }
  // Consumed bytes are erased once all are used or more than 64 KiB are consumed, so a partial
  // frame is not moved on every read.
  if (r.pos == r.buf.size() || r.pos > 64 * 1024) {
    r.buf.erase(r.buf.begin(), r.buf.begin() + static_cast<std::ptrdiff_t>(r.pos));
    r.pos = 0;
  }
  return true;
}

std::expected<std::uint16_t, std::string> quic_self_report_port(std::span<const std::uint8_t> report) {
  if (report.size() != 2) return std::unexpected(fmt::format("自报长度异常({}),弃连接", report.size()));
  // For example, 0x1f 0x90 names port 8080.
  const auto port = static_cast<std::uint16_t>(report[0] << 8 | report[1]);
  if (port == 0) return std::unexpected(std::string("自报端口为 0,弃连接"));
  return port;
}

}  // namespace qf::mesh0
