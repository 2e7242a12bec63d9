#pragma once
// A bounded table whose entries remember when they were put: entries older
// than a lifetime are purged, and when the table is full the oldest entry
// goes first to make room for a new one.

#include "mesh0/base/engine_clock.hpp"

#include <cstddef>
#include <map>
#include <utility>

namespace qf::client {

template <typename Key, typename Value>
class AgedTable {
 public:
  explicit AgedTable(std::size_t max) : max_(max) {}

  bool contains(const Key& k) const { return by_key_.contains(k); }
  Value* find(const Key& k) {
    auto it = by_key_.find(k);
    return it == by_key_.end() ? nullptr : &it->second.value;
  }
  // When `k` was put, for an entry that is there.
  const mesh0::Instant* put_at(const Key& k) const {
    auto it = by_key_.find(k);
    return it == by_key_.end() ? nullptr : &it->second.at;
  }
  std::size_t size() const { return by_key_.size(); }
  bool empty() const { return by_key_.empty(); }

  // Puts `k` (new, or again: its age starts over) with `value` at `now`;
  // when the table is full the oldest entry goes first.
  Value& put(const Key& k, mesh0::Instant now, Value value = {}) {
    if (auto it = by_key_.find(k); it != by_key_.end()) {
      forget_age(it);
      by_key_.erase(it);
    }
    while (by_key_.size() >= max_ && !by_age_.empty()) {
      by_key_.erase(by_age_.begin()->second);
      by_age_.erase(by_age_.begin());
    }
    by_age_.emplace(now, k);
    return by_key_.insert_or_assign(k, Entry{std::move(value), now}).first->second.value;
  }
  // Drops every entry put `lifetime` or longer before `now`.
  template <typename D>
  void purge(mesh0::Instant now, D lifetime) {
    while (!by_age_.empty() && now - by_age_.begin()->first >= lifetime) {
      by_key_.erase(by_age_.begin()->second);
      by_age_.erase(by_age_.begin());
    }
  }
  void clear() {
    by_key_.clear();
    by_age_.clear();
  }

 private:
  struct Entry {
    Value value;
    mesh0::Instant at;
  };
  using KeyIt = typename std::map<Key, Entry>::iterator;
  void forget_age(KeyIt it) {
    auto [lo, hi] = by_age_.equal_range(it->second.at);
    for (auto a = lo; a != hi; ++a) {
      if (a->second == it->first) {
        by_age_.erase(a);
        return;
      }
    }
  }

  std::size_t max_;
  std::map<Key, Entry> by_key_;
  std::multimap<mesh0::Instant, Key> by_age_;  // equal times keep the order they were put in
};

}  // namespace qf::client
