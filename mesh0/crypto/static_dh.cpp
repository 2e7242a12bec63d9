/*
 * Keeps one precomputed static-static X25519 value per peer public key. sync reconciles the table
 * with the configured peers: it keeps the values still listed, wipes the dropped ones and computes
 * only the new ones. find returns a pointer for a responder's handshake. Sync, move-assignment and
 * destruction all zero values before dropping them.
 */
#include "mesh0/crypto/static_dh.hpp"

#include <algorithm>
#include <cstring>

#include "mesh0/crypto/crypto.hpp"

namespace qf::mesh0 {

StaticDhTable& StaticDhTable::operator=(StaticDhTable&& other) noexcept {
  if (this != &other) {
    wipe_all();
    // The old values are wiped first so that no secret outlives the replaced contents.
    values_ = std::move(other.values_);
  }
  return *this;
}

StaticDhTable::~StaticDhTable() { wipe_all(); }

void StaticDhTable::wipe_all() {
  for (auto& [pub, dh] : values_) secure_wipe(dh.data(), dh.size());
  values_.clear();
}

std::size_t StaticDhTable::KeyHash::operator()(const Key32& k) const noexcept {
  // Public keys are uniformly distributed: their first bytes hash well.
  std::size_t h;
  // The hash is the key's first sizeof(std::size_t) bytes.
  std::memcpy(&h, k.data(), sizeof h);
  return h;
}

std::size_t StaticDhTable::sync(const Key32& local_private, std::span<const Key32> peer_publics) {
  // First pass: erase and wipe the entries whose key is no longer listed.
  for (auto it = values_.begin(); it != values_.end();) {
    if (std::find(peer_publics.begin(), peer_publics.end(), it->first) != peer_publics.end()) {
      ++it;
      continue;
    }
    secure_wipe(it->second.data(), it->second.size());
    it = values_.erase(it);
  }
  std::size_t computed = 0;
  for (const Key32& pub : peer_publics) {
    if (values_.contains(pub)) continue;
    auto dh = x25519_shared(local_private, pub);
    // A failed DH gets no entry and is not counted, so a later sync retries it.
    if (!dh) continue;
    values_.emplace(pub, *dh);
    secure_wipe(dh->data(), dh->size());
    ++computed;
  }
  return computed;
}

const Key32* StaticDhTable::find(const Key32& peer_public) const {
  auto it = values_.find(peer_public);
  return it == values_.end() ? nullptr : &it->second;
}

}  // namespace qf::mesh0
