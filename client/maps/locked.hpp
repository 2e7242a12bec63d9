#pragma once
// A value behind a lock that remembers a holder leaving by an exception:
// from then on the lock counts as broken and every later use is refused, so
// a caller falls back instead of working on half-changed state.

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>

namespace qf::client {

template <typename T>
class Locked {
 public:
  // Runs `f(value)` under the exclusive lock; false (and `f` not run) when
  // the lock is broken.
  template <typename F>
  bool with(F&& f) {
    std::unique_lock lock(mu_);
    return run(value_, f);
  }
  // Runs `f(const value)` under the shared lock.
  template <typename F>
  bool with_shared(F&& f) const {
    std::shared_lock lock(mu_);
    return run(static_cast<const T&>(value_), f);
  }
  bool broken() const { return broken_.load(); }

 private:
  template <typename V, typename F>
  bool run(V& v, F& f) const {
    if (broken_.load()) return false;
    struct Mark {
      std::atomic<bool>& broken;
      int before = std::uncaught_exceptions();
      ~Mark() {
        if (std::uncaught_exceptions() > before) broken.store(true);
      }
    } mark{broken_};
    f(v);
    return true;
  }

  mutable std::shared_mutex mu_;
  mutable std::atomic<bool> broken_{false};
  T value_{};
};

}  // namespace qf::client
