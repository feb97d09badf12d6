// SPDX-License-Identifier: MIT
// One pack run at a time on a worker thread, in a private folder of the window's work folder,
// its channel calls posted to the GUI thread in order.
#include "shell/form/form_run.hpp"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "packing/run_channels.hpp"
#include "platform/failure.hpp"
#include "platform/folder_lock.hpp"
#include "platform/private_folder.hpp"
#include "shell/form/form_behaviour.hpp"

namespace kestrix::shell {

namespace {

namespace fs = std::filesystem;

// A UTF-8 path as the file system library takes it on every system.
fs::path PathOf(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

// The window's runs make their private folders "kestrix-<pid>-XXXXXX" in
// the window's work folder, as kvq makes its "kvq-<pid>-XXXXXX".
constexpr const char* kPrivatePrefix = "kestrix-";

// What earlier versions, which built straight in the work folder, left there
// when killed: package files, libzip's temporary files beside them
// ("package.<n>.XXXXXX") and the file of held packages.
bool IsLooseLeftover(const std::string& name) {
  if (name == "held-packages") return true;
  if (!name.starts_with("package.")) return false;
  size_t at = 8;
  const size_t digits_begin = at;
  while (at < name.size() && name[at] >= '0' && name[at] <= '9') ++at;
  if (at == digits_begin) return false;
  return at == name.size() || (name[at] == '.' && name.size() == at + 7);
}

// Removes those files, unless a run of such a version holds the folder.
void RemoveLooseLeftovers(const std::string& work_folder) {
  std::error_code error;
  const fs::path folder = PathOf(work_folder);
  if (!fs::is_directory(folder, error)) return;
  try {
    const FolderLock lock(work_folder);
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
      const std::u8string name = entry.path().filename().u8string();
      if (entry.is_regular_file(error) && IsLooseLeftover(std::string(name.begin(), name.end()))) {
        fs::remove(entry.path(), error);
      }
    }
  } catch (const Failure&) {
    // In use by a run, or not to be opened: it stays as it is.
  }
}

// The run's own private work folder inside the window's work folder, made
// when the run starts and removed with all it holds when it ends. Making it
// removes what runs killed outright left there (locked by no process, named
// after one that is gone); the window's work folder goes too once empty, as
// it is the window's alone.
class RunFolder {
 public:
  explicit RunFolder(const std::string& work_folder) : work_folder_(work_folder) {
    RemoveLooseLeftovers(work_folder_);
    own_.emplace(work_folder_, kPrivatePrefix);
  }
  ~RunFolder() {
    own_.reset();
    std::error_code ignored;
    fs::remove(PathOf(work_folder_), ignored);  // only when empty
  }
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;

  // Where the run builds its packages.
  std::string packages() const { return own_->path() + "/_kestrix"; }

 private:
  std::string work_folder_;
  std::optional<PrivateFolder> own_;
};

}  // namespace

// The run's channels on the worker thread: each call is posted to the GUI
// thread, the archive component's messages as a call the worker waits for.
class FormRun::Channels : public RunChannels {
 public:
  Channels(FormView& view, std::shared_ptr<Shared> shared) : view_(view), shared_(std::move(shared)) {}

  int error_lines() const { return error_lines_; }

  void AppendLog(const std::string& line) override {
    Post([line](FormView& view) { view.AppendLog(line); });
  }
  // Each problem is one error line in the log, and counts towards the box
  // at the end of the run.
  void ReportProblem(const RunProblem& problem) override {
    ++error_lines_;
    AppendLog(std::string(kErrorLinePrefix) + ProblemText(problem));
  }
  void ClearLog() override {
    Post([](FormView& view) { view.ClearLog(); });
  }
  void SetProgressMinimum(int minimum) override {
    ChangeProgress([minimum](ProgressRange& range) { range.SetMinimum(minimum); });
  }
  void SetProgressMaximum(int maximum) override {
    ChangeProgress([maximum](ProgressRange& range) { range.SetMaximum(maximum); });
  }
  void SetProgressPosition(int position) override {
    ChangeProgress([position](ProgressRange& range) { range.SetPosition(position); });
  }
  void StepProgress() override {
    ChangeProgress([](ProgressRange& range) { range.Step(); });
  }
  // The GUI thread runs its own message loop; there is nothing to pump.
  void Pump() override {}
  void SetStartControl(StartControl state) override {
    const bool enabled = state == StartControl::kEnabled;
    Post([enabled](FormView& view) { view.SetPackEnabled(enabled); });
  }
  void ShowArchiveMessage(MessageKind kind, const std::string& text) override {
    FlushProgress();
    auto seen = std::make_shared<bool>(false);
    std::unique_lock lock(shared_->mutex);
    if (!shared_->alive) return;
    lock.unlock();
    view_.PostToGuiThread([shared = shared_, view = &view_, seen, kind, text] {
      if (!Alive(*shared)) return;
      view->ShowArchiveBox(kind, text);
      const std::lock_guard done(shared->mutex);
      *seen = true;
      shared->answered.notify_all();
    });
    lock.lock();
    shared_->answered.wait(lock, [&] { return *seen || !shared_->alive; });
  }

