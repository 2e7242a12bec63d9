// The static-static Diffie-Hellman value of this node with each configured
// peer. It is the same in every handshake between the two nodes, so it is
// computed once per peer key (when the engine starts and when a reload
// brings a new key) instead of once per handshake. The values are secrets:
// they are wiped when a key goes and when the table is released, never
// copied out of the table and never printed.
#pragma once

#include <cstddef>
#include <span>
#include <unordered_map>

#include "mesh0/crypto/secret.hpp"

namespace qf::mesh0 {

class StaticDhTable {
 public:
  StaticDhTable() = default;
  StaticDhTable(const StaticDhTable&) = delete;
  StaticDhTable& operator=(const StaticDhTable&) = delete;
  StaticDhTable(StaticDhTable&&) = default;
  StaticDhTable& operator=(StaticDhTable&& other) noexcept;
  ~StaticDhTable();

  // Makes the table hold exactly the values for `peer_publics` with
  // `local_private`: values of keys still listed are kept, missing ones are
  // computed, the others wiped and dropped. A key whose value cannot be
  // computed (a low-order point) gets no entry; handshakes with it fail as
  // they would without the table. Returns how many values were computed.
  std::size_t sync(const Key32& local_private, std::span<const Key32> peer_publics);

  // The value for a peer's public key, or null when the table has none.
  const Key32* find(const Key32& peer_public) const;
  std::size_t size() const { return values_.size(); }

 private:
  struct KeyHash {
    std::size_t operator()(const Key32& k) const noexcept;
  };
  void wipe_all();
  std::unordered_map<Key32, Key32, KeyHash> values_;
};

}  // namespace qf::mesh0
