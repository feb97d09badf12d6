// SPDX-License-Identifier: MIT
// Checking a container's packages as zip archives, and comparing a container with the
// media folder it was packed from, file by file.
#include "packing/container_check.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <string_view>

#include "archive/compression_module/entry_metadata.hpp"
#include "packing/media_scan.hpp"
#include "packing/ordered_work.hpp"
#include "packing/package_builder.hpp"
#include "platform/failure.hpp"

namespace kestrix {

namespace {

// One file that packing would put into a package.
struct ExpectedEntry {
  std::string name;  // the bare file name, as the package holds it
  std::string full_path;
};

bool IsRegularFile(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool IsFolder(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The scan records that packing the folder would give, in scan order.
ScanRecords ScanMediaFolder(const std::string& media_folder, const std::string& container_path) {
  ScanRecords records;
  const std::string root = media_folder + "/";
  ScanContext context;
  context.ScanList = &records;
  context.RootPrefixLength = root.size();
  ExcludeFile(container_path, context);
  FileSearch(root, "*.*", Recurse::kYes, context);
  return records;
}

// The files of the package of a media file: the media file and those of its
// companions that exist, as the archive component adds them.
std::vector<ExpectedEntry> ExpectedEntries(const ScanRecord& record) {
  std::vector<ExpectedEntry> entries;
  for (const std::string& file : PackageFileList(record)) {
    if (IsRegularFile(file)) entries.push_back({file.substr(file.rfind('/') + 1), file});
  }
  return entries;
}

// True when entry `index` of the package holds exactly the bytes of the file.
bool EntryEqualsFile(const ZipPackage& package, size_t index, const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (const int error_number = errno; !file) throw Failure("Cannot open file " + path, error_number);
  struct Mismatch {};
  std::vector<char> expected;
  try {
    package.ReadEntry(index, [&](const char* data, size_t size) {
      expected.resize(size);
      if (!file.read(expected.data(), static_cast<std::streamsize>(size)) ||
          std::memcmp(expected.data(), data, size) != 0) {
        throw Mismatch{};
      }
    });
  } catch (const Mismatch&) {
    return false;
  }
  return file.peek() == std::ifstream::traits_type::eof();
}

// What the entry stores otherwise than packing the file at `path` would:
// "modification time" or "attributes"; "" when nothing.
std::string StampDifference(const ZipEntry& entry, const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) throw Failure("Cannot open file " + path, errno);
  const stravo::DosDateTime stored = stravo::EntryDosDateTime(status.st_mtime);
  if (!entry.has_dos_time || entry.dos_date != stored.date || entry.dos_time != stored.time) {
    return "modification time";
  }
  if (entry.host_system != stravo::kEntryHostSystem ||
      entry.external_attributes != stravo::EntryAttributes(static_cast<uint32_t>(status.st_mode))) {
    return "attributes";
  }
  return "";
}

// `name` in the folder of the media file `relative_path`.
std::string BesideMediaFile(const std::string& relative_path, const std::string& name) {
  const size_t slash = relative_path.rfind('/');
  return slash == std::string::npos ? name : relative_path.substr(0, slash + 1) + name;
}

// The differences between one package and the files packing would put in it,
// each file by its path below the media folder: the media file first, then
// its companions in the package's order, then the companions that came.
void ComparePackage(const ContainerReader& reader, size_t index, const ScanRecord& record,
                    std::vector<MediaDifference>& differences) {
  const std::string label = reader.name() + ": " + reader.RecordLabel(index) + ": ";
  const std::string& media_path = record.relative_path;
  const std::vector<ExpectedEntry> expected = ExpectedEntries(record);
  const PackageStream stream = reader.OpenPackage(index);
  const std::unique_ptr<ZipPackage> package = OpenPackageArchive(reader, index, stream);
  const std::vector<ZipEntry>& held = package->entries();
  std::vector<bool> still_there(expected.size(), false);
  for (size_t entry = 0; entry < held.size(); ++entry) {
    const std::string path = BesideMediaFile(media_path, held[entry].name);
    const auto wanted = std::find_if(expected.begin(), expected.end(),
                                     [&](const ExpectedEntry& file) { return file.name == held[entry].name; });
    if (wanted == expected.end()) {
      differences.push_back({path, MediaChange::kRemoved, ""});
      continue;
    }
    const size_t at = static_cast<size_t>(wanted - expected.begin());
    still_there[at] = true;
    bool equal = false;
    try {
      equal = EntryEqualsFile(*package, entry, wanted->full_path);
    } catch (const Failure& failure) {
      throw Failure(label + "entry '" + PrintableText(held[entry].name) + "': " + failure.what());
    }
    const std::string stamp = equal ? StampDifference(held[entry], wanted->full_path) : "";
    if (!equal || !stamp.empty()) {
      differences.push_back({path, MediaChange::kChanged, stamp});
    } else if (at != entry) {
      // The same files in another order: packing would give other bytes.
      differences.push_back({path, MediaChange::kMoved, ""});
    }
  }
  for (size_t at = 0; at < expected.size(); ++at) {
    if (!still_there[at]) differences.push_back({BesideMediaFile(media_path, expected[at].name), MediaChange::kAdded, ""});
  }
}

constexpr uint16_t kStoredMethod = 0;
constexpr uint16_t kDeflatedMethod = 8;

}  // namespace

std::string DeclaredSizeProblem(const std::vector<ZipEntry>& entries, uint64_t package_size) {
  uint64_t compressed_total = 0;
  for (const ZipEntry& entry : entries) {
    const std::string quoted = "entry '" + PrintableText(entry.name) + "' declares " + std::to_string(entry.size) +
                               " bytes ";
    // An encrypted entry is refused when it is read; its sizes hold the cipher's header.
    if (entry.encrypted) continue;
    if (entry.method == kStoredMethod && entry.size != entry.compressed_size) {
      return quoted + "but is stored in " + std::to_string(entry.compressed_size);
    }
    if (entry.method == kDeflatedMethod && entry.size / kLargestDeflateRatio > entry.compressed_size) {
      return quoted + "from " + std::to_string(entry.compressed_size) +
             " compressed, more than deflate can give (1032 to 1)";
    }
    compressed_total += std::min(entry.compressed_size, package_size + 1);
  }
  if (compressed_total > package_size) {
    return "its entries take " + std::to_string(compressed_total) + " compressed bytes or more, but the package is " +
           std::to_string(package_size) + " bytes long: entries overlap";
  }
  return "";
}

PackageBytes::PackageBytes(const ContainerReader& reader, size_t index, uint64_t limit)
    : stream_(reader.OpenPackage(index)) {
  if (stream_.Size() > limit) return;
  // Not filled with zeros first: the read overwrites every byte.
  const auto size = static_cast<size_t>(stream_.Size());
  std::unique_ptr<uint8_t[]> bytes = std::make_unique_for_overwrite<uint8_t[]>(size);
  try {
    stream_.ReadAt(0, bytes.get(), size);
  } catch (const Failure&) {
    return;
  }
  bytes_ = std::move(bytes);
  size_ = size;
  memory_.emplace(bytes_.get(), size_);
}

std::optional<std::string> UnpackedSizeProblem(const ContainerReader& reader, uint64_t max_size) {
  // Thrown to stop the sum once it is over the limit.
  struct Over {};
  uint64_t total = 0;
  try {
    // Two threads read the zip directories ahead of the sum.
    RunInOrder<uint64_t>(
        reader.records().size(), 2, 64,
        [&](size_t index) {
          const PackageBytes bytes(reader, index);
          uint64_t sum = 0;
          try {
            const ZipPackage package(bytes.source());
            for (const ZipEntry& entry : package.entries()) sum += std::min(entry.size, max_size + 1);
          } catch (const Failure&) {
            return uint64_t{0};
          }
          return sum;
        },
        [&](size_t, uint64_t&& sum) {
          total += std::min(sum, max_size + 1);
          if (total > max_size) throw Over{};
        });
  } catch (const Over&) {
    return TooLargeProblem(reader, max_size);
  }
  return std::nullopt;
}

std::string TooLargeProblem(const ContainerReader& reader, uint64_t max_size) {
  return reader.name() + ": its packages unpack to more than " + std::to_string(max_size) +
         " bytes, the limit (--max-size raises it)";
}

std::unique_ptr<ZipPackage> OpenPackageArchive(const ContainerReader& reader, size_t index,
                                               const ByteSource& stream) {
  try {
    return std::make_unique<ZipPackage>(stream);
  } catch (const Failure& failure) {
    throw Failure(reader.name() + ": " + reader.RecordLabel(index) + ": " + failure.what());
  }
}

std::unique_ptr<ZipPackage> OpenPackageArchive(const ContainerReader& reader, const RecordView& record,
                                               const ByteSource& stream) {
  try {
    return std::make_unique<ZipPackage>(stream);
  } catch (const Failure& failure) {
    throw Failure(reader.name() + ": " + ContainerReader::RecordLabel(record.index, record.relative_path) + ": " +
                  failure.what());
  }
}

std::vector<ZipEntry> CheckPackage(const ContainerReader& reader, size_t index) {
  const std::string label = reader.name() + ": " + reader.RecordLabel(index) + ": ";
  const PackageStream stream = reader.OpenPackage(index);
  const std::unique_ptr<ZipPackage> package = OpenPackageArchive(reader, index, stream);
  if (const std::string problem = DeclaredSizeProblem(package->entries(), stream.Size()); !problem.empty()) {
    throw Failure(label + problem);
  }
  for (size_t entry = 0; entry < package->entries().size(); ++entry) {
    try {
      package->ReadEntry(entry, [](const char*, size_t) {});
    } catch (const Failure& failure) {
      throw Failure(label + "entry '" + PrintableText(package->entries()[entry].name) + "': " + failure.what());
    }
  }
  return package->entries();
}

std::string MediaChangeName(MediaChange change) {
  switch (change) {
    case MediaChange::kChanged:
      return "changed";
    case MediaChange::kAdded:
      return "added";
    case MediaChange::kRemoved:
      return "removed";
    case MediaChange::kMoved:
      return "moved";
  }
  return "changed";
}

std::vector<MediaDifference> CompareWithMedia(const ContainerReader& reader, const std::string& media_folder) {
  if (!IsFolder(media_folder)) throw Failure(media_folder + ": not a folder");
  const ScanRecords scan = ScanMediaFolder(media_folder, reader.name());
  const ContainerRecords& records = reader.records();
  std::map<std::string, size_t> in_scan;
  for (size_t i = 0; i < scan.size(); ++i) in_scan.emplace(scan[i].relative_path, i);
  std::map<std::string, size_t> in_container;
  for (size_t i = 0; i < records.size(); ++i) in_container.emplace(records[i].relative_path, i);

  // Media files that came go before the first record that packing puts after them.
  std::vector<std::vector<size_t>> added_before(records.size() + 1);
  {
    std::vector<size_t> waiting;
    for (size_t i = 0; i < scan.size(); ++i) {
      const auto held = in_container.find(scan[i].relative_path);
      if (held == in_container.end()) {
        waiting.push_back(i);
      } else {
        for (const size_t added : waiting) added_before[held->second].push_back(added);
        waiting.clear();
      }
    }
    for (const size_t added : waiting) added_before[records.size()].push_back(added);
  }
  // The records that both hold, in scan order, to find those out of place.
  std::vector<size_t> common_order;
  for (const ScanRecord& record : scan) {
    if (const auto held = in_container.find(record.relative_path); held != in_container.end()) {
      common_order.push_back(held->second);
    }
  }
  size_t common = 0;

  std::vector<MediaDifference> differences;
  const auto add_record = [&](const std::string& media_path, const std::vector<std::string>& companions,
                              MediaChange change) {
    differences.push_back({media_path, change, ""});
    for (const std::string& name : companions) differences.push_back({BesideMediaFile(media_path, name), change, ""});
  };
  const auto add_scanned = [&](size_t i) {
    std::vector<std::string> companions;
    for (const ExpectedEntry& entry : ExpectedEntries(scan[i])) {
      if (entry.name != scan[i].relative_path.substr(scan[i].relative_path.rfind('/') + 1)) {
        companions.push_back(entry.name);
      }
    }
    add_record(scan[i].relative_path, companions, MediaChange::kAdded);
  };
  for (size_t index = 0; index <= records.size(); ++index) {
    for (const size_t added : added_before[index]) add_scanned(added);
    if (index == records.size()) break;
    const auto scanned = in_scan.find(records[index].relative_path);
    if (scanned == in_scan.end()) {
      // The package's other entries are the companions that go with it.
      std::vector<std::string> companions;
      try {
        const PackageStream stream = reader.OpenPackage(index);
        const std::unique_ptr<ZipPackage> package = OpenPackageArchive(reader, index, stream);
        const std::string media_name = records[index].relative_path.substr(records[index].relative_path.rfind('/') + 1);
        for (const ZipEntry& entry : package->entries()) {
          if (entry.name != media_name) companions.push_back(entry.name);
        }
      } catch (const Failure&) {
        // CheckPackage reports a package that cannot be read.
      }
      add_record(records[index].relative_path, companions, MediaChange::kRemoved);
      continue;
    }
    const size_t before = differences.size();
    ComparePackage(reader, index, scan[scanned->second], differences);
    const bool in_place = common_order[common++] == index;
    if (!in_place && differences.size() == before) {
      differences.push_back({records[index].relative_path, MediaChange::kMoved, ""});
    }
  }
  return differences;
}

}  // namespace kestrix
