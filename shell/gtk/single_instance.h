#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quillon/result.h"

namespace quillon {

// One running program per user and key, with or without a session bus: the first launch
// listens on a local socket in the abstract namespace (no file to go stale; it goes away with
// the process), and a later launch hands its command line to it and ends.
//
// Only processes of the same user are served or trusted, both ways (the peer's credentials
// are checked).
class SingleInstance {
 public:
  // Receives the command line of a later launch, on the listener's own thread.
  using Callback = std::function<void(std::vector<std::string> args)>;

  enum class Role { kPrimary, kForwarded };

  // `key` names the instance (the application identifier and, say, its data folder). As the
  // primary, starts listening and calls `on_launch` for every later launch; otherwise hands
  // `args` to the running one. An error means neither worked (the caller may run anyway).
  static Result<std::unique_ptr<SingleInstance>> acquire(std::string_view key,
                                                         const std::vector<std::string>& args,
                                                         Callback on_launch, Role* role);

  // Stops listening and waits for the listener thread.
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

 private:
  SingleInstance(int fd, Callback on_launch);
  void listen_loop();

  int fd_;
  // Written to when the listener is to stop: it waits on both, with no timeout to tick.
  int wake_read_ = -1;
  int wake_write_ = -1;
  Callback on_launch_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quillon
