#pragma once
// Threads that run command bodies: a task never waits for a free thread, the
// pool grows by one thread whenever every thread is busy, and idle threads
// end after a while. Dropping the pool waits for the tasks that run.

#include <chrono>
#include <functional>
#include <memory>

namespace qf::desktop {

class BlockingPool {
 public:
  explicit BlockingPool(std::chrono::milliseconds idle_keep = std::chrono::seconds(30));
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues the task; returns at once. False when no thread could be started
  // and none is idle (the task is dropped).
  bool submit(std::move_only_function<void()> task);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qf::desktop
