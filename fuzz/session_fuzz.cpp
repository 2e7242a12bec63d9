// Opening packets with a session of fixed keys. The input is a script of
// steps: forged packets (never open, and leave the session as it was but
// for an error counter), packets sealed with the peer's key at chosen
// counters (open exactly when the counter is new and inside the window),
// replays of sealed packets and bit flips of them (never open).
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "mesh0/session/session.hpp"

using namespace qf::mesh0;

namespace {

Key32 key_of(std::uint8_t b) {
  Key32 k;
  k.fill(b);
  return k;
}

// What a failed open may change.
struct Kept {
  std::uint64_t highest, rx_packets, rx_bytes, accepted;
  SessionState state;
  bool operator==(const Kept&) const = default;
};
Kept kept(const Session& s) { return {s.highest_received, s.rx_packets, s.rx_bytes, s.window.accepted, s.state}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const Instant t0{};
  Session rx = session_new(20, 10, key_of(2), key_of(1), t0);
  std::set<std::uint64_t> accepted;
  std::uint64_t highest = 0;
  std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> sealed;
  std::vector<std::uint8_t> out;

  auto open_must_fail = [&](std::span<const std::uint8_t> pkt) {
    const Kept before = kept(rx);
    QF_FUZZ_CHECK(!session_open(rx, pkt, t0, out));
    QF_FUZZ_CHECK(out.empty());
    QF_FUZZ_CHECK(kept(rx) == before);
  };

  while (in.remaining_bytes() > 0) {
    out.clear();
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
      case 0: {  // forged
        auto pkt = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 200));
        open_must_fail(pkt);
        break;
      }
      case 1: {  // sealed by the peer at a chosen counter
        const std::uint64_t counter = in.ConsumeBool() ? highest + in.ConsumeIntegralInRange<std::uint64_t>(0, 3000)
                                                       : in.ConsumeIntegral<std::uint64_t>() % kCounterExhausted;
        if (counter >= kCounterExhausted) break;  // never sealed: the sender refuses it
        const bool fresh = !accepted.contains(counter) &&
                           (accepted.empty() || counter > highest || highest - counter < kReplayWindowBits);
        Session tx = session_new(10, 20, key_of(1), key_of(2), t0);  // a sender never goes back; a new one may
        tx.next_send_counter = counter;
        auto payload = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 64));
        auto pkt = session_seal_to_vec(tx, PacketType::Data, 0, payload, t0);
        QF_FUZZ_CHECK(pkt.has_value());
        auto opened = session_open(rx, *pkt, t0, out);
        QF_FUZZ_CHECK(opened.has_value() == fresh);
        if (opened) {
          QF_FUZZ_CHECK(out == payload);
          accepted.insert(counter);
          highest = std::max(highest, counter);
        }
        if (sealed.size() < 64) sealed.emplace_back(counter, std::move(*pkt));
        break;
      }
      case 2: {  // a replay
        if (sealed.empty()) break;
        const auto& [counter, pkt] = sealed[in.ConsumeIntegralInRange<std::size_t>(0, sealed.size() - 1)];
        if (accepted.contains(counter)) open_must_fail(pkt);
        break;
      }
      case 3: {  // a flipped bit
        if (sealed.empty()) break;
        auto pkt = sealed[in.ConsumeIntegralInRange<std::size_t>(0, sealed.size() - 1)].second;
        const std::size_t bit = in.ConsumeIntegralInRange<std::size_t>(0, pkt.size() * 8 - 1);
        pkt[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        open_must_fail(pkt);
        break;
      }
    }
  }
  return 0;
}
