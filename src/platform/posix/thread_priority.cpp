// SPDX-License-Identifier: MIT
// A thread's priority on POSIX: its nice value, set with setpriority.
#include "platform/thread_priority.hpp"

#include <sys/resource.h>
#include <unistd.h>

namespace kestrix {

void SetCurrentThreadPriority(ThreadPriority priority) {
  // On Linux the nice value belongs to the thread, named by its thread id.
  // Only lowering is asked for: raising it back needs privileges, and the
  // workers end with the stage anyway.
  if (priority != ThreadPriority::kBelowNormal) return;
  constexpr int kBelowNormalNice = 10;
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kBelowNormalNice);
}

}  // namespace kestrix
