// What a QUIC peer writes on its streams: the input is cut into pieces (the
// first byte sets their size) and fed to the frame reader, which must hand
// out exactly the frames a whole-stream reading finds, and break where it
// breaks. The input is also read as a self-report.
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "mesh0/quic/quic_shared.hpp"
#include "mesh0/quic/quic_stream_read.hpp"

using namespace qf::mesh0;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The frames of a whole stream, read the obvious way; false at a bad length.
bool reference(std::span<const std::uint8_t> s, std::vector<Bytes>& frames) {
  std::size_t at = 0;
  while (s.size() - at >= 2) {
    const std::size_t len = std::size_t{s[at]} << 8 | s[at + 1];
    if (len == 0 || len > kQuicMaxFramePayload) return false;
    if (s.size() - at - 2 < len) break;
    frames.emplace_back(s.begin() + at + 2, s.begin() + at + 2 + len);
    at += 2 + len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = data[0] % 64 + 1;
  const std::span<const std::uint8_t> stream(data + 1, size - 1);

  std::vector<Bytes> want;
  const bool want_ok = reference(stream, want);
  FrameReader r;
  std::vector<Bytes> got;
  bool ok = true;
  for (std::size_t at = 0; at < stream.size() && ok; at += piece)
    ok = quic_frames_read(r, stream.subspan(at, std::min(piece, stream.size() - at)),
                          [&](Bytes f) { got.push_back(std::move(f)); });
  QF_FUZZ_CHECK(ok == want_ok);
  QF_FUZZ_CHECK(got == want);
  if (ok) QF_FUZZ_CHECK(r.buf.size() - r.pos < 2 + kQuicMaxFramePayload);

  auto port = quic_self_report_port(stream);
  QF_FUZZ_CHECK(port.has_value() == (stream.size() == 2 && (stream[0] | stream[1]) != 0));
  return 0;
}
