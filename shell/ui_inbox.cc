#include "shell/ui_inbox.h"

#include <iostream>
#include <utility>

#include "shell/host.h"

namespace quillon {

bool UiInbox::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      queue_.push_back(std::move(task));
      wake_.notify_one();
      return true;
    }
  }
  // A refused task is destroyed here, outside the lock: what it holds may post again.
  task = nullptr;
  return false;
}

void UiInbox::run_pending() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    run(task);
  }
}

std::optional<int> UiInbox::run_next() {
  std::function<void()> task;
  {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return exit_code_.has_value() || !queue_.empty(); });
    if (exit_code_) return exit_code_;
    task = std::move(queue_.front());
    queue_.pop_front();
  }
  run(task);
  return std::nullopt;
}

void UiInbox::request_exit(int code) {
  std::lock_guard lock(mutex_);
  exit_code_ = code;
  wake_.notify_all();
}

std::optional<int> UiInbox::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

void UiInbox::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
  }
  dropped.clear();
}

void UiInbox::run(const std::function<void()>& task) {
  try {
    task();
  } catch (...) {
    std::cerr << "quillon: a UI task failed: " << current_exception_text() << "\n";
  }
}

}  // namespace quillon