  static bool Alive(Shared& shared) {
    const std::lock_guard lock(shared.mutex);
    return shared.alive;
  }

 private:
  // Any other call shows the progress changed before it first, so that the
  // view sees them in the run's order and ends on the run's last values.
  template <typename Call>
  void Post(Call call) {
    FlushProgress();
    view_.PostToGuiThread([shared = shared_, view = &view_, call = std::move(call)] {
      if (Alive(*shared)) call(*view);
    });
  }

 public:
  // Hands over the progress changes that the interval held back.
  void FlushProgress() {
    {
      const std::lock_guard lock(shared_->mutex);
      if (!shared_->progress_changed || shared_->progress_waiting) return;
      MarkProgressPosted();
    }
    PostProgress();
  }

 private:
  // Packages that come out of memory step the bar thousands of times a
  // second. The bar's range and position are kept here, as the view's bar
  // keeps them, and at most one call that shows them waits on the GUI
  // thread: it shows the newest values when it runs, and the changes that
  // come meanwhile ride along with it. Such a call is posted at most every
  // kProgressInterval: a queue that always holds a posted call keeps the
  // user's clicks and the timers waiting on Windows, where posted messages
  // come first. So the GUI thread's queue never floods, whatever its speed,
  // and the bar always ends on the run's last values.
  static constexpr auto kProgressInterval = std::chrono::milliseconds(20);

  template <typename Change>
  void ChangeProgress(Change change) {
    {
      const std::lock_guard lock(shared_->mutex);
      change(shared_->progress);
      shared_->progress_changed = true;
      if (shared_->progress_waiting) return;
      if (std::chrono::steady_clock::now() - shared_->progress_posted_at < kProgressInterval) return;
      MarkProgressPosted();
    }
    PostProgress();
  }

  // With the mutex held.
  void MarkProgressPosted() {
    shared_->progress_waiting = true;
    shared_->progress_changed = false;
    shared_->progress_posted_at = std::chrono::steady_clock::now();
  }

  void PostProgress() {
    view_.PostToGuiThread([shared = shared_, view = &view_] {
      if (!Alive(*shared)) return;
      ProgressRange range;
      {
        const std::lock_guard lock(shared->mutex);
        range = shared->progress;
        shared->progress_waiting = false;
        shared->progress_changed = false;
      }
      view->SetProgressMinimum(range.minimum);
      view->SetProgressMaximum(range.maximum);
      view->SetProgressPosition(range.position);
    });
  }

  FormView& view_;
  std::shared_ptr<Shared> shared_;
  int error_lines_ = 0;
};

FormRun::FormRun(FormView& view) : view_(view) {}

FormRun::~FormRun() {
  {
    const std::lock_guard lock(shared_->mutex);
    shared_->alive = false;
  }
  shared_->stop_requested = true;
  shared_->answered.notify_all();
  if (worker_.joinable()) worker_.join();
}

void FormRun::Start(PackRunSettings settings, RunState& state, std::function<void(const RunEnd&)> finished) {
  if (Running()) return;
  shared_->stop_requested = false;
  settings.stop_requested = &shared_->stop_requested;
  finished_ = std::move(finished);
  worker_ = std::thread([this, shared = shared_, settings = std::move(settings), &state]() mutable {
    Channels channels(view_, shared);
    RunEnd end;
    end.succeeded = true;
    try {
      const RunFolder folder(settings.work_folder);
      settings.work_folder = folder.packages();
      PerformPackRun(settings, state, channels);
    } catch (const std::exception& failure) {
      end.succeeded = false;
      end.failure_text = failure.what();
    } catch (...) {
      end.succeeded = false;
      end.failure_text = "The run ended by an unknown error";
    }
    end.error_lines = channels.error_lines();
    channels.FlushProgress();
    // The runner is only touched on the GUI thread, and only while it lives.
    view_.PostToGuiThread([this, shared, end = std::move(end)] {
      if (!Channels::Alive(*shared)) return;
      worker_.join();
      const auto report = std::move(finished_);
      finished_ = nullptr;
      if (report) report(end);
    });
  });
}

}  // namespace kestrix::shell
