/*
 * Runs tasks on detached worker threads that share one State, guarded by its mutex. submit either
 * wakes an idle worker or starts a new one. A worker ends after idle_keep without work, or on
 * stopping once the queue is empty, so the destructor's wait for live to reach zero also lets
 * queued tasks finish.
 */
#include "client/desktop/core/blocking_pool.hpp"

#include "platform/thread_name.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace qf::desktop {

struct BlockingPool::State {
  std::mutex mu;
  std::condition_variable work;
  std::condition_variable ended;
  std::deque<std::move_only_function<void()>> tasks;
  std::size_t idle = 0;
  std::size_t live = 0;
  bool stopping = false;
  std::chrono::milliseconds idle_keep;
};

namespace {

void worker(std::shared_ptr<BlockingPool::State> s) {
  platform::set_current_thread_name("qfc-blocking");
  std::unique_lock lock(s->mu);
  for (;;) {
    ++s->idle;
    bool got = s->work.wait_for(lock, s->idle_keep, [&] { return !s->tasks.empty() || s->stopping; });
    --s->idle;
    if (!got || s->tasks.empty()) break;
    auto task = std::move(s->tasks.front());
    s->tasks.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // Handlers report their own failures; nothing may leave the thread.
    }
    // Destroys the task's captures before the lock is taken again.
    task = nullptr;
    lock.lock();
  }
  --s->live;
  s->ended.notify_all();
}

}  // namespace

BlockingPool::BlockingPool(std::chrono::milliseconds idle_keep) : state_(std::make_shared<State>()) {
  state_->idle_keep = idle_keep;
}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  state_->work.notify_all();
  state_->ended.wait(lock, [&] { return state_->live == 0; });
}

bool BlockingPool::submit(std::move_only_function<void()> task) {
  std::unique_lock lock(state_->mu);
  state_->tasks.push_back(std::move(task));
  // Each idle worker covers one queued task. With one idle worker and only this task queued, 1 > 0
  // and a worker is woken. With one idle worker and two tasks queued, 1 > 1 is false, so a new
  // thread is started.
  if (state_->idle > state_->tasks.size() - 1) {
    state_->work.notify_one();
    return true;
  }
  try {
    std::thread(worker, state_).detach();
    ++state_->live;
  } catch (...) {
    if (state_->idle > 0) return true;
    state_->tasks.pop_back();
    return false;
  }
  return true;
}

}  // namespace qf::desktop
