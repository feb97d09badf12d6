// SPDX-License-Identifier: MIT
#pragma once

// The media scan: walks the media folder tree and appends one scan record per
// media file to ScanList, in scan order: a folder's files in listing order,
// then each subfolder's whole tree, subfolders in listing order. The listing
// order is the same on every file system (see platform/directory_listing.hpp).
// Companion files (names ending in " subimages.txt" or ".atlas", in any
// letter case) get no record of their own; the scan names them in the record
// of their media file. A companion belongs to the media files whose stem it
// bears, compared without regard to letter case as CaseFolded compares:
// each takes the one of exactly its name when there is one, else the first in
// listing order that no media file asks for by exactly its name, else the
// first in listing order.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "packing/run_problem.hpp"
#include "packing/run_state.hpp"
#include "platform/directory_listing.hpp"

namespace kestrix {

enum class Recurse { kNo, kYes };

// What FileSearch reads and appends to.
struct ScanContext {
  ScanRecords* ScanList = nullptr;
  // Characters cut off the front of each full path to give its relative path.
  size_t RootPrefixLength = 0;
  // A file never packed (the output container), when it exists: it gets no
  // record and is nobody's companion. Set with ExcludeFile.
  std::optional<FileIdentity> excluded_file;
  // Its name when no folder can list it under another (SoleNameOf); files
  // of other names are then not it, and their identity is not read.
  std::string excluded_file_name;
  // The run's work folder, which is never walked. Set with ExcludeRunFiles.
  // (The temporary and set-aside files of every Kestrix run, the output's
  // among them, are known by their names: see OwnFileOwner.)
  std::optional<FileIdentity> work_folder;
  // Whether the scan removes the temporary and set-aside files of Kestrix's
  // own runs that runs killed outright left in the tree (RemoveLeftOwnFile);
  // all of them, living runs' too, are left out either way.
  bool remove_left_files = false;
  // Links that lead outside the media folder are passed over with a line.
  bool confine = false;
  // When set, receives "<path> (<why>)" for each entry that the scan leaves
  // out without an error line: hidden folders, entries that are neither
  // files nor folders, excluded ones, the output, the run's own files, links
  // back to a folder above them.
  std::function<void(const std::string&)> log_left_out;
  // When set, receives each folder the scan lists, as the walk spells it
  // (the media folder's text, then the names below it), ending in "/".
  std::function<void(const std::string&)> log_folder;
  // The most bytes a container's manifest and its data area may each take.
  uint64_t capacity = INT32_MAX;
  // Files and folders left out as if they were not there (see IsExcluded):
  // no record, nobody's companion, a folder's whole tree unscanned.
  std::vector<std::string> exclude_patterns;
  // Receives each file or folder that the scan cannot take and must not
  // lose in silence (see FileSearch), as a problem: the path as the scan saw
  // it, the reason with any other name in it shown by ShownPath.
  std::function<void(const RunProblem&)> log_error;
  // Set by another thread to stop the scan; read between entries.
  const std::atomic<bool>* stop_requested = nullptr;
};

// Sets the file at `path` (when it exists) as the context's excluded file.
void ExcludeFile(const std::string& path, ScanContext& context);

// Sets the folder `work_folder` (when it exists) as the run's own. The
// temporary files of writing `output_file` need nothing set: the scan knows
// them, as every Kestrix run's, by their names (OwnFileOwner).
void ExcludeRunFiles(const std::string& output_file, const std::string& work_folder, ScanContext& context);

// True when a file of this name is a companion and gets no record.
bool IsCompanionName(const std::string& name);

// Scans `folder` (with or without a trailing "/"): files matching `mask`
// first, then, with Recurse::kYes, every subfolder that is not hidden, with
// the same mask. The walk holds folders open and goes on relative to them, so
// the depth of the tree does not matter; it holds a bounded number open. Nor
// does it for the packages, whose files are opened relative to the media
// folder (see PackageFileOpener).
//
// Throws Failure when `folder` itself does not exist, is no folder or cannot
// be listed, and "The run was stopped" when a stop is requested. Below the
// root nothing is lost in silence; each of these gets a line in log_error and
// the scan goes on:
//   - a file whose relative path the manifest cannot hold (a comma or a
//     backslash);
//   - a file or folder whose attributes cannot be read, a folder that cannot
//     be opened or listed to its end;
//   - a file whose relative path holds a line break (shown escaped);
//   - a link that leads nowhere (its target is missing), unless its name is
//     hidden;
//   - a companion that no media file takes, where another that differs
//     from it only in letter case is packed (once, however many media files
//     ask for that name).
// With `confine`, a link whose target lies outside the media folder gets a
// line and is passed over. A folder reached by several paths (through links)
// is walked under each of them. A link that leads back to a folder on the current path is not
// followed, without a line. Companions that are not regular files count as
// missing. Throws Failure when the records pass what a container can hold
// (`capacity`), so that a tree that multiplies itself through links ends
// within bounded time and memory: before it first follows a link to a
// folder, the scan counts the records of the whole tree without keeping
// them, and the listings of folders below such links are read once per run.
// Open folders are closed on every way out.
void FileSearch(const std::string& folder, const std::string& mask, Recurse recurse,
                ScanContext& context);

}  // namespace kestrix
