// SPDX-License-Identifier: MIT
// The processing stage: one zip package per scan record, built by a pool of workers and
// committed in record order, and every package file removed again when the run ends early.
#include "packing/package_builder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "archive/archive_component.hpp"
#include "archive/compression_module/stravo_interface.h"
#include "packing/container_format.hpp"
#include "packing/container_reader.hpp"
#include "packing/container_writer.hpp"
#include "packing/package_files.hpp"
#include "packing/package_reuse.hpp"
#include "packing/string_helpers.hpp"
#include "packing/text_escape.hpp"
#include "platform/directory_listing.hpp"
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

uint64_t WholeFileBudgetFor(const ScanRecords& records) {
  constexpr uint64_t kRunMemoryGoal = 64ull << 20;
  // The program, its libraries, stacks and what the allocator keeps.
  constexpr uint64_t kFixedMemory = 12ull << 20;
  // A scan record, a package record, a layout record and a manifest entry,
  // with the allocator's overhead; the paths come on top. The lists are held
  // compactly now and take far less (run_lists.hpp); the estimate errs on the
  // side of memory.
  constexpr uint64_t kMemoryPerRecord = 256;
  constexpr uint64_t kLargestBudget = 40ull << 20;
  constexpr uint64_t kSmallestBudget = 8ull << 20;
  const uint64_t lists = records.size() * kMemoryPerRecord + records.PathBytes();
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
  std::optional<OldPackage> old;  // reused, and left in the old container
  bool held = false;    // in `bytes`, not in the work folder
  std::string bytes;
  std::vector<std::pair<MessageKind, std::string>> messages;
  std::vector<std::string> file_messages;
  // Files of the package that the builder itself passed over.
  std::vector<RunProblem> problems;
  std::vector<ListedFileResult> file_results;
  int write_error = 0;
  std::exception_ptr failure;
};

// See PackagePool::Take.
constexpr size_t kHandOverRun = 64;
constexpr std::chrono::milliseconds kHandOverDelay{2};

