/*
 * Performs a pack run on a worker thread and carries what it says back to the runner's own thread.
 * Channels turns the run's calls into invocations on the runner, which emits the matching signals.
 * When the run returns or throws, a last queued call brings Finish, which joins and frees the
 * thread and reports the end. Queued calls to one object keep their order, so Finish comes after
 * the run's output.
 */
#include "shell/pack_runner.hpp"

#include <QCoreApplication>
#include <QThread>
#include <string_view>

namespace kestrix::shell {

// The run's channels on the worker thread: each call is handed to the
// runner's thread as a queued call, the archive component's messages as a
// blocking one.
class PackRunner::Channels : public RunChannels {
 public:
  explicit Channels(PackRunner* runner) : runner_(runner) {}

  int error_lines() const { return error_lines_; }

  void AppendLog(const std::string& line) override {
    // Counted on the worker and read there after PerformPackRun returns, so a plain int is enough.
    if (line.starts_with(kErrorLinePrefix)) ++error_lines_;
    Post([line = QString::fromLocal8Bit(line)](PackRunner* r) { emit r->LogAppended(line); });
  }
  void ClearLog() override {
    Post([](PackRunner* r) { emit r->LogCleared(); });
  }
  void SetProgressMinimum(int minimum) override {
    Post([minimum](PackRunner* r) { emit r->ProgressMinimumSet(minimum); });
  }
  void SetProgressMaximum(int maximum) override {
    Post([maximum](PackRunner* r) { emit r->ProgressMaximumSet(maximum); });
  }
  void SetProgressPosition(int position) override {
    Post([position](PackRunner* r) { emit r->ProgressPositionSet(position); });
  }
  void StepProgress() override {
    Post([](PackRunner* r) { emit r->ProgressStepped(); });
  }
  // The GUI thread runs its own event loop; there is nothing to pump.
  void Pump() override {}
  void SetStartControl(StartControl state) override {
    const bool enabled = state == StartControl::kEnabled;
    Post([enabled](PackRunner* r) { emit r->StartControlSet(enabled); });
  }
  void ShowArchiveMessage(MessageKind kind, const std::string& text) override {
    const ArchiveBoxKind box = kind == MessageKind::kError ? ArchiveBoxKind::kError : ArchiveBoxKind::kNotice;
    PackRunner* runner = runner_;
    // During shutdown the call shows nothing, but it must still be taken, since its return is what
    // releases the worker.
    QMetaObject::invokeMethod(
        runner,
        [runner, box, text = QString::fromLocal8Bit(text)] {
          if (!runner->shutting_down_) emit runner->ArchiveMessage(box, text);
        },
        Qt::BlockingQueuedConnection);
  }

 private:
  template <typename Call>
  void Post(Call call) {
    // The queued call captures the runner and not this: Channels lives on the worker's stack and
    // may be gone when the call runs.
    PackRunner* runner = runner_;
    QMetaObject::invokeMethod(
        runner,
        [runner, call = std::move(call)] {
          // Tested on arrival, so calls already queued when the destructor begins are dropped too.
          if (!runner->shutting_down_) call(runner);
        },
        Qt::QueuedConnection);
  }

  static constexpr std::string_view kErrorLinePrefix = "** Error: ";

  PackRunner* runner_;
  int error_lines_ = 0;
};

PackRunner::PackRunner(QObject* parent) : QObject(parent) {}

PackRunner::~PackRunner() {
  if (thread_ == nullptr) return;
  shutting_down_ = true;
  stop_requested_ = true;
  // A worker held by a message waits for this thread to take the call, so
  // keep taking calls until the run's last one, Finish, has come.
  while (thread_ != nullptr) {
    thread_->wait(10);
    QCoreApplication::processEvents();
  }
}

void PackRunner::Start(PackRunSettings settings, RunState& state) {
  if (Running()) return;
  // Cleared before the thread starts, or a stop asked of an earlier run would end this one.
  stop_requested_ = false;
  settings.stop_requested = &stop_requested_;
  thread_ = QThread::create([this, settings = std::move(settings), &state] {
    Channels channels(this);
    bool succeeded = true;
    QString failure_text;
    // An exception that left the thread function would end the program, so each becomes a failure
    // text.
    try {
      PerformPackRun(settings, state, channels);
    } catch (const std::exception& failure) {
      succeeded = false;
      failure_text = QString::fromLocal8Bit(failure.what());
    } catch (...) {
      succeeded = false;
      failure_text = QStringLiteral("The run ended by an unknown error");
    }
    QMetaObject::invokeMethod(
        this, [this, succeeded, error_lines = channels.error_lines(), failure_text] {
          Finish(succeeded, error_lines, failure_text);
        },
        Qt::QueuedConnection);
  });
  thread_->start();
}

void PackRunner::Finish(bool succeeded, int error_lines, const QString& failure_text) {
  // Finish is posted from inside the thread function, which may not have returned yet, and a
  // QThread must not be deleted while it runs.
  thread_->wait();
  delete thread_;
  // Cleared before the signal, so that a slot on Finished can call Start again.
  thread_ = nullptr;
  if (!shutting_down_) emit Finished(succeeded, error_lines, failure_text);
}

}  // namespace kestrix::shell
