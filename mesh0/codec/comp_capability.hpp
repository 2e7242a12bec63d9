#pragma once
// The 42-byte compression capability and the negotiation rule that turns a
// received one into the peer's compression state.
//
//   0  u8   version (1)
//   1  u8   mode (bit 0: compression on)
//   2  u32  vni, big-endian
//   6  u32  dict_version, big-endian
//   10 [32] DictTag

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "mesh0/codec/comp.hpp"

namespace qf::mesh0 {

inline constexpr std::size_t kCompressCapabilityLen = 42;
inline constexpr std::uint8_t kCompressCapabilityVersion = 1;

struct CompressCapability {
  std::uint8_t version = kCompressCapabilityVersion;
  std::uint8_t mode = 0;
  std::uint32_t vni = 0;
  std::uint32_t dict_version = 0;
  DictTag tag{};

  bool peer_on() const { return (mode & 0x01) != 0; }
};

using CompressCapabilityBytes = std::array<std::uint8_t, kCompressCapabilityLen>;

// This node's capability for its set-up (mode as set up, identity of its record).
CompressCapability compress_capability_of(const CompressSetup& setup);
CompressCapabilityBytes compress_capability_encode(const CompressCapability& cap);
// Nothing when the body is not exactly 42 bytes or its version is not 1.
std::optional<CompressCapability> compress_capability_parse(std::span<const std::uint8_t> body);

// The negotiation table: the state a received capability body gives.
CompressState compress_negotiate(const CompressSetup& local, std::span<const std::uint8_t> body);

}  // namespace qf::mesh0
