// SPDX-License-Identifier: MIT
#pragma once

// One pack run at a time on a worker thread, for a window. The run's channel
// calls are handed to the GUI thread through FormView::PostToGuiThread, in
// the order the run made them, and applied to the view there; the progress
// calls are gathered, so that at most one waits there at a time and shows
// the newest range and position (the view gets minimum, maximum, position),
// and one is posted at most every 20 ms, so that the GUI thread's queue
// leaves room for input and timers. The message
// pump is a no-op: the GUI thread's own message loop keeps running. A
// message of the archive component holds the worker until the view's box has
// been closed.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "packing/pack_run.hpp"
#include "shell/form/progress_range.hpp"

namespace kestrix::shell {

class FormView;

// How a run ended: `error_lines` counts the run's problems, each logged as a
// line beginning "** Error: "; `failure_text` is the error's text when it
// failed.
struct RunEnd {
  bool succeeded = false;
  int error_lines = 0;
  std::string failure_text;
};

class FormRun {
 public:
  explicit FormRun(FormView& view);
  // Stops a run still in progress and waits for it; nothing it says after
  // this reaches the view.
  ~FormRun();
  FormRun(const FormRun&) = delete;
  FormRun& operator=(const FormRun&) = delete;

  // True from Start until just before `finished` is called. GUI thread.
  bool Running() const { return worker_.joinable(); }

  // Starts a run, unless one is running (then it does nothing). `state` must
  // stay alive and untouched until `finished`, which is called on the GUI
  // thread after the run's last channel call. `settings.stop_requested` is
  // replaced by the runner's own flag. `settings.work_folder` is the window's
  // work folder: the run builds in a private folder of its own inside it,
  // locked while the run lives, and first removes what killed runs left
  // there; the work folder goes when the run leaves it empty.
  void Start(PackRunSettings settings, RunState& state, std::function<void(const RunEnd&)> finished);

  // Asks the run to stop at the next package boundary; it then ends with a
  // failure. Any thread.
  void RequestStop() { shared_->stop_requested = true; }

 private:
  // What the worker and the calls it posted share with the runner: they may
  // outlive it, and then find it gone.
  struct Shared {
    std::mutex mutex;
    std::condition_variable answered;
    bool alive = true;
    std::atomic<bool> stop_requested{false};
    // The progress bar as the runs have set it, and whether a call that
    // shows it waits on the GUI thread.
    ProgressRange progress;
    bool progress_waiting = false;
    // Changes not yet handed over, and when the last call that shows them
    // was posted.
    bool progress_changed = false;
    std::chrono::steady_clock::time_point progress_posted_at;
  };
  class Channels;

  FormView& view_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::function<void(const RunEnd&)> finished_;
  std::thread worker_;
};

}  // namespace kestrix::shell
