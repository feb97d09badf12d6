// SPDX-License-Identifier: MIT
// The pack run: the scan, the processing stage and the container stage in that order,
// with the log's start and end lines, and the clean-up when a stage fails.
#include "packing/pack_run.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#include "packing/container_format.hpp"
#include "packing/container_writer.hpp"
#include "packing/media_scan.hpp"
#include "packing/package_builder.hpp"
#include "packing/package_reuse.hpp"
#include "platform/atomic_file.hpp"
#include "platform/failure.hpp"

namespace kestrix {

std::string RunTimeText(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char date[128] = {};
  char time[128] = {};
  // The locale's short date is what the user reads elsewhere on the system,
  // two-digit year or not.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-y2k"
  std::strftime(date, sizeof date, "%x", &local);
#pragma GCC diagnostic pop
  std::strftime(time, sizeof time, "%X", &local);
  const bool midnight = local.tm_hour == 0 && local.tm_min == 0 && local.tm_sec == 0;
  return midnight ? std::string(date) : std::string(date) + " " + time;
}

namespace {

void ResetRunState(RunState& state) {
  state.ContainerMagic = kContainerMagic;
  state.ContainerTag = kContainerTag;
  state.DataOffset = 0;
  state.ManifestLength = 0;
  state.LayoutList.clear();
  state.PackageList.clear();
  state.ScanList.clear();
  state.held_packages.clear();
  state.old_packages.clear();
  state.reused_packages = 0;
  state.work_folder_lock.reset();
}

void Scan(const PackRunSettings& settings, const std::string& root, RunState& state,
          RunChannels& channels, bool dry_run = false) {
  ScanContext context;
  context.ScanList = &state.ScanList;
  context.RootPrefixLength = state.RootPrefixLength;
  ExcludeFile(settings.output_file, context);
  // What killed runs left beside the output goes first; the scan passes over
  // the temporary files of live runs too.
  if (!dry_run) RemoveLeftTemporaries(settings.output_file);
  ExcludeRunFiles(settings.output_file, settings.work_folder, context);
  context.remove_left_files = !dry_run;
  context.exclude_patterns = settings.exclude_patterns;
  context.confine = settings.confine_links;
  context.log_left_out = settings.log_left_out;
  context.log_folder = settings.log_folder;
  context.log_error = [&channels](const RunProblem& problem) { channels.ReportProblem(problem); };
  context.stop_requested = settings.stop_requested;
  FileSearch(root, "*.*", Recurse::kYes, context);
  // The list grew by doubling; it stays for the whole run, so it gives back
  // what it does not use.
  state.ScanList.shrink_to_fit();
}

// SOURCE_DATE_EPOCH caps the times the packages store (the compression
// module reads it). A value that is set but no number of seconds would be
// ignored there; a build that sets it relies on it, so the run refuses it.
void CheckSourceDateEpoch() {
  const char* text = std::getenv("SOURCE_DATE_EPOCH");
  if (text == nullptr || *text == '\0') return;
  const std::string value = text;
  const bool digits = value.find_first_not_of("0123456789") == std::string::npos;
  if (!digits || value.size() > 18) {
    throw Failure("SOURCE_DATE_EPOCH must be a number of seconds since 1970, not '" + value + "'");
  }
}

unsigned WorkerCount(unsigned jobs) {
  if (jobs > 0) return jobs;
  return std::max(1u, std::thread::hardware_concurrency());
}

void PerformStages(const PackRunSettings& settings, RunState& state, RunChannels& channels) {
  channels.SetStartControl(StartControl::kDisabled);
  ResetRunState(state);
  channels.ClearLog();
  // The root always gets a delimiter, also when the text already ends in one.
  const std::string root = settings.source_folder + "/";
  state.RootPrefixLength = root.size();
  channels.AppendLog("Started: " + RunTimeText(std::time(nullptr)));
  CheckSourceDateEpoch();
  channels.AppendLog("Scanning folder -> " + ShownPath(root));
  // A container at the output path that cannot be read is simply replaced
  // by a fresh pack. Whether its bytes are still the ones its label names is
  // found out while the scan runs and the workers check packages.
  std::unique_ptr<OldContainer> old_container;
  if (settings.reuse_packages) old_container = OldContainer::Open(settings.output_file, settings.stop_requested);
  if (old_container && settings.reuse_memory != nullptr) old_container->UseMemory(settings.reuse_memory);
  Scan(settings, root, state, channels);
  channels.AppendLog("Scanned " + std::to_string(state.ScanList.size()) + " items.");

  ProcessingSettings processing{settings.work_folder, settings.dll_directory,
                                WorkerCount(settings.jobs), settings.stop_requested,
                                old_container.get()};
  processing.worker_priority = settings.worker_priority;
  processing.reuse_memory = settings.reuse_memory;
  processing.confine_links = settings.confine_links;
  // A re-pack writes the new container's data area while it builds the
  // packages.
  std::unique_ptr<EarlyDataArea> early_data_area;
  if (old_container) early_data_area = EarlyDataArea::Start(settings.output_file, state.ScanList, *old_container);
  processing.early_data_area = early_data_area.get();
  ProcessMedia(processing, state, channels);
  if (early_data_area) early_data_area->End();
  // The old container stays open only for the packages that are copied from it.
  if (state.old_packages.count() == 0) old_container.reset();
  ContainerSettings container{settings.output_file, settings.work_folder, settings.stop_requested};
  container.early_data_area = early_data_area.get();
  container.old_container = old_container.get();
  container.release_old_container = [&old_container] { old_container.reset(); };
  WriteContainer(container, state, channels);
  old_container.reset();
  state.work_folder_lock.reset();

  channels.AppendLog("Finished: " + RunTimeText(std::time(nullptr)));
  channels.SetStartControl(StartControl::kEnabled);
}

}  // namespace

void PerformScanOnly(const PackRunSettings& settings, RunState& state, RunChannels& channels) {
  ResetRunState(state);
  const std::string root = settings.source_folder + "/";
  state.RootPrefixLength = root.size();
  CheckSourceDateEpoch();
  Scan(settings, root, state, channels, true);
}

void PerformPackRun(const PackRunSettings& settings, RunState& state, RunChannels& channels) {
  try {
    if (settings.reuse_memory != nullptr) settings.reuse_memory->BeginPack(std::chrono::system_clock::now());
    PerformStages(settings, state, channels);
    if (settings.reuse_memory != nullptr) settings.reuse_memory->EndPack(true);
  } catch (...) {
    if (settings.reuse_memory != nullptr) settings.reuse_memory->EndPack(false);
    // The stages have removed the package files they wrote; the work folder
    // goes too when nothing else is in it, but only when this run held it,
    // as otherwise it is another run's.
    if (state.work_folder_lock != nullptr) rmdir(settings.work_folder.c_str());
    // A failed run holds the work folder no longer; the next one may reuse it.
    state.work_folder_lock.reset();
    // An allocation that failed anywhere in the run ends it with words a
    // user can act on, in the window's box as in kvq.
    try {
      throw;
    } catch (const std::bad_alloc&) {
      throw Failure(kNotEnoughMemoryText);
    }
  }
}

}  // namespace kestrix
