#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace quillon {

// The UI thread's inbox in the hosts whose UI thread runs a loop of their own (the browser and
// Windows hosts): tasks posted from any thread, and the request to end the loop. Tasks run on
// the UI thread in the order they were posted; what a task throws is reported on standard
// error and does not end the loop.
class UiInbox {
 public:
  // Queues `task`; once the inbox is closed the task is destroyed without running and the
  // answer is false.
  bool post(std::function<void()> task);
  // Runs the queued tasks, those posted meanwhile included, until none is left.
  void run_pending();
  // Waits for an exit request or a task. Runs the task and answers nullopt, or answers the
  // exit code (an exit request goes before the tasks still queued).
  std::optional<int> run_next();

  void request_exit(int code);
  std::optional<int> exit_code() const;

  // Stops taking tasks; those still queued are destroyed without running.
  void close();

 private:
  static void run(const std::function<void()>& task);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool closed_ = false;
  std::optional<int> exit_code_;
};

}  // namespace quillon