unsigned CoreCount() { return std::max(1u, std::thread::hardware_concurrency()); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Which of the run's package files exist in the work folder before the stage
// writes any, left there by an earlier run that ended early (an orderly end
// removes them): by record index, for `count` records. The folder is locked
// for the run, so no other run adds any while it lasts. Names are compared
// without regard to ASCII letter case, as a Windows folder finds them; a
// folder that cannot be listed counts as holding all of them.
std::vector<bool> LeftoverPackages(const std::string& work_folder, size_t count) {
  std::vector<DirectoryEntry> entries;
  const OpenFolder folder = OpenFolder::At(nullptr, work_folder);
  if (ListFolder(folder, entries) != 0) return std::vector<bool>(count, true);
  std::vector<bool> leftovers(count, false);
  const std::string prefix = "PACKAGE.";
  for (const DirectoryEntry& entry : entries) {
    const std::string name = UpperAscii(entry.name);
    if (!name.starts_with(prefix)) continue;
    const std::string digits = name.substr(prefix.size());
    if (digits.empty() || digits.size() > 19 || !std::all_of(digits.begin(), digits.end(), IsDigit)) continue;
    const uint64_t index = std::stoull(digits);
    if (index < count && digits == std::to_string(index)) leftovers[static_cast<size_t>(index)] = true;
  }
  return leftovers;
}


// A message of the compression module as a problem. "Cannot read <file>:
// <reason>" names one of the files of the add exactly as the module was
// handed it, so the path is taken as that file, never cut at a ": "; any
// other message is shown whole, escaped.
RunProblem ModuleProblem(const std::string& text, const ScanRecord& record) {
  for (const std::string& file : PackageFileList(record)) {
    const std::string start = "Cannot read " + file + ": ";
    if (text.starts_with(start)) return {ProblemKind::kCannotRead, file, text.substr(start.size())};
  }
  return {ProblemKind::kOther, "", PrintableText(text)};
}

// Builds packages on worker threads and hands the outcomes over in record
// order. Finish() (and the destructor) stops the workers and waits for them,
// also when the committing thread leaves by an exception.
class PackagePool {
 public:
  PackagePool(const ProcessingSettings& settings, const ScanRecords& records, std::vector<bool> leftovers)
      : settings_(settings),
        records_(records),
        whole_file_budget_(WholeFileBudgetFor(records)),
        leftovers_(std::move(leftovers)),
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

  // Waits until package i is built and returns its outcome; called for
  // i = 0, 1, 2 ... in turn, from one thread.
  //
  // Outcomes are handed over in runs: the committing thread takes at once
  // every outcome that is there in order from i on. When package i is not
  // there yet, it waits for a run of kHandOverRun packages, for the last
  // package, or for kHandOverDelay, whichever comes first, and should
  // package i still be missing then, until it is there. So each step is
  // reported at most kHandOverDelay after its package and every one before
  // it are built, and a tree of small files wakes the thread once per run
  // instead of once per package.
  PackageOutcome Take(size_t index) {
    if (taken_.empty()) TakeRun(index);
    const std::unique_ptr<PackageOutcome> outcome = std::move(taken_.front());
    taken_.pop_front();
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

  // Gives back what a package held in memory took of the budget, when it
  // does not go into the container after all.
  void Release(uint64_t size) { held_bytes_ -= size; }

  // After Finish(): whether a worker began package i, which may then have
  // left its package file in the work folder.
  bool Started(size_t index) const { return started_[index] != 0; }

 private:
  // Whether a package of `size` bytes may be kept in memory, and if so takes
  // its share of the budget.
  bool Admit(uint64_t size) {
    uint64_t held = held_bytes_.load();
    do {
      if (held + size > settings_.held_package_budget) return false;
    } while (!held_bytes_.compare_exchange_weak(held, held + size));
    return true;
  }

  bool Stopping() const {
    return quit_ || (settings_.stop_requested != nullptr && settings_.stop_requested->load());
  }

  // Whether the committing thread, waiting for package wanted_, is to be
  // woken. Called with the lock held.
  bool RunReady() const {
    if (ready_end_ <= wanted_) return false;
    return eager_ || ready_end_ >= std::min(wanted_ + kHandOverRun, records_.size());
  }

  void TakeRun(size_t index) {
    std::unique_lock lock(mutex_);
    if (ready_end_ <= index) {
      wanted_ = index;
      eager_ = false;
      waiting_ = true;
      ready_.wait_for(lock, kHandOverDelay, [&] { return RunReady() || failure_; });
      eager_ = true;
      ready_.wait(lock, [&] { return RunReady() || failure_; });
      waiting_ = false;
    }
    // A worker that failed outside a package (it could not even make room
    // for an outcome) ends the stage: the outcomes it would have delivered
    // never come.
    if (ready_end_ <= index && failure_) std::rethrow_exception(failure_);
    for (size_t i = index; i < ready_end_; ++i) {
      const auto found = outcomes_.find(i);
      taken_.push_back(std::move(found->second));
      outcomes_.erase(found);
    }
  }

  // Files the outcome of package `index`, built or passed over.
  void Deliver(size_t index, std::unique_ptr<PackageOutcome> outcome) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      outcomes_.emplace(index, std::move(outcome));
      if (index == ready_end_) {
        while (outcomes_.contains(ready_end_)) ++ready_end_;
      }
      wake = waiting_ && RunReady();
    }
    if (wake) ready_.notify_one();
  }

  // A worker's failure that no package outcome can carry (an allocation
  // that fails between packages) stops the other workers and goes to the
  // committing thread, which would otherwise wait for ever.
  void Work() {
    try {
      BuildPackages();
    } catch (...) {
      {
        std::lock_guard lock(mutex_);
        if (!failure_) failure_ = std::current_exception();
      }
      quit_ = true;
      ready_.notify_one();
    }
  }

  // A package checked against the old container while its label was still
  // being checked, waiting with its worker for the label.
  struct Pending {
    size_t index;
    ReuseCandidate candidate;
  };
  // How many packages a worker keeps waiting for the label before it waits
  // itself: enough for the time the label of a few hundred megabytes takes on
  // a busy machine, and little memory.
  static constexpr size_t kMostPending = 8192;

  void BuildPackages() {
    SetCurrentThreadPriority(settings_.worker_priority);
    PackageOutcome* current = nullptr;
    ArchiveComponent zip([&current](MessageKind kind, const std::string& text) {
      current->messages.emplace_back(kind, text);
    });
    zip.SetDllDirectory(settings_.dll_directory);
    zip.SetWholeFileBudget(whole_file_budget_);
    zip.SetStopCheck([this] { return Stopping(); });
    zip.SetHoldInMemory([this](uint64_t size) { return Admit(size); });
    ReuseScratch scratch(settings_.confine_links);
    std::vector<Pending> pending;
    const OldContainer* const old = settings_.old_container;
    // Delivers the outcome of package `index`: `make` fills it unless the
    // run is stopping.
    const auto deliver = [&](size_t index, const auto& make) {
      auto outcome = std::make_unique<PackageOutcome>();
      current = outcome.get();
      if (!Stopping()) {
        started_[index] = 1;
        try {
          make(*outcome);
        } catch (...) {
          outcome->failure = std::current_exception();
        }
      }
      current = nullptr;
      Deliver(index, std::move(outcome));
    };
    // Once the label is settled (or, with `wait`, when it is), the packages
    // waiting for it are taken over or built afresh.
    const auto settle = [&](bool wait) {
      if (pending.empty() || (!wait && !old->LabelChecked() && !Stopping())) return;
      for (const Pending& waiting : pending) {
        deliver(waiting.index, [&](PackageOutcome& outcome) {
          if (old->Confirm(waiting.candidate)) {
            TakeOver(waiting.candidate, outcome);
          } else {
            Build(zip, scratch.Files(), waiting.index, outcome);
          }
        });
      }
      pending.clear();
    };
    for (;;) {
      settle(pending.size() >= kMostPending);
      const size_t index = next_.fetch_add(1);
      if (index >= records_.size()) {
        settle(true);
        return;
      }
      if (old != nullptr && !Stopping()) {
        std::optional<ReuseCandidate> candidate;
        std::exception_ptr failure;
        try {
          candidate = old->Check(records_[index], scratch);
        } catch (...) {
          failure = std::current_exception();
        }
        if (failure) {
          deliver(index, [&](PackageOutcome&) { std::rethrow_exception(failure); });
          continue;
        }
        if (candidate && !old->LabelChecked()) {
          started_[index] = 1;
          pending.push_back({index, *candidate});
          continue;
        }
        if (candidate) {
          deliver(index, [&](PackageOutcome& outcome) {
            if (old->Confirm(*candidate)) {
              TakeOver(*candidate, outcome);
            } else {
              Build(zip, scratch.Files(), index, outcome);
            }
          });
          continue;
        }
      }
      deliver(index, [&](PackageOutcome& outcome) { Build(zip, scratch.Files(), index, outcome); });
    }
  }

  // The outcome of a package taken from the old container: every listed
  // file that exists is in it, unchanged since the check.
  static void TakeOver(const ReuseCandidate& candidate, PackageOutcome& outcome) {
    outcome.size = candidate.size;
    outcome.length = candidate.size;
    outcome.reused = true;
    outcome.old = candidate.package;
  }

  void Build(ArchiveComponent& zip, PackageFileOpener& opener, size_t index, PackageOutcome& outcome) {
    const std::string package_file = settings_.work_folder + "/" + PackageName(index);
    // A package file left by an earlier run that ended early would otherwise
    // be extended, and the package would hold entries that are not its own.
    if (leftovers_[index]) unlink(package_file.c_str());
    const ScanRecord record = records_[index];
    zip.FSpecArgs().clear();
    zip.FSpecDescriptors().clear();
    // The files are opened here, below the media folder, and the module
    // reads these very descriptors: what was checked is what is packed.
    PackageFiles files = opener.Open(record);
    std::vector<std::string> paths = PackageFileList(record);
    const std::string folder = record.relative_path.substr(0, record.relative_path.rfind('/') + 1);
    for (size_t i = 0; i < paths.size(); ++i) {
      if (files.files[i].error == EXDEV && opener.confine()) {
        // A link that the scan found inside and that leads outside now.
        const std::string relative = i == 0 ? record.relative_path : folder + record.companions[i - 1];
        outcome.problems.push_back({ProblemKind::kPassedOver, relative, "the link leads outside the media folder"});
        if (i > 0) continue;
        outcome.file_results = {ListedFileResult::kUnreadable};
        return;
      }
      zip.FSpecArgs().push_back(std::move(paths[i]));
#ifndef _WIN32
      // Windows opens the module's files by path (see OpenFileBelow).
      zip.FSpecDescriptors().push_back(files.files[i].descriptor >= 0 ? files.files[i].descriptor
                                                                      : -files.files[i].error);
#endif
    }
    // No file of the name is there unless a leftover could not be removed.
    if (leftovers_[index]) {
      zip.SetZipFileName(package_file);
    } else {
      zip.SetNewZipFileName(package_file);
    }
    std::optional<BuiltPackageStamps> stamps;
    if (settings_.reuse_memory != nullptr) stamps = BuiltPackageStamps::Take(record, files);
    // The module could not get the memory for the add: the run ends (the
    // component has put its own words for it among the outcome's messages,
    // which are not shown, as the failure is).
    if (zip.Add() == KX_RESULT_NO_MEMORY) throw std::bad_alloc();
    outcome.size = zip.ZipFileSize();
    outcome.length = zip.ZipFileLength();
    outcome.held = zip.ArchiveHeld();
    if (outcome.held) outcome.bytes = zip.TakeHeldArchive();
    outcome.file_messages.insert(outcome.file_messages.end(), zip.FileMessages().begin(), zip.FileMessages().end());
    outcome.file_results = zip.FileResults();
    outcome.write_error = zip.ArchiveWriteError();
    const bool whole = outcome.held && outcome.write_error == 0 && outcome.length == outcome.size &&
                       outcome.bytes.size() == outcome.size && outcome.file_messages.empty() &&
                       outcome.problems.empty();
    if (stamps && whole) stamps->Remember(*settings_.reuse_memory, record, outcome.bytes);
  }

  const ProcessingSettings& settings_;
  const ScanRecords& records_;
  const uint64_t whole_file_budget_;
  const std::vector<bool> leftovers_;  // see LeftoverPackages
  // The outcomes built and not yet committed, by record: only those, since a
  // tree may have 500,000 records.
  std::unordered_map<size_t, std::unique_ptr<PackageOutcome>> outcomes_;
  // Every package below it is in outcomes_ or taken already.
  size_t ready_end_ = 0;
  // Outcomes taken by the committing thread and not yet returned, in order.
  std::deque<std::unique_ptr<PackageOutcome>> taken_;
  // Written by the one worker that builds package i, read after Finish().
  std::vector<uint8_t> started_;
  std::atomic<size_t> next_{0};
  std::atomic<uint64_t> held_bytes_{0};
  std::atomic<bool> quit_{false};
  std::mutex mutex_;
  std::condition_variable ready_;
  // What the committing thread waits for, when waiting_: a run from wanted_
  // on, or, when eager_, package wanted_ alone.
  bool waiting_ = false;
  bool eager_ = false;
  size_t wanted_ = 0;
  std::exception_ptr failure_;  // see Work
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

  // The bytes of packages held in memory that went on to the work folder's
  // file since the last call: the workers may use that memory again.
  uint64_t TakeReleased() { return std::exchange(released_, 0); }

  // Commits the outcome of scan record `index`: its record goes into
  // PackageList under the next package name, or it is left out with an error
  // line. Throws Failure when the work folder's disk refused the package or
  // the package is more than a container can hold. Returns whether the
  // package went into PackageList.
  bool Commit(size_t index, const PackageOutcome& outcome) {
    const std::string built = outcome.held ? std::string() : FileOf(PackageName(index));
    if (outcome.write_error != 0) {
      throw Failure("Cannot write " + FileOf(PackageName(index)) + ": " + SystemErrorText(outcome.write_error));
    }
    for (const auto& [kind, text] : outcome.messages) channels_.ShowArchiveMessage(kind, text);
    // A media file that exists but cannot be read would otherwise be missing
    // from its package without a word.
    for (const RunProblem& problem : outcome.problems) channels_.ReportProblem(problem);
    if (!outcome.file_messages.empty()) {
      const ScanRecord record = state_.ScanList[index];
      for (const std::string& text : outcome.file_messages) channels_.ReportProblem(ModuleProblem(text, record));
    }
    if (!PackageIsWhole(outcome)) {
      if (!outcome.file_results.empty() && outcome.file_results.front() == ListedFileResult::kMissing) {
        channels_.ReportProblem({ProblemKind::kCannotRead, state_.ScanList.FullPath(index), SystemErrorText(ENOENT)});
      }
      if (!outcome.held) unlink(built.c_str());
      return false;
    }
    const std::string relative_path = state_.ScanList.RelativePath(index);
    if (outcome.length > static_cast<uint64_t>(kLargestPackage)) {
      throw Failure("The package of " + ShownPath(relative_path) + " is " + std::to_string(outcome.length) +
                    " bytes, more than a container can hold");
    }
    data_area_ += (outcome.length + 3) / 4 * 4;
    if (data_area_ > static_cast<uint64_t>(kLargestDataArea)) {
      throw Failure("The packages need more than 2147483647 bytes, more than a container can hold");
    }
    // Records left out leave no gap: package names count the records kept.
    const std::string name = PackageName(state_.PackageList.size());
    if (EarlyDataArea* early = settings_.early_data_area) {
      if (outcome.held) {
        early->AddBytes(outcome.bytes, outcome.size);
        released_ += outcome.bytes.size();
      } else if (outcome.old) {
        early->AddOld(*settings_.old_container, *outcome.old, outcome.size);
      } else if (!early->AddFile(built, outcome.size)) {
        channels_.ReportProblem({ProblemKind::kOther, "", "Failed to delete temp file!"});
      }
    } else if (outcome.held) {
      released_ += state_.held_packages.Hold(state_.PackageList.size(), outcome.bytes);
    } else if (outcome.old) {
      state_.old_packages.Add(state_.PackageList.size(), *outcome.old);
    } else if (name != PackageName(index) && rename(built.c_str(), FileOf(name).c_str()) != 0 &&
               errno != ENOENT) {
      const int error_number = errno;
      throw Failure("Cannot create file " + FileOf(name), error_number);
    }
    state_.PackageList.push_back({relative_path, name, outcome.size});
    return true;
  }

  // Removes the package files of a stage that ends early: those committed
  // and those that workers began, which the pool has finished.
  void RemoveAll(const PackagePool& pool, size_t first_uncommitted) {
    for (size_t k = 0; k < state_.PackageList.size(); ++k) {
      if (!state_.held_packages.Contains(k) && state_.old_packages.Find(k) == nullptr) {
        unlink(FileOf(PackageName(k)).c_str());
      }
    }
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
  uint64_t released_ = 0;  // see TakeReleased
};

}  // namespace

void ProcessMedia(const ProcessingSettings& settings, RunState& state, RunChannels& channels) {
  channels.AppendLog("Processing Media....");
  const size_t count = state.ScanList.size();
  channels.SetProgressMinimum(0);
  channels.SetProgressMaximum(static_cast<int>(count));
  channels.SetProgressPosition(0);
  PrepareWorkFolder(settings.work_folder, state);
  // Packages held in memory go on to one file in the work folder as they
  // come, so that memory keeps taking new ones: one file written and read
  // back in large pieces instead of a file per package.
  if (settings.held_package_budget > 0) state.held_packages.SpillTo(settings.work_folder + "/" + kHeldPackagesFile);

  PackagePool pool(settings, state.ScanList, LeftoverPackages(settings.work_folder, count));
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
      if (!committed.Commit(index, outcome) && outcome.held) pool.Release(outcome.bytes.size());
      pool.Release(committed.TakeReleased());
      reused += outcome.reused ? 1 : 0;
      channels.Pump();
      channels.StepProgress();
    }
  } catch (...) {
    pool.Finish();
    committed.RemoveAll(pool, index);
    throw;
  }
  state.reused_packages = reused;
  channels.AppendLog("Stage completed!");
}

}  // namespace kestrix
