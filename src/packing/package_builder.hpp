// SPDX-License-Identifier: MIT
#pragma once

// The processing stage: one zip package per scan record, built in the work
// folder by a pool of workers, and one package record per scan record in
// PackageList, committed in record order. Log lines, progress steps, the
// archive component's messages and the records are the same for any number of
// workers.

#include <atomic>
#include <string>
#include <vector>

#include "packing/run_channels.hpp"
#include "packing/run_state.hpp"
#include "platform/thread_priority.hpp"

namespace kestrix {

class EarlyDataArea;
class OldContainer;
class ReuseMemory;

// The default for ProcessingSettings::held_package_budget: packages being
// built and the batch not yet written fit; with the whole-file budget and the
// lists the run stays within 64 MiB.
inline constexpr uint64_t kHeldPackageBudget = 8ull << 20;

// The work folder's file that packages held in memory go on to, in batches.
inline constexpr const char* kHeldPackagesFile = "held-packages";

struct ProcessingSettings {
  std::string work_folder;    // no trailing "/"
  std::string dll_directory;  // where the compression module is loaded from
  unsigned jobs = 1;          // workers; at least 1
  // Set by another thread to stop the run at the next package boundary.
  const std::atomic<bool>* stop_requested = nullptr;
  // The container that this run replaces, when packages may be taken over
  // from it; nullptr for a fresh pack.
  const OldContainer* old_container = nullptr;
  // What packages built in memory may take together until they go on to
  // the work folder's kHeldPackagesFile (RunState::held_packages); a package
  // that would pass it is built in a file of its own there. 0 builds every
  // package in a file of its own.
  uint64_t held_package_budget = kHeldPackageBudget;
  ThreadPriority worker_priority = ThreadPriority::kNormal;
  // Where each package goes as it is committed, instead of waiting for the
  // container stage, when set (a re-pack).
  EarlyDataArea* early_data_area = nullptr;
  // What kvq pack --watch's packs remember between them (see ReuseMemory):
  // the packages built in memory are remembered too.
  ReuseMemory* reuse_memory = nullptr;
  // The files are opened only where no link leads them out of the media
  // folder (see PackageFileOpener); one that does is passed over with the
  // scan's line.
  bool confine_links = false;
};

// "package." followed by the record index in decimal.
std::string PackageName(size_t index);

// The stem of a media file: its file name up to the first ".", trimmed.
std::string StemOf(const std::string& full_path);

// The folder part of a full path, up to and including its last "/".
std::string CompanionFolderOf(const std::string& full_path);

// The files of one package, in order: the media file, then those of its
// companions that the scan found (its sub-image list, then its atlas), as
// full paths in the media file's folder. The scan matched them without
// regard to ASCII letter case and only as regular files, so a companion that
// is missing, or that is a folder, FIFO, device or socket, is not listed.
std::vector<std::string> PackageFileList(const ScanRecord& record);

// Creates the work folder when it is missing (one level) and locks it for the
// rest of the run. Throws Failure with the runtime's file error text ("I/O
// error 17" when a file of that name is in the way), or when another run holds
// the folder.
void PrepareWorkFolder(const std::string& work_folder, RunState& state);

// What the workers may hold of whole files at once, in bytes, in a run over
// `records`. The run keeps within 64 MiB: its lists take a few hundred bytes
// per record for the whole run, and the buffers get what the lists and the
// program leave, at most 40 MiB and at least 8 MiB. A worker whose buffers
// would not fit waits; the budget never decides how a file is deflated, so
// the container does not depend on it.
uint64_t WholeFileBudgetFor(const ScanRecords& records);

// The whole stage: logs "Processing Media....", builds every package, logs
// "Stage completed!". Failures of the archive component (the module cannot be
// loaded) are reported by it and do not end the run; the record then gets
// the size the component reports (0 when no package file was written). A
// media file that is not in its package (unreadable, gone, no regular file),
// or a file that changed while it was read, is named in an error line and its
// record left out; later records keep consecutive package names. When the
// settings name an old container, every package that it holds unchanged is
// taken from it (a record whose files cannot be read is never taken from it),
// and "Reused <n> packages." is logged before "Stage completed!". Progress
// steps once per scan record, at most a few milliseconds after it and every
// one before it are done.
// Throws Failure when the work folder cannot be made or locked, when its disk
// refuses a package ("Cannot write <package file>: <reason>"), when a package
// is more than a container can hold, or when the run is stopped; the stage
// then removes every package file it wrote, taken over or built.
void ProcessMedia(const ProcessingSettings& settings, RunState& state, RunChannels& channels);

}  // namespace kestrix
