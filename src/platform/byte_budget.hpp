// SPDX-License-Identifier: MIT
// A count of bytes that threads share under a limit: each waits until its
// share fits, and gives it back when done. Header-only, so that the
// compression module uses it as well as the core.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kestrix {

class ByteBudget {
 public:
  // Waits until `bytes` more fit under `limit`, then takes them. `bytes` is
  // at most `limit`, so that the wait ends once nobody else holds anything.
  void Take(uint64_t bytes, uint64_t limit) {
    std::unique_lock lock(mutex_);
    returned_.wait(lock, [&] { return in_use_ + bytes <= limit; });
    in_use_ += bytes;
  }
  void Give(uint64_t bytes) {
    {
      const std::lock_guard lock(mutex_);
      in_use_ -= bytes;
    }
    returned_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable returned_;
  uint64_t in_use_ = 0;
};

}  // namespace kestrix
