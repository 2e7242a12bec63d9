#pragma once
// The slots of the desktop's shared state: a value behind a lock of its own
// that turns broken when a holder leaves by an exception. A broken slot
// fails every later user with BrokenSlot, which the command layer reports as
// a failed background task.

#include "client/maps/locked.hpp"

#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace qf::desktop {

struct BrokenSlot : std::runtime_error {
  BrokenSlot() : std::runtime_error("状态锁已损坏(之前持有它的操作异常退出了)") {}
};

template <typename T>
using Slot = client::Locked<T>;

// Runs `f(value)` under the slot's lock and returns what it returns.
template <typename T, typename F>
auto slot_use(Slot<T>& slot, F&& f) -> std::invoke_result_t<F&, T&> {
  using R = std::invoke_result_t<F&, T&>;
  if constexpr (std::is_void_v<R>) {
    if (!slot.with(f)) throw BrokenSlot();
  } else {
    std::optional<R> out;
    if (!slot.with([&](T& v) { out.emplace(f(v)); })) throw BrokenSlot();
    return std::move(*out);
  }
}

// A copy of the slot's value.
template <typename T>
T slot_get(Slot<T>& slot) {
  return slot_use(slot, [](T& v) { return v; });
}

template <typename T, typename V>
void slot_set(Slot<T>& slot, V&& value) {
  slot_use(slot, [&](T& v) { v = std::forward<V>(value); });
}

}  // namespace qf::desktop
