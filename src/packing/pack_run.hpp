// SPDX-License-Identifier: MIT
#pragma once

// The pack run: the frame that prepares the run state, runs the scan, the
// processing stage and the container stage in that order, and logs its start
// and end. A complete run logs, in order: "Started: <date time>",
// "Scanning folder -> <root>", "Scanned <n> items.", "Processing Media....",
// "Stage completed!", "Preparing WAD...", "Creating Manifest..",
// "Stage completed!", "Building WAD..", "Stage completed!",
// "Finished: <date time>"; lines beginning "** Error: " may come between.

#include <atomic>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "packing/run_channels.hpp"
#include "packing/run_state.hpp"
#include "platform/thread_priority.hpp"

namespace kestrix {

class ReuseMemory;

struct PackRunSettings {
  std::string source_folder;  // the media folder text, as it stands
  std::string output_file;    // the output file text, as it stands
  std::string dll_directory;  // the program folder, where the module lives
  std::string work_folder;    // no trailing "/"
  unsigned jobs = 0;          // package workers; 0 for one per core
  // The package workers' scheduling priority: below normal in the window,
  // whose event loop must not wait for them.
  ThreadPriority worker_priority = ThreadPriority::kNormal;
  // Take over the unchanged packages of the container at output_file, when
  // it is one; false for a fresh pack of every file.
  bool reuse_packages = true;
  // Files and folders the scan leaves out (see IsExcluded in path_pattern.hpp).
  std::vector<std::string> exclude_patterns;
  // Pass over every link that leads outside the media folder, with an error
  // line (see ScanContext::confine).
  bool confine_links = false;
  // Receives each entry the scan leaves out without an error line, with the
  // reason (see ScanContext::log_left_out). May be called from the run's
  // thread only.
  std::function<void(const std::string&)> log_left_out;
  // Receives each folder the scan lists (see ScanContext::log_folder), on
  // the run's thread.
  std::function<void(const std::string&)> log_folder;
  // Set by another thread to stop the run at the next package boundary.
  const std::atomic<bool>* stop_requested = nullptr;
  // What earlier runs of this process remember of the packages they checked
  // (kvq pack --watch); the run adds to it. None: every package taken over
  // is compared with its files in full.
  ReuseMemory* reuse_memory = nullptr;
};

// The local date and time as the run logs it: the locale's short date and
// long time (strftime %x and %X) joined by a blank; the time is left out at
// exactly midnight.
std::string RunTimeText(std::time_t when);

// Performs one run. On success the start control is enabled again at the end.
// Throws Failure with the user's text when a stage fails or the run is
// stopped; the start control then stays disabled, the package files the run
// wrote are removed (with the work folder when it is left empty), and any
// previous container stays as it was, as it is only ever replaced whole. Thread: whichever thread calls it, which
// is then the thread that calls the channels.
void PerformPackRun(const PackRunSettings& settings, RunState& state, RunChannels& channels);

// The scan of a run alone, for a dry run: after the run's check of
// SOURCE_DATE_EPOCH, the same root, exclusions, passing over and error lines
// (each to channels.AppendLog) as PerformPackRun's scan, and no other line.
// It writes and removes nothing: the temporary files that killed runs left
// beside the output stay, passed over as a run passes them over. Fills
// state.ScanList; throws Failure as the run's scan does.
void PerformScanOnly(const PackRunSettings& settings, RunState& state, RunChannels& channels);

}  // namespace kestrix
