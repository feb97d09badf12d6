// SPDX-License-Identifier: MIT
// kvq pack --watch: a pack, then a re-pack after each change of the media
// tree and a quiet time, one summary line each, until a stop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrix::cli {

// What one pack of a watch did.
struct WatchedPack {
  int status = 0;                      // as kvq pack would exit
  std::optional<std::string> failure;  // why it failed; the output stayed as it was
  double seconds = 0;
  size_t error_lines = 0;
  std::vector<std::string> records;  // the container's records, by path below the media folder
  size_t reused = 0;                 // packages taken over from the previous container
};

struct WatchSettings {
  std::string media;
  std::string output;
  std::string work_parent;     // where the runs make their private folders
  std::string private_prefix;  // their names' start, "kvq-"
  std::vector<std::string> excludes;
  std::chrono::milliseconds quiet_time{300};
  bool print_summaries = true;  // off with --quiet
};

// The summary line of a pack that was done: "packed 9,791 files, 3 changed,
// 0.4 s". `previous` holds the records of the pack before, if any: a record
// that is gone counts as changed too.
std::string WatchSummaryLine(const WatchedPack& pack, const std::vector<std::string>* previous);

// Packs with `pack`, then watches the media tree and packs again after each
// change, until `stop` is set (also when stdout refuses a line). Returns the
// exit status of the last pack, also of one that the stop broke off.
int WatchAndPack(const WatchSettings& settings, const std::function<WatchedPack()>& pack, std::atomic<bool>& stop);

}  // namespace kestrix::cli
