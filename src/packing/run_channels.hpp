// SPDX-License-Identifier: MIT
#pragma once

// The four channels through which a pack run talks to the outside: the log
// with its problems, the progress indicator, the message pump and the start control; and the
// place where the archive component's messages go. The window binds them to
// its widgets, kvq to stdout and stderr.
//
// A run calls them from the thread it runs on, one call at a time.

#include <string>

#include "archive/archive_component.hpp"
#include "packing/run_problem.hpp"

namespace kestrix {

enum class StartControl { kDisabled, kEnabled };

class RunChannels {
 public:
  virtual ~RunChannels() = default;

  // The log: append one line (no line break in it); clear.
  virtual void AppendLog(const std::string& line) = 0;
  virtual void ClearLog() = 0;

  // A problem of the run (see RunProblem): every "** Error: " line comes
  // through here, never through AppendLog. By default it is appended to the
  // log as that line; a channel that counts or lists problems takes them
  // here as values.
  virtual void ReportProblem(const RunProblem& problem) {
    AppendLog(std::string(kErrorLinePrefix) + ProblemText(problem));
  }

  // The progress indicator. The run sets the minimum before the maximum.
  virtual void SetProgressMinimum(int minimum) = 0;
  virtual void SetProgressMaximum(int maximum) = 0;
  virtual void SetProgressPosition(int position) = 0;
  virtual void StepProgress() = 0;

  // The message pump: let the user interface catch up, then return.
  virtual void Pump() = 0;

  // The start control ("PACK!").
  virtual void SetStartControl(StartControl state) = 0;

  // A message of the archive component. Returns once the user has seen it
  // (a modal box in the window).
  virtual void ShowArchiveMessage(MessageKind kind, const std::string& text) = 0;
};

}  // namespace kestrix
