// Frames and the self-report read off peer streams, however the bytes are cut.
#include "mesh0/quic/quic_stream_read.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "mesh0/quic/quic_shared.hpp"

namespace qf::mesh0 {
namespace {

using ByteVec = std::vector<std::uint8_t>;

struct Read {
  std::vector<ByteVec> frames;
  bool ok = true;
};

// Feeds `stream` in pieces of `piece` bytes.
Read read_in_pieces(const ByteVec& stream, std::size_t piece) {
  FrameReader r;
  Read out;
  for (std::size_t at = 0; at < stream.size() && out.ok; at += piece) {
    const auto part = std::span(stream).subspan(at, std::min(piece, stream.size() - at));
    out.ok = quic_frames_read(r, part, [&](ByteVec f) { out.frames.push_back(std::move(f)); });
  }
  if (!out.ok) {
    EXPECT_TRUE(r.buf.empty());
  }
  return out;
}

TEST(QuicFramesRead, CutsFramesWhateverThePieces) {
  const ByteVec max(kQuicMaxFramePayload, 0x5A);
  ByteVec stream = {0, 1, 0xAA, 0, 3, 1, 2, 3, 0x10, 0x00};
  std::ranges::copy(max, std::back_inserter(stream));  // (insert trips a false -Warray-bounds in g++ 12)
  stream.push_back(0);                                 // half of the next length
  for (std::size_t piece : {1u, 2u, 3u, 7u, 5000u}) {
    auto got = read_in_pieces(stream, piece);
    EXPECT_TRUE(got.ok) << piece;
    EXPECT_EQ(got.frames, (std::vector<ByteVec>{{0xAA}, {1, 2, 3}, max})) << piece;
  }
}

TEST(QuicFramesRead, ABadLengthBreaksTheStream) {
  struct Case {
    ByteVec stream;
    std::size_t frames_before;
  };
  const Case cases[] = {
      {{0, 0}, 0},                   // length 0
      {{0, 1, 9, 0x10, 0x01}, 1},    // one over the limit, after a good frame
      {{0xFF, 0xFF, 1, 2, 3}, 0},    // far over the limit
      {{0, 1, 9, 0, 0, 0, 1, 7}, 1}  // nothing after the break is read
  };
  for (const auto& c : cases) {
    auto got = read_in_pieces(c.stream, 1);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.frames.size(), c.frames_before);
  }
}

TEST(QuicSelfReport, PortOrReason) {
  EXPECT_EQ(quic_self_report_port(ByteVec{0xCA, 0x6C}).value(), 51820);
  EXPECT_EQ(quic_self_report_port(ByteVec{0, 0}).error(), "自报端口为 0,弃连接");
  EXPECT_EQ(quic_self_report_port(ByteVec{0xCA}).error(), "自报长度异常(1),弃连接");
  EXPECT_EQ(quic_self_report_port(ByteVec{1, 2, 3}).error(), "自报长度异常(3),弃连接");
}

}  // namespace
}  // namespace qf::mesh0
