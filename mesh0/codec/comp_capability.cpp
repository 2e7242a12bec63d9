/*
 * Turns the local compression setup into a fixed-length capability record, encodes and parses that
 * record, and decides a peer's compression state from the local setup and a received record. In
 * the record, byte 0 holds the version, byte 1 the mode, bytes 2 and 6 start the big-endian VNI
 * and dictionary version, and the tag runs from byte 10 to the end.
 */
#include "mesh0/codec/comp_capability.hpp"

#include "mesh0/base/byte_order.hpp"

#include <algorithm>

namespace qf::mesh0 {
CompressCapability compress_capability_of(const CompressSetup& setup) {
  CompressCapability cap;
  cap.mode = setup.mode;
  cap.vni = setup.vni;
  cap.dict_version = setup.dict_version;
  cap.tag = setup.tag;
  return cap;
}

CompressCapabilityBytes compress_capability_encode(const CompressCapability& cap) {
  CompressCapabilityBytes out{};
  out[0] = cap.version;
  out[1] = cap.mode;
  store_be32(out.data() + 2, cap.vni);
  store_be32(out.data() + 6, cap.dict_version);
  std::copy(cap.tag.begin(), cap.tag.end(), out.begin() + 10);
  return out;
}

std::optional<CompressCapability> compress_capability_parse(std::span<const std::uint8_t> body) {
  // A body of the wrong length or version parses to nothing, which compress_negotiate treats as
  // Mismatch when local compression is on.
  if (body.size() != kCompressCapabilityLen || body[0] != kCompressCapabilityVersion) return std::nullopt;
  CompressCapability cap;
  cap.mode = body[1];
  cap.vni = load_be32(body.data() + 2);
  cap.dict_version = load_be32(body.data() + 6);
  std::copy(body.begin() + 10, body.end(), cap.tag.begin());
  return cap;
}

CompressState compress_negotiate(const CompressSetup& local, std::span<const std::uint8_t> body) {
  using K = CompressSkip::Kind;
  const auto cap = compress_capability_parse(body);
  // With local compression off, a peer that advertises compression yields Mismatch and any other
  // body Disabled; a peer that is off yields Disabled, not Mismatch.
  if (!local.on()) return CompressState::off(cap && cap->peer_on() ? K::Mismatch : K::Disabled);
  if (!cap) return CompressState::off(K::Mismatch);
  if (!cap->peer_on()) return CompressState::off(K::Disabled);
  // VNI, dictionary version and tag must all match for compression to turn on.
  if (cap->vni != local.vni || cap->dict_version != local.dict_version || cap->tag != local.tag)
    return CompressState::off(K::Mismatch);
  return CompressState::on_with(DictIdent{local.tag, local.vni, local.dict_version});
}

}  // namespace qf::mesh0
