#pragma once

// The media scan: walks the media folder tree and appends one scan record per
// media file to ScanList, in scan order: a folder's files in listing order,
// then each subfolder's whole tree, subfolders in listing order. Nothing is
// sorted. Companion files (names ending in " subimages.txt" or ".atlas", in
// any letter case) get no record of their own.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "packing/run_state.hpp"
#include "platform/directory_listing.hpp"

namespace kestrix {

enum class Recurse { kNo, kYes };

// What FileSearch reads and appends to.
struct ScanContext {
  std::vector<ScanRecord>* ScanList = nullptr;
  // Characters cut off the front of each full path to give its relative path.
  size_t RootPrefixLength = 0;
  // A file never packed (the output container), when it exists.
  std::optional<FileIdentity> excluded_file;
  // Receives a line for each file whose relative path cannot be stored in the
  // manifest (it holds a comma or a backslash); the file gets no record.
  std::function<void(const std::string&)> log_error;
  // The folders on the current path, so that a link back to one of them is
  // not followed again. FileSearch keeps it; callers leave it empty.
  std::vector<FileIdentity> current_path;
};

// True when a file of this name is a companion and gets no record.
bool IsCompanionName(const std::string& name);

// Scans `folder` (with or without a trailing "/"): files matching `mask`
// first, then, with Recurse::kYes, every subfolder that is not hidden, with
// the same mask. Reports no failure: a folder that cannot be listed yields
// nothing. Listings are closed on every way out.
void FileSearch(const std::string& folder, const std::string& mask, Recurse recurse,
                ScanContext& context);

}  // namespace kestrix
