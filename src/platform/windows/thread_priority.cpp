// SPDX-License-Identifier: MIT
// A thread's priority on Windows: SetThreadPriority.
#include "platform/thread_priority.hpp"

#include <windows.h>

namespace kestrix {

void SetCurrentThreadPriority(ThreadPriority priority) {
  SetThreadPriority(GetCurrentThread(),
                    priority == ThreadPriority::kBelowNormal ? THREAD_PRIORITY_BELOW_NORMAL : THREAD_PRIORITY_NORMAL);
}

}  // namespace kestrix
