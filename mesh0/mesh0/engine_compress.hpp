#pragma once
// The engine's side of payload compression: the set-up mode it runs with and
// each peer's negotiated state.
//
// The codec itself (set-up, per-turn codec, compress and decompress) is not
// part of this build yet, so the engine starts with compression off and says
// so: the mode is off, nothing is compressed or announced, and a compressed
// Data body from a peer is answered as by a node without a usable dictionary.

#include <array>
#include <cstdint>
#include <string>

namespace qf::mesh0 {

// Set-up modes: on, off, failed. A failed set-up runs like off everywhere.
inline constexpr std::uint8_t kCompressOn = 1;
inline constexpr std::uint8_t kCompressOff = 2;
inline constexpr std::uint8_t kCompressFailed = 255;

struct EngineCompression {
  std::uint8_t mode = kCompressOff;
  std::string text = "未启用";  // the summary shown in the status file
  bool on() const { return mode == kCompressOn; }
};

// A peer's negotiated state: On with the agreed identity, or Off (with the
// mismatch reason when negotiation failed).
struct PeerCompression {
  bool on = false;
  bool mismatch = false;
  std::uint32_t vni = 0;
  std::uint32_t dict_version = 0;
  std::array<std::uint8_t, 32> tag{};
  friend bool operator==(const PeerCompression&, const PeerCompression&) = default;
};

inline constexpr std::string_view kCompressMismatchText = "两端压缩档位/字典版本不一致,本次会话降级为不压缩";

std::string peer_compression_text(const PeerCompression& c);

// The negotiated state after a Capability body from the peer.
PeerCompression capability_negotiate(const EngineCompression& local, std::uint32_t vni, std::uint32_t dict_version,
                                     const std::array<std::uint8_t, 32>& tag, const std::uint8_t* body,
                                     std::size_t len);

}  // namespace qf::mesh0
