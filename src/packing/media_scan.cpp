#include "packing/media_scan.hpp"

#include <algorithm>

#include "packing/string_helpers.hpp"

namespace kestrix {

namespace {

constexpr const char* kSubimagesSuffix = " SUBIMAGES.TXT";
constexpr const char* kAtlasSuffix = ".ATLAS";

// The manifest separates fields with commas and uses "/" as its delimiter,
// so a relative path with a comma or a backslash cannot be stored.
bool CanStoreInManifest(const std::string& relative_path) {
  return relative_path.find_first_of(",\\") == std::string::npos;
}

void AddFile(const std::string& folder_path, const DirectoryEntry& entry, ScanContext& context) {
  if (IsCompanionName(entry.name)) return;
  if (context.excluded_file && entry.identity == *context.excluded_file) return;
  const std::string full_path = folder_path + entry.name;
  const std::string relative_path =
      RightChars(full_path, static_cast<long>(full_path.size()) -
                                static_cast<long>(context.RootPrefixLength));
  if (!CanStoreInManifest(relative_path)) {
    if (context.log_error) {
      context.log_error("Passed over " + relative_path +
                        ": a comma or backslash cannot be stored in the container");
    }
    return;
  }
  context.ScanList->push_back({full_path, relative_path});
}

}  // namespace

bool IsCompanionName(const std::string& name) {
  const std::string upper = UpperAscii(name);
  return RightChars(upper, 14) == kSubimagesSuffix || RightChars(upper, 6) == kAtlasSuffix;
}

void FileSearch(const std::string& folder, const std::string& mask, Recurse recurse,
                ScanContext& context) {
  const std::string folder_path = folder.ends_with('/') ? folder : folder + "/";

  {
    // Entries that are neither files nor folders (FIFOs, sockets, devices,
    // broken links) count as system entries; reading one could block the run
    // or read a device, so they are passed over.
    DirectoryListing files(folder_path, mask, kAttributeDirectory | kAttributeSystem);
    while (const auto entry = files.Next()) AddFile(folder_path, *entry, context);
  }
  if (recurse == Recurse::kNo) return;

  const auto identity = IdentityOf(folder_path);
  if (identity) context.current_path.push_back(*identity);
  DirectoryListing folders(folder_path, "*.*",
                           kAttributeHidden | kAttributeSystem | kAttributeVolumeLabel);
  while (const auto entry = folders.Next()) {
    if ((entry->attributes & kAttributeDirectory) == 0) continue;
    if (entry->name == "." || entry->name == "..") continue;
    const auto& path = context.current_path;
    if (std::find(path.begin(), path.end(), entry->identity) != path.end()) continue;
    FileSearch(folder_path + entry->name, mask, Recurse::kYes, context);
  }
  if (identity) context.current_path.pop_back();
}

}  // namespace kestrix
