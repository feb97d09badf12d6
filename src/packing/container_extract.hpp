// SPDX-License-Identifier: MIT
#pragma once

// Getting the files back out of a container: every zip entry of package i
// goes to <folder>/<folder of record i's relative path>/<entry name>.
// A container may come from anywhere, so its names are checked before they
// become paths, and nothing is written unless the whole container is sound.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "packing/container_check.hpp"
#include "packing/container_reader.hpp"
#include "platform/confined_folder.hpp"

namespace kestrix {

// The path below the extraction folder that `name` (a manifest path or a zip
// entry name) stands for: "/"-separated, with empty and "." parts dropped.
// Throws Failure with the reason when the name is absolute, holds a ".."
// part, a backslash, a NUL byte or a drive letter ("C:"), names nothing, or
// holds a part that this system reads as something else than a plain name
// (NameRefusal: a device name on Windows).
std::string ConfinedRelativePath(std::string_view name);

// ConfinedRelativePath, but with `last_part_named` false the last part of
// `name` is not checked with NameRefusal: for a media file's relative path,
// of which only the folders become names on disk.
std::string ConfinedPath(std::string_view name, bool last_part_named);

class ExtractionPlan;

// Where an extraction stands, for a progress bar: a stage begins (checking
// the packages, then writing their files) with `packages` packages of `bytes`
// bytes in all, or one more package of `bytes` bytes is done.
struct ExtractProgress {
  bool begins = false;
  size_t packages = 0;
  uint64_t bytes = 0;
};
using ExtractProgressSink = std::function<void(const ExtractProgress&)>;

// What of a container an extraction takes.
struct ExtractSelection {
  // Paths below the extraction folder, or shell wildcards ("sprites/*.png";
  // "*" also matches "/") that such a path matches as a whole; a path also
  // takes what lies below it. Empty: everything.
  std::vector<std::string> patterns;
  // A media file taken brings its companions (its whole package).
  bool companions = false;
};

// The checks of an extraction that depend on the container alone, for a
// verify to refuse what an extraction would: every relative path and entry
// name stays inside the folder (ConfinedRelativePath), no two entries go to
// one path with other bytes, and no file stands where other entries need a
// folder. The problems read as the extraction's, with the container's name
// in place of the folder's; each goes to `problem` as it is found.
class ContainerNameCheck {
 public:
  ContainerNameCheck(const ContainerReader& reader, ProblemSink problem);
  ~ContainerNameCheck();
  ContainerNameCheck(const ContainerNameCheck&) = delete;
  ContainerNameCheck& operator=(const ContainerNameCheck&) = delete;

  // Record `index`, whose package holds `entries`, in the manifest's order.
  void AddRecord(size_t index, const std::vector<ZipEntry>& entries);

  // Every record is in: when no problem was found, the check for files
  // where other entries need a folder. Returns how many problems were found.
  size_t Finish();
  // How many problems were found so far.
  size_t problem_count() const;

 private:
  std::unique_ptr<ExtractionPlan> plan_;
};

// Extracts every entry of every package (or those that `selection` takes: a
// pattern that takes nothing is a problem "<pattern>: not in the container",
// and nothing is written) into the folder at `folder_path`,
// which is created when missing (only once the checks below have passed).
// First the whole container is checked: its entries declare no more than
// `max_size` bytes in all (UnpackedSizeProblem), every package taken is a
// zip archive whose entries declare sound sizes (DeclaredSizeProblem), every
// name is safe and every part of it fits the target's file system, no two
// entries go to one path with different bytes (the same companion in two
// packages is written once), no file would stand where a folder is needed,
// with Overwrite::kNo nothing exists at any target, and the files fit in the
// free space of the target's file system. When anything is wrong nothing is
// written: each problem goes to `problem` as it is found, one text each, and
// their number comes back. Otherwise every file is
// written to a temporary file beside its target, unpacked once with its CRC
// checked and given its entry's time and read-only state; once all are written they
// are flushed to disk together and renamed into place, `written` is told
// each relative path, and the result is 0; `progress` hears of each
// package checked and written. Throws Failure with the reason and the path
// when a write fails (the disk fills, say) or an entry does not unpack (a CRC
// error): then everything written, the folders made and the folder itself
// when it was made are removed again, and files replaced are put back. Throws Failure("Cannot create folder <path>: <reason>") when the
// folder cannot be made or opened. When `*stop` becomes true, throws
// Failure("The run was stopped") after taking everything back in the same
// way; a stop that comes during the final renames finds them done. Before
// writing, removes from the folders it writes to the temporary and set-aside
// files that runs killed outright left (ConfinedFolder::RemoveLeftTemporaries).
size_t ExtractContainer(const ContainerReader& reader, const std::string& folder_path, Overwrite overwrite,
                        const std::function<void(const std::string&)>& written, const ProblemSink& problem,
                        uint64_t max_size = kDefaultMaxUnpackedSize,
                        const std::atomic<bool>* stop = nullptr, const ExtractSelection& selection = {},
                        const ExtractProgressSink& progress = {});

// Hands the bytes of the files that `selection` takes to `sink`, one after
// the other in the manifest's order (a media file before its companions),
// once the packages that hold them have been checked as ExtractContainer
// checks them. Hands the problems found before the first byte to `problem`,
// one text each, with "<pattern>: not in the container" for a pattern that
// takes nothing, and returns their number; 0 once everything was handed
// over. Throws what `sink` throws.
size_t ExtractToStream(const ContainerReader& reader, const ExtractSelection& selection,
                       const std::function<void(const char*, size_t)>& sink, const ProblemSink& problem,
                       uint64_t max_size = kDefaultMaxUnpackedSize);

}  // namespace kestrix
