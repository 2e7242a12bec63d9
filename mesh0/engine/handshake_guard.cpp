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

bool HandshakeBudget::admit_resend() {
  if (resends_this_turn_ >= kAnswerResendsPerTurn) return false;
  ++resends_this_turn_;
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

std::uint64_t InitMemory::print_of(const InitEphemeral& e) const { return short_hash(key_, e); }

std::size_t InitMemory::KeyHash::operator()(const Key32& k) const {
  std::uint64_t h = 0;
  for (std::size_t i = 0; i < sizeof h; ++i) h = h << 8 | k[i];
  return static_cast<std::size_t>(h);
}

// A ring grows a few hundred prints at a time up to its bound, so a full
// one holds no slack.
void InitMemory::remember(const Key32& peer_key, const InitEphemeral& e) {
  constexpr std::size_t kRingStep = 256;
  const std::uint64_t f = print_of(e);
  if (!all_.insert(f)) return;
  Ring& r = by_key_[peer_key];
  if (r.prints.size() < kInitsRemembered) {
    if (r.prints.size() == r.prints.capacity())
      r.prints.reserve(std::min(kInitsRemembered, r.prints.size() + kRingStep));
    r.prints.push_back(f);
    return;
  }
  all_.erase(r.prints[r.next]);
  r.prints[r.next] = f;
  r.next = (r.next + 1) % r.prints.size();
}

std::size_t InitMemory::bytes() const {
  std::size_t n = all_.bytes() + by_key_.bucket_count() * sizeof(void*);
  for (const auto& [k, r] : by_key_)
    n += sizeof(k) + sizeof(r) + 2 * sizeof(void*) + r.prints.capacity() * sizeof(std::uint64_t);
  return n;
}

}  // namespace qf::mesh0
