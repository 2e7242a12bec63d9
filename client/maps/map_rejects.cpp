/*
 * Keeps the refused mappings in one function-local static Locked vector, copied out under the
 * shared lock and swapped in under the exclusive lock.
 */
#include "client/maps/map_rejects.hpp"

#include "client/maps/locked.hpp"

namespace qf::client {
namespace {

Locked<std::vector<MapReject>>& rejects() {
  static Locked<std::vector<MapReject>> list;
  return list;
}

}  // namespace

std::vector<MapReject> map_rejects_snapshot() {
  std::vector<MapReject> copy;
  // When the lock is broken the lambda never runs, so an empty copy is returned.
  rejects().with_shared([&](const std::vector<MapReject>& list) { copy = list; });
  return copy;
}

void map_rejects_replace(std::vector<MapReject> list) {
  rejects().with([&](std::vector<MapReject>& held) { held.swap(list); });
}

}  // namespace qf::client
