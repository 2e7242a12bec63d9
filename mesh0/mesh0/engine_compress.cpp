#include "mesh0/mesh0/engine_compress.hpp"

#include <fmt/format.h>

#include <cstring>

namespace qf::mesh0 {

std::string peer_compression_text(const PeerCompression& c) {
  if (c.on) return fmt::format("已启用(VNI {} 字典 v{})", c.vni, c.dict_version);
  if (c.mismatch) return std::string(kCompressMismatchText);
  return "未启用";
}

PeerCompression capability_negotiate(const EngineCompression& local, std::uint32_t vni, std::uint32_t dict_version,
                                     const std::array<std::uint8_t, 32>& tag, const std::uint8_t* body,
                                     std::size_t len) {
  const bool valid = len == 42 && body[0] == 1;
  const bool peer_on = valid && (body[1] & 1);
  PeerCompression off;
  if (!local.on()) {  // a failed set-up (255) counts as off, not by its low bit
    off.mismatch = peer_on;
    return off;
  }
  if (!valid) {
    off.mismatch = true;
    return off;
  }
  if (!peer_on) return off;
  auto be32 = [&](size_t o) {
    return (std::uint32_t{body[o]} << 24) | (std::uint32_t{body[o + 1]} << 16) | (std::uint32_t{body[o + 2]} << 8) |
           body[o + 3];
  };
  if (be32(2) != vni || be32(6) != dict_version || std::memcmp(body + 10, tag.data(), 32) != 0) {
    off.mismatch = true;
    return off;
  }
  PeerCompression on;
  on.on = true;
  on.vni = vni;
  on.dict_version = dict_version;
  on.tag = tag;
  return on;
}

}  // namespace qf::mesh0
