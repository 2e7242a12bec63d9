// Payload compression: a received compressed Data payload opens to at most
// the bound (never more than 65535 bytes), whatever the frame declares; any
// plaintext compressed and padded opens to itself; a capability body that
// parses re-encodes to itself and always negotiates to some state. The first
// byte picks the case and the bound.
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "mesh0/codec/comp.hpp"
#include "mesh0/codec/comp_capability.hpp"
#include "mesh0/codec/comp_dict.hpp"
#include "mesh0/codec/comp_peer.hpp"
#include "mesh0/log.hpp"

using namespace qf::mesh0;

namespace {

struct Fixture {
  CompressSetup setup;
  Fixture() {
    qf::log::set_filter("off");
    Compress cfg;
    cfg.enabled = true;
    cfg.pad_bucket = 64;
    setup = compress_setup_plain(cfg, "fuzz");
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void open_received(std::span<const std::uint8_t> payload, std::uint64_t bound) {
  TurnCodec turn(fixture().setup);
  CompressOpen r = compress_open(turn, payload, bound);
  QF_FUZZ_CHECK(r.plaintext.has_value() == (r.fault == CompressOpenFault::None));
  if (r.plaintext) QF_FUZZ_CHECK(r.plaintext->size() <= std::min<std::uint64_t>(bound, kCompressMaxPlain));
  else QF_FUZZ_CHECK(r.fault == CompressOpenFault::TagMismatch || !r.error.empty());
}

void round_trip(std::span<const std::uint8_t> plain, std::uint16_t pad_bucket) {
  TurnCodec turn(fixture().setup);
  SessionCodec* codec = turn.get();
  QF_FUZZ_CHECK(codec != nullptr);
  auto segment = compress_payload(*codec, plain);
  if (!segment) return;
  auto payload = compress_frame_pad(*segment, plain.size(), pad_bucket);
  if (!payload) return;
  QF_FUZZ_CHECK(payload->size() < plain.size());
  CompressOpen r = compress_open(turn, *payload, plain.size());
  QF_FUZZ_CHECK(r.plaintext.has_value());
  QF_FUZZ_CHECK(std::equal(r.plaintext->begin(), r.plaintext->end(), plain.begin(), plain.end()));
  // One byte less than the plaintext is not room enough.
  if (!plain.empty()) QF_FUZZ_CHECK(!compress_open(turn, *payload, plain.size() - 1).plaintext);
}

void capability(std::span<const std::uint8_t> body) {
  auto cap = compress_capability_parse(body);
  if (cap) {
    const auto again = compress_capability_encode(*cap);
    QF_FUZZ_CHECK(std::equal(again.begin(), again.end(), body.begin(), body.end()));
  }
  (void)compress_negotiate(fixture().setup, body);
  (void)compress_negotiate(CompressSetup{}, body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint16_t knob = static_cast<std::uint16_t>(data[1] << 8 | data[2]);
  const std::span<const std::uint8_t> in(data + 3, size - 3);
  switch (data[0] % 3) {
    case 0: open_received(in, knob == 0 ? 1500 : knob * std::uint64_t{2}); break;
    case 1: round_trip(in, knob % 257); break;
    case 2: capability(in); break;
  }
  return 0;
}
