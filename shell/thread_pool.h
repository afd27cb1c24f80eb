#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quillon {

// A fixed set of threads that run posted tasks in order of arrival. Nothing a task throws
// leaves its thread. Used by the hosts as their pool for blocking work.
class ThreadPool {
 public:
  explicit ThreadPool(std::size_t threads);
  // Same as shutdown().
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues `task`. After shutdown the task is destroyed at once without running.
  void post(std::function<void()> task);
  // Destroys the tasks still queued without running them, waits for the running ones and
  // joins the threads. Safe to call more than once, not from a pool thread.
  void shutdown();

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace quillon
