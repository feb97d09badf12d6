#include "packing/package_builder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "packing/container_format.hpp"
#include "packing/package_reuse.hpp"
#include "packing/string_helpers.hpp"
#include "platform/archive_component.hpp"
#include "platform/compression_module_loader.hpp"
#include "platform/failure.hpp"

namespace kestrix {

std::string PackageName(size_t index) { return "package." + std::to_string(index); }

std::string StemOf(const std::string& full_path) {
  const std::string name = full_path.substr(full_path.rfind('/') + 1);
  return Trim(name.substr(0, name.find('.')));
}

std::string CompanionFolderOf(const std::string& full_path) {
  return full_path.substr(0, full_path.rfind('/') + 1);
}

std::vector<std::string> PackageFileList(const ScanRecord& record) {
  std::vector<std::string> files = {record.full_path};
  const std::string folder = CompanionFolderOf(record.full_path);
  for (const std::string& companion : record.companions) files.push_back(folder + companion);
  return files;
}

uint64_t WholeFileBudgetFor(const std::vector<ScanRecord>& records) {
  uint64_t path_bytes = 0;
  for (const ScanRecord& record : records) {
    path_bytes += record.full_path.size() + 2 * record.relative_path.size();
  }
  return WholeFileBudgetForLists(records.size(), path_bytes);
}

uint64_t WholeFileBudgetForLists(uint64_t records, uint64_t path_bytes) {
  constexpr uint64_t kRunMemoryGoal = 64ull << 20;
  // The program, its libraries, stacks and what the allocator keeps.
  constexpr uint64_t kFixedMemory = 12ull << 20;
  // A scan record, a package record, a layout record and a manifest entry,
  // with the allocator's overhead; the paths come on top.
  constexpr uint64_t kMemoryPerRecord = 256;
  constexpr uint64_t kLargestBudget = 40ull << 20;
  constexpr uint64_t kSmallestBudget = 8ull << 20;
  const uint64_t lists = records * kMemoryPerRecord + path_bytes;
  const uint64_t left = kRunMemoryGoal - kFixedMemory;
  if (lists + kSmallestBudget >= left) return kSmallestBudget;
  return std::min(left - lists, kLargestBudget);
}

void PrepareWorkFolder(const std::string& work_folder, RunState& state) {
  struct stat status {};
  const bool exists = stat(work_folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
  if (!exists && mkdir(work_folder.c_str(), 0777) != 0) throw FileFailure(errno, work_folder);
  state.work_folder_lock = std::make_unique<FolderLock>(work_folder);
}

namespace {

// What building one package produced, waiting to be committed in order.
struct PackageOutcome {
  uint32_t size = 0;
  uint64_t length = 0;  // the package file's true length
  bool reused = false;  // taken from the old container
  std::vector<std::pair<MessageKind, std::string>> messages;
  std::vector<std::string> file_messages;
  std::vector<ListedFileResult> file_results;
  int write_error = 0;
  std::exception_ptr failure;
};

unsigned CoreCount() { return std::max(1u, std::thread::hardware_concurrency()); }

// Builds packages on worker threads and hands the outcomes over in record
// order. Finish() (and the destructor) stops the workers and waits for them,
// also when the committing thread leaves by an exception.
class PackagePool {
 public:
  PackagePool(const ProcessingSettings& settings, const std::vector<ScanRecord>& records)
      : settings_(settings),
        records_(records),
        whole_file_budget_(WholeFileBudgetFor(records)),
        outcomes_(records.size()),
        started_(records.size(), 0) {
    // More workers than cores or records would only wait for each other.
    const size_t workers = std::min<size_t>({std::max(1u, settings.jobs), CoreCount(), records.size()});
    try {
      for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
    } catch (const std::system_error& error) {
      Finish();
      // The workers that did start may have written packages.
      for (size_t i = 0; i < records.size(); ++i) {
        if (Started(i)) unlink((settings.work_folder + "/" + PackageName(i)).c_str());
      }
      throw Failure(std::string("Cannot start the package workers: ") + error.what());
    }
  }
  ~PackagePool() { Finish(); }
  PackagePool(const PackagePool&) = delete;
  PackagePool& operator=(const PackagePool&) = delete;

  // Waits until package i is built and returns its outcome. The committing
  // thread is woken as soon as the package it waits for is there, so that
  // each package's step is reported when it and every one before it are done.
  PackageOutcome Take(size_t index) {
    std::unique_lock lock(mutex_);
    if (outcomes_[index] == nullptr) {
      wanted_ = index;
      waiting_ = true;
      ready_.wait(lock, [&] { return outcomes_[index] != nullptr; });
      waiting_ = false;
    }
    const std::unique_ptr<PackageOutcome> outcome = std::move(outcomes_[index]);
    return std::move(*outcome);
  }

  // Stops the workers after the add they are in (which a stop request cuts
  // short) and waits for them.
  void Finish() {
    quit_ = true;
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

  // After Finish(): whether a worker began package i, which may then have
  // left its package file in the work folder.
  bool Started(size_t index) const { return started_[index] != 0; }

 private:
  bool Stopping() const {
    return quit_ || (settings_.stop_requested != nullptr && settings_.stop_requested->load());
  }

  void Work() {
    PackageOutcome* current = nullptr;
    ArchiveComponent zip([&current](MessageKind kind, const std::string& text) {
      current->messages.emplace_back(kind, text);
    });
    zip.SetDllDirectory(settings_.dll_directory);
    zip.SetWholeFileBudget(whole_file_budget_);
    zip.SetStopCheck([this] { return Stopping(); });
    for (;;) {
      const size_t index = next_.fetch_add(1);
      if (index >= records_.size()) return;
      auto outcome = std::make_unique<PackageOutcome>();
      current = outcome.get();
      if (!Stopping()) {
        started_[index] = 1;
        try {
          Build(zip, index, *outcome);
        } catch (...) {
          outcome->failure = std::current_exception();
        }
      }
      current = nullptr;
      bool wake = false;
      {
        std::lock_guard lock(mutex_);
        outcomes_[index] = std::move(outcome);
        wake = waiting_ && wanted_ == index;
      }
      if (wake) ready_.notify_one();
    }
  }

  void Build(ArchiveComponent& zip, size_t index, PackageOutcome& outcome) {
    const std::string package_file = settings_.work_folder + "/" + PackageName(index);
    // A package file left by an earlier run that ended early would otherwise
    // be extended, and the package would hold entries that are not its own.
    unlink(package_file.c_str());
    if (settings_.old_container != nullptr) {
      if (const auto size = settings_.old_container->Reuse(records_[index], package_file)) {
        // Every listed file that exists is in it, unchanged since the check.
        outcome.size = *size;
        outcome.length = *size;
        outcome.reused = true;
        return;
      }
    }
    zip.FSpecArgs().clear();
    zip.SetZipFileName(package_file);
    for (std::string& file : PackageFileList(records_[index])) {
      zip.FSpecArgs().push_back(std::move(file));
    }
    zip.Add();
    outcome.size = zip.ZipFileSize();
    outcome.length = zip.ZipFileLength();
    outcome.file_messages = zip.FileMessages();
    outcome.file_results = zip.FileResults();
    outcome.write_error = zip.ArchiveWriteError();
  }

  const ProcessingSettings& settings_;
  const std::vector<ScanRecord>& records_;
  const uint64_t whole_file_budget_;
  // One slot per record, filled when its package is built and emptied when
  // it is committed: a pointer each, as a tree may have 100,000 records.
  std::vector<std::unique_ptr<PackageOutcome>> outcomes_;
  // Written by the one worker that builds package i, read after Finish().
  std::vector<uint8_t> started_;
  std::atomic<size_t> next_{0};
  std::atomic<bool> quit_{false};
  std::mutex mutex_;
  std::condition_variable ready_;
  // What the committing thread waits for, when waiting_.
  bool waiting_ = false;
  size_t wanted_ = 0;
  std::vector<std::thread> threads_;
};

bool StopRequested(const ProcessingSettings& settings) {
  return settings.stop_requested != nullptr && settings.stop_requested->load();
}

void ThrowIfStopped(const ProcessingSettings& settings) {
  if (StopRequested(settings)) throw Failure("The run was stopped");
}

// Whether a built package may go into the container: its media file is in it
// and no file of it changed while it was read. An add that did not reach the
// module (the module could not be loaded) says nothing of its files; its
// record stays, as the component has reported the failure.
bool PackageIsWhole(const PackageOutcome& outcome) {
  const auto& results = outcome.file_results;
  if (results.empty()) return true;
  if (results.front() != ListedFileResult::kAdded) return false;
  return std::find(results.begin(), results.end(), ListedFileResult::kChanged) == results.end();
}

// The stage's bookkeeping of package files, so that a run that ends early
// removes every package file it wrote and no other file.
class CommittedPackages {
 public:
  CommittedPackages(const ProcessingSettings& settings, RunState& state, RunChannels& channels)
      : settings_(settings), state_(state), channels_(channels) {}

  // Commits the outcome of scan record `index`: its record goes into
  // PackageList under the next package name, or it is left out with an error
  // line. Throws Failure when the work folder's disk refused the package or
  // the package is more than a container can hold.
  void Commit(size_t index, const PackageOutcome& outcome) {
    const std::string built = FileOf(PackageName(index));
    if (outcome.write_error != 0) {
      throw Failure("Cannot write " + built + ": " + SystemErrorText(outcome.write_error));
    }
    for (const auto& [kind, text] : outcome.messages) channels_.ShowArchiveMessage(kind, text);
    // A media file that exists but cannot be read would otherwise be missing
    // from its package without a word.
    for (const std::string& text : outcome.file_messages) channels_.AppendLog("** Error: " + text);
    const ScanRecord& record = state_.ScanList[index];
    if (!PackageIsWhole(outcome)) {
      if (!outcome.file_results.empty() && outcome.file_results.front() == ListedFileResult::kMissing) {
        channels_.AppendLog("** Error: Cannot read " + record.full_path + ": " + SystemErrorText(ENOENT));
      }
      unlink(built.c_str());
      return;
    }
    if (outcome.length > static_cast<uint64_t>(kLargestPackage)) {
      throw Failure("The package of " + record.relative_path + " is " + std::to_string(outcome.length) +
                    " bytes, more than a container can hold");
    }
    data_area_ += (outcome.length + 3) / 4 * 4;
    if (data_area_ > static_cast<uint64_t>(kLargestDataArea)) {
      throw Failure("The packages need more than 2147483647 bytes, more than a container can hold");
    }
    // Records left out leave no gap: package names count the records kept.
    const std::string name = PackageName(state_.PackageList.size());
    if (name != PackageName(index) && rename(built.c_str(), FileOf(name).c_str()) != 0 && errno != ENOENT) {
      const int error_number = errno;
      throw Failure("Cannot create file " + FileOf(name), error_number);
    }
    state_.PackageList.push_back({record.relative_path, name, outcome.size});
  }

  // Removes the package files of a stage that ends early: those committed
  // and those that workers began, which the pool has finished.
  void RemoveAll(const PackagePool& pool, size_t first_uncommitted) {
    for (size_t k = 0; k < state_.PackageList.size(); ++k) unlink(FileOf(PackageName(k)).c_str());
    for (size_t i = first_uncommitted; i < state_.ScanList.size(); ++i) {
      if (pool.Started(i)) unlink(FileOf(PackageName(i)).c_str());
    }
  }

 private:
  std::string FileOf(const std::string& name) const { return settings_.work_folder + "/" + name; }

  // The largest package whose padded size still fits the 32-bit sizes.
  static constexpr int64_t kLargestPackage = kLargestDataArea - 3;

  const ProcessingSettings& settings_;
  RunState& state_;
  RunChannels& channels_;
  uint64_t data_area_ = 0;
};

}  // namespace

void ProcessMedia(const ProcessingSettings& settings, RunState& state, RunChannels& channels) {
  channels.AppendLog("Processing Media....");
  const size_t count = state.ScanList.size();
  channels.SetProgressMinimum(0);
  channels.SetProgressMaximum(static_cast<int>(count));
  channels.SetProgressPosition(0);
  PrepareWorkFolder(settings.work_folder, state);
  state.PackageList.reserve(count);

  // Every add still loads the compression module and releases it, with every
  // failure reported per add. This reference of the stage's own only keeps
  // the system from unmapping the module after each add and mapping it again
  // for the next: with several workers each unmapping stops the other cores
  // to flush their address caches, and that cost more than deflating a
  // typical sprite. When the module cannot be loaded here, nothing is said:
  // the adds report it.
  const CompressionModule stage_reference(settings.dll_directory);
  PackagePool pool(settings, state.ScanList);
  CommittedPackages committed(settings, state, channels);
  size_t reused = 0;
  size_t index = 0;
  try {
    for (; index < count; ++index) {
      ThrowIfStopped(settings);
      const PackageOutcome outcome = pool.Take(index);
      if (outcome.failure) std::rethrow_exception(outcome.failure);
      // An add cut short by the stop says nothing worth showing.
      ThrowIfStopped(settings);
      committed.Commit(index, outcome);
      reused += outcome.reused ? 1 : 0;
      channels.Pump();
      channels.StepProgress();
    }
  } catch (...) {
    pool.Finish();
    committed.RemoveAll(pool, index);
    throw;
  }
  if (settings.old_container != nullptr) {
    channels.AppendLog("Reused " + std::to_string(reused) + (reused == 1 ? " package." : " packages."));
  }
  channels.AppendLog("Stage completed!");
}

}  // namespace kestrix
