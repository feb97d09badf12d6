// SPDX-License-Identifier: MIT
#include "shell/form_run.hpp"

#include <exception>
#include <string_view>
#include <utility>

#include "packing/run_channels.hpp"
#include "shell/form_behaviour.hpp"

namespace kestrix::shell {

// The run's channels on the worker thread: each call is posted to the GUI
// thread, the archive component's messages as a call the worker waits for.
class FormRun::Channels : public RunChannels {
 public:
  Channels(FormView& view, std::shared_ptr<Shared> shared) : view_(view), shared_(std::move(shared)) {}

  int error_lines() const { return error_lines_; }

  void AppendLog(const std::string& line) override {
    // Counted here on the worker thread, before posting, so the count is complete as soon as the
    // run returns. The prefix must match in full at the start of the line: "** Error: disk full"
    // counts, "Note: ** Error: disk full" does not.
    if (line.starts_with(kErrorLinePrefix)) ++error_lines_;
    Post([line](FormView& view) { view.AppendLog(line); });
  }
  void ClearLog() override {
    Post([](FormView& view) { view.ClearLog(); });
  }
  void SetProgressMinimum(int minimum) override {
    Post([minimum](FormView& view) { view.SetProgressMinimum(minimum); });
  }
  void SetProgressMaximum(int maximum) override {
    Post([maximum](FormView& view) { view.SetProgressMaximum(maximum); });
  }
  void SetProgressPosition(int position) override {
    Post([position](FormView& view) { view.SetProgressPosition(position); });
  }
  void StepProgress() override {
    Post([](FormView& view) { view.StepProgress(); });
  }
  // The GUI thread runs its own message loop; there is nothing to pump.
  void Pump() override {}
  void SetStartControl(StartControl state) override {
    const bool enabled = state == StartControl::kEnabled;
    Post([enabled](FormView& view) { view.SetPackEnabled(enabled); });
  }
  void ShowArchiveMessage(MessageKind kind, const std::string& text) override {
    // Shared with the posted call, because a closing runner releases the worker early and the call
    // may then outlive this stack frame.
    auto seen = std::make_shared<bool>(false);
    std::unique_lock lock(shared_->mutex);
    if (!shared_->alive) return;
    lock.unlock();
    view_.PostToGuiThread([shared = shared_, view = &view_, seen, kind, text] {
      if (!Alive(*shared)) return;
      // Shown without the mutex, so that other threads can still take it while the box is open.
      view->ShowArchiveBox(kind, text);
      const std::lock_guard done(shared->mutex);
      *seen = true;
      shared->answered.notify_all();
    });
    lock.lock();
    // The condition is tested before sleeping, so an answer given between the post and this lock
    // is not missed.
    shared_->answered.wait(lock, [&] { return *seen || !shared_->alive; });
  }

  static bool Alive(Shared& shared) {
    const std::lock_guard lock(shared.mutex);
    return shared.alive;
  }

 private:
  template <typename Call>
  void Post(Call call) {
    view_.PostToGuiThread([shared = shared_, view = &view_, call = std::move(call)] {
      // Checked when the call runs, not when it is posted: calls still queued when the runner goes
      // are dropped.
      if (Alive(*shared)) call(*view);
    });
  }

  static constexpr std::string_view kErrorLinePrefix = "** Error: ";

  FormView& view_;
  std::shared_ptr<Shared> shared_;
  int error_lines_ = 0;
};

FormRun::FormRun(FormView& view) : view_(view) {}

FormRun::~FormRun() {
  {
    const std::lock_guard lock(shared_->mutex);
    // Must come before the join: a worker waiting for an archive box leaves its wait only on an
    // answer or on this flag.
    shared_->alive = false;
  }
  shared_->stop_requested = true;
  shared_->answered.notify_all();
  if (worker_.joinable()) worker_.join();
}

void FormRun::Start(PackRunSettings settings, RunState& state, std::function<void(const RunEnd&)> finished) {
  // Assigning to a thread that is still joinable would end the program.
  if (Running()) return;
  // Clears a stop request left from the run before.
  shared_->stop_requested = false;
  settings.stop_requested = &shared_->stop_requested;
  finished_ = std::move(finished);
  worker_ = std::thread([this, shared = shared_, settings = std::move(settings), &state] {
    Channels channels(view_, shared);
    RunEnd end;
    end.succeeded = true;
    try {
      PerformPackRun(settings, state, channels);
    } catch (const std::exception& failure) {
      // An exception that left the thread function would end the program, so it is turned into a
      // result.
      end.succeeded = false;
      end.failure_text = failure.what();
    } catch (...) {
      end.succeeded = false;
      end.failure_text = "The run ended by an unknown error";
    }
    end.error_lines = channels.error_lines();
    // The runner is only touched on the GUI thread, and only while it lives.
    view_.PostToGuiThread([this, shared, end = std::move(end)] {
      if (!Channels::Alive(*shared)) return;
      // Makes Running() false before the report.
      worker_.join();
      // Moved out first, so that the callback may call Start, which sets finished_ anew.
      const auto report = std::move(finished_);
      finished_ = nullptr;
      if (report) report(end);
    });
  });
}

}  // namespace kestrix::shell
