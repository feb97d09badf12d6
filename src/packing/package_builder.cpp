#include "packing/package_builder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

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

std::vector<std::string> PackageFileList(const std::string& full_path) {
  const std::string base = CompanionFolderOf(full_path) + StemOf(full_path);
  return {full_path, base + " subimages.txt", base + ".atlas"};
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
  if (!exists && mkdir(work_folder.c_str(), 0777) != 0) throw Failure(FileErrorText(errno));
  state.work_folder_lock = std::make_unique<FolderLock>(work_folder);
}

namespace {

// What building one package produced, waiting to be committed in order.
struct PackageOutcome {
  uint32_t size = 0;
  bool reused = false;  // taken from the old container
  std::vector<std::pair<MessageKind, std::string>> messages;
  std::vector<std::string> file_messages;
  std::exception_ptr failure;
};

// Builds packages on worker threads and hands the outcomes over in record
// order. The destructor stops the workers and waits for them, also when the
// committing thread leaves by an exception.
class PackagePool {
 public:
  PackagePool(const ProcessingSettings& settings, const std::vector<ScanRecord>& records)
      : settings_(settings),
        records_(records),
        whole_file_budget_(WholeFileBudgetFor(records)),
        outcomes_(records.size()) {
    const size_t workers = std::max<size_t>(1, std::min<size_t>(settings.jobs, records.size()));
    for (size_t i = 0; i < workers && !records.empty(); ++i) threads_.emplace_back([this] { Work(); });
  }
  ~PackagePool() {
    quit_ = true;
    for (std::thread& thread : threads_) thread.join();
  }
  PackagePool(const PackagePool&) = delete;
  PackagePool& operator=(const PackagePool&) = delete;

  // Waits until package i is built and returns its outcome. When it has to
  // wait, it waits for a batch of packages: waking the committing thread for
  // every single one cost the workers a switch of their core each time.
  PackageOutcome Take(size_t index) {
    std::unique_lock lock(mutex_);
    if (outcomes_[index] == nullptr) {
      wanted_ = index;
      wake_at_ = std::min(index + kCommitBatch, outcomes_.size()) - 1;
      waiting_ = true;
      ready_.wait(lock, [&] { return BatchReady(); });
      waiting_ = false;
    }
    const std::unique_ptr<PackageOutcome> outcome = std::move(outcomes_[index]);
    return std::move(*outcome);
  }

 private:
  static constexpr size_t kCommitBatch = 32;

  // Called with the mutex held.
  bool BatchReady() const { return outcomes_[wanted_] != nullptr && outcomes_[wake_at_] != nullptr; }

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
    for (;;) {
      const size_t index = next_.fetch_add(1);
      if (index >= records_.size()) return;
      auto outcome = std::make_unique<PackageOutcome>();
      current = outcome.get();
      if (!Stopping()) {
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
        wake = waiting_ && BatchReady();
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
        outcome.size = *size;
        outcome.reused = true;
        return;
      }
    }
    zip.FSpecArgs().clear();
    zip.SetZipFileName(package_file);
    for (std::string& file : PackageFileList(records_[index].full_path)) {
      zip.FSpecArgs().push_back(std::move(file));
    }
    zip.Add();
    outcome.size = zip.ZipFileSize();
    outcome.file_messages = zip.FileMessages();
  }

  const ProcessingSettings& settings_;
  const std::vector<ScanRecord>& records_;
  const uint64_t whole_file_budget_;
  // One slot per record, filled when its package is built and emptied when
  // it is committed: a pointer each, as a tree may have 100,000 records.
  std::vector<std::unique_ptr<PackageOutcome>> outcomes_;
  std::atomic<size_t> next_{0};
  std::atomic<bool> quit_{false};
  std::mutex mutex_;
  std::condition_variable ready_;
  // What the committing thread waits for, when waiting_: packages wanted_ and
  // wake_at_, the last of its batch.
  bool waiting_ = false;
  size_t wanted_ = 0;
  size_t wake_at_ = 0;
  std::vector<std::thread> threads_;
};

void ThrowIfStopped(const ProcessingSettings& settings) {
  if (settings.stop_requested != nullptr && settings.stop_requested->load()) {
    throw Failure("The run was stopped");
  }
}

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
  size_t reused = 0;
  for (size_t index = 0; index < count; ++index) {
    ThrowIfStopped(settings);
    PackageOutcome outcome = pool.Take(index);
    if (outcome.failure) std::rethrow_exception(outcome.failure);
    reused += outcome.reused ? 1 : 0;
    for (const auto& [kind, text] : outcome.messages) channels.ShowArchiveMessage(kind, text);
    // A media file that exists but cannot be read would otherwise be missing
    // from its package without a word.
    for (const std::string& text : outcome.file_messages) channels.AppendLog("** Error: " + text);
    channels.Pump();
    state.PackageList.push_back(
        {state.ScanList[index].relative_path, PackageName(index), outcome.size});
    channels.StepProgress();
  }
  if (settings.old_container != nullptr) {
    channels.AppendLog("Reused " + std::to_string(reused) + (reused == 1 ? " package." : " packages."));
  }
  channels.AppendLog("Stage completed!");
}

}  // namespace kestrix
