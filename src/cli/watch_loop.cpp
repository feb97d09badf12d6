// SPDX-License-Identifier: MIT
// kvq pack --watch: the packs over a watched media tree and their summary lines.

#include "cli/watch_loop.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <string_view>
#include <unordered_set>

#include "cli/command.hpp"
#include "platform/terminal.hpp"
#include "packing/path_pattern.hpp"
#include "platform/failure.hpp"
#include "platform/tree_watch.hpp"

namespace kestrix::cli {

namespace {

// 9791 as "9,791", whatever the locale: the line is read by scripts too.
std::string Grouped(size_t value) {
  const std::string digits = std::to_string(value);
  std::string grouped;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return grouped;
}

std::string Counted(size_t value, const char* one, const char* many) {
  return Grouped(value) + " " + (value == 1 ? one : many);
}

// Seconds with one decimal and a point, whatever the locale.
std::string Seconds(double seconds) {
  const auto tenths = static_cast<long long>(std::llround(std::max(seconds, 0.0) * 10));
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

// A pack's line on stdout, or on a failure a word on stderr after its
// reason.
void Report(const WatchSettings& settings, const WatchedPack& pack, const std::vector<std::string>* previous,
            std::atomic<bool>& stop) {
  if (pack.failure) {
    if (!stop) PrintError(settings.output + " stays as it was");
    return;
  }
  if (!settings.print_summaries) return;
  std::cout << WatchSummaryLine(pack, previous) << std::endl;
  // Nobody reads the lines any more (a closed pipe, a full disk): a stop.
  if (!StdoutProblem().empty()) stop = true;
}

}  // namespace

std::string WatchSummaryLine(const WatchedPack& pack, const std::vector<std::string>* previous) {
  size_t changed = pack.records.size() - std::min(pack.reused, pack.records.size());
  if (previous != nullptr) {
    const std::unordered_set<std::string_view> now(pack.records.begin(), pack.records.end());
    changed += static_cast<size_t>(std::count_if(previous->begin(), previous->end(),
                                                 [&](const std::string& path) { return !now.contains(path); }));
  }
  std::string line = "packed " + Counted(pack.records.size(), "file", "files") + ", " + Grouped(changed) + " changed";
  if (pack.error_lines > 0) line += ", " + Counted(pack.error_lines, "error", "errors");
  return line + ", " + Seconds(pack.seconds);
}

int WatchAndPack(const WatchSettings& settings, const std::function<WatchedPack()>& pack, std::atomic<bool>& stop) {
  // The watch begins before the first pack, so that no change during it is
  // missed.
  WatchFilter filter(settings.output, settings.work_parent, settings.private_prefix);
  if (!settings.excludes.empty()) {
    filter.excluded = [&excludes = settings.excludes](const std::string& path, bool is_folder) {
      return IsExcluded(excludes, path, is_folder);
    };
  }
  std::optional<TreeWatch> watch;
  std::string watch_failure;
  try {
    watch.emplace(settings.media, std::move(filter));
  } catch (const std::exception& failure) {
    watch_failure = TextWithReason(failure);
  }

  WatchedPack last = pack();
  Report(settings, last, nullptr, stop);
  if (stop) return last.status;
  if (!watch) {
    // A media folder that is missing or no folder has failed the pack already.
    if (last.failure) return last.status;
    PrintError(watch_failure);
    return kExitFailure;
  }
  std::optional<std::vector<std::string>> good_records;
  if (!last.failure) good_records = std::move(last.records);
  if (TerminalColumns(STDERR_FILENO) > 0) {
    std::cout.flush();
    std::cerr << "kvq: watching " << settings.media << " for changes; Ctrl-C ends" << std::endl;
  }
  int status = last.status;
  while (WaitForQuietAfterChanges(*watch, settings.quiet_time, stop)) {
    // What came until now, the pack sees; what comes during it, the next one.
    watch->WaitForChanges(std::chrono::milliseconds(0), stop);
    WatchedPack next = pack();
    status = next.status;
    Report(settings, next, good_records ? &*good_records : nullptr, stop);
    if (!next.failure) good_records = std::move(next.records);
    if (stop) break;
  }
  return status;
}

}  // namespace kestrix::cli
