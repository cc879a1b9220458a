/*
 * Polls a lock file until it is taken, fails, times out or is stopped.
 */
#include "base/lockwait.hpp"

#include <thread>

namespace kelvra::base {

Result<std::optional<FileLock>> AcquireWithin(const std::string& path, std::chrono::milliseconds wait,
                                              const std::function<bool()>& stop) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto lock = FileLock::Try(path);
    // These tests follow the try, so each sleep is followed by one more try, even past the
    // deadline.
    if (!lock || *lock || std::chrono::steady_clock::now() >= deadline || (stop && stop())) return lock;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace kelvra::base
