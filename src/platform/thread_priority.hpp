// SPDX-License-Identifier: MIT
#pragma once

// The scheduling priority of the calling thread. The window runs the package
// workers below the normal priority, so that on a machine with few cores its
// event loop still gets the processor at once while a run keeps every core
// busy; kvq, which has nothing to keep responsive, leaves them at normal.

namespace kestrix {

enum class ThreadPriority { kNormal, kBelowNormal };

// Sets the calling thread's priority: normal, or below it (nice 10 on Linux,
// THREAD_PRIORITY_BELOW_NORMAL on Windows). Best effort: a system that refuses
// leaves the thread as it was; nothing is reported. Thread-safe.
void SetCurrentThreadPriority(ThreadPriority priority);

}  // namespace kestrix
