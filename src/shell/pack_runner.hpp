#pragma once

// Runs one pack run at a time on a worker thread and reports what the run
// says through signals, all of them emitted on the thread the runner lives on
// (the GUI thread), in the order the run said it. The run's message pump is
// a no-op: the GUI thread's event loop keeps running on its own.
//
// A message of the archive component holds the worker until every slot
// connected to ArchiveMessage has returned, so a modal box shown there holds
// the run until the user closes it.

#include <QObject>
#include <QString>
#include <atomic>

#include "packing/pack_run.hpp"
#include "shell/message_boxes.hpp"

class QThread;

namespace kestrix::shell {

class PackRunner : public QObject {
  Q_OBJECT

 public:
  explicit PackRunner(QObject* parent = nullptr);
  // Stops a run still in progress and waits for it, saying nothing more.
  ~PackRunner() override;

  // True from Start until just before Finished is emitted.
  bool Running() const { return thread_ != nullptr; }

  // Starts a run, unless one is running (then it does nothing). `state` must
  // stay alive and untouched until Finished. `settings.stop_requested` is
  // replaced by the runner's own flag.
  void Start(PackRunSettings settings, RunState& state);

  // Asks the running run to stop at the next package boundary; it then ends
  // with a failure.
  void RequestStop() { stop_requested_ = true; }

 signals:
  void LogAppended(const QString& line);
  void LogCleared();
  void ProgressMinimumSet(int minimum);
  void ProgressMaximumSet(int maximum);
  void ProgressPositionSet(int position);
  void ProgressStepped();
  void StartControlSet(bool enabled);
  void ArchiveMessage(kestrix::shell::ArchiveBoxKind kind, const QString& text);
  // The run has ended: `error_lines` is the number of log lines that began
  // "** Error: "; `failure_text` is the error's text when it failed.
  void Finished(bool succeeded, int error_lines, const QString& failure_text);

 private:
  class Channels;

  void Finish(bool succeeded, int error_lines, const QString& failure_text);

  QThread* thread_ = nullptr;
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> shutting_down_{false};
};

}  // namespace kestrix::shell
