#include "mesh0/engine/handshake_guard.hpp"

#include <algorithm>

namespace qf::mesh0 {
namespace {

constexpr std::uint64_t kMilli = 1000;
constexpr std::uint64_t kFullBucket = kHandshakeBurst * kMilli;

platform::SockAddr address_only(const platform::SockAddr& a) {
  platform::SockAddr k = a;
  k.port = 0;
  k.flowinfo = 0;
  k.scope_id = 0;
  return k;
}

}  // namespace

// A bucket that has been full for a while carries no information: with the
// table at its bound those go first, then (a flood from very many
// addresses) simply the first ones found.
void HandshakeBudget::make_room(std::uint64_t now_ms) {
  const std::uint64_t refill_ms = kFullBucket / kHandshakeRate;  // time to refill from empty
  std::erase_if(buckets_, [&](const auto& kv) { return now_ms - std::min(now_ms, kv.second.last_ms) >= refill_ms; });
  while (buckets_.size() >= kHandshakeSources) buckets_.erase(buckets_.begin());
}

bool HandshakeBudget::admit(const platform::SockAddr& src, std::uint64_t now_ms) {
  if (used_this_turn_ >= kHandshakesPerTurn) return false;
  const platform::SockAddr key = address_only(src);
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    if (buckets_.size() >= kHandshakeSources) make_room(now_ms);
    it = buckets_.emplace(key, Bucket{kFullBucket, now_ms}).first;
  }
  Bucket& b = it->second;
  const std::uint64_t elapsed = now_ms > b.last_ms ? now_ms - b.last_ms : 0;
  b.tokens_milli = std::min(kFullBucket, b.tokens_milli + elapsed * kHandshakeRate);
  b.last_ms = std::max(b.last_ms, now_ms);
  if (b.tokens_milli < kMilli) return false;
  b.tokens_milli -= kMilli;
  ++used_this_turn_;
  return true;
}

std::optional<InitEphemeral> InitMemory::ephemeral_of(std::span<const std::uint8_t> body) {
  if (body.size() < 32) return std::nullopt;
  InitEphemeral e;
  std::copy_n(body.begin(), 32, e.begin());
  return e;
}

InitMemory::InitMemory() {
  // Without the system's random source the key stays zero: fingerprints are
  // then predictable, which costs only the resistance to crafted collisions.
  (void)random_bytes(key_);
}

std::uint64_t InitMemory::fingerprint(const InitEphemeral& e) const { return short_hash(key_, e); }

void InitMemory::remember(std::int64_t node, const InitEphemeral& e) {
  const std::uint64_t f = fingerprint(e);
  if (!all_.insert(f)) return;
  Ring& r = by_node_[node];
  if (r.prints.size() < kInitsRemembered) {
    r.prints.push_back(f);
    return;
  }
  all_.erase(r.prints[r.next]);
  r.prints[r.next] = f;
  r.next = (r.next + 1) % r.prints.size();
}

void InitMemory::forget(std::int64_t node) {
  auto it = by_node_.find(node);
  if (it == by_node_.end()) return;
  for (std::uint64_t f : it->second.prints) all_.erase(f);
  by_node_.erase(it);
}

}  // namespace qf::mesh0
