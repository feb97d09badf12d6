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
#include <optional>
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
// Returns how many it told.
size_t ComparePackage(const ContainerReader& reader, size_t index, const ScanRecord& record,
                      const DifferenceSink& tell) {
  const std::string label = reader.name() + ": " + reader.RecordLabel(index) + ": ";
  const std::string& media_path = record.relative_path;
  const std::vector<ExpectedEntry> expected = ExpectedEntries(record);
  const PackageStream stream = reader.OpenPackage(index);
  const std::unique_ptr<ZipPackage> package = OpenPackageArchive(reader, index, stream);
  const std::vector<ZipEntry>& held = package->entries();
  std::vector<bool> still_there(expected.size(), false);
  size_t told = 0;
  const auto difference = [&](const std::string& path, MediaChange change, const std::string& detail) {
    tell({path, change, detail});
    ++told;
  };
  for (size_t entry = 0; entry < held.size(); ++entry) {
    const std::string path = BesideMediaFile(media_path, held[entry].name);
    const auto wanted = std::find_if(expected.begin(), expected.end(),
                                     [&](const ExpectedEntry& file) { return file.name == held[entry].name; });
    if (wanted == expected.end()) {
      difference(path, MediaChange::kRemoved, "");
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
      difference(path, MediaChange::kChanged, stamp);
    } else if (at != entry) {
      // The same files in another order: packing would give other bytes.
      difference(path, MediaChange::kMoved, "");
    }
  }
  for (size_t at = 0; at < expected.size(); ++at) {
    if (!still_there[at]) difference(BesideMediaFile(media_path, expected[at].name), MediaChange::kAdded, "");
  }
  return told;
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
  // The records go to the threads sixteen at a time, so that a small package
  // does not cost a hand-over of its own.
  constexpr size_t kBatch = 16;
  const size_t count = reader.records().size();
  uint64_t total = 0;
  try {
    // Two threads read the zip directories ahead of the sum.
    RunInOrder<uint64_t>(
        (count + kBatch - 1) / kBatch, 2, 4,
        [&](size_t batch) {
          uint64_t sum = 0;
          for (size_t index = batch * kBatch; index < std::min(count, (batch + 1) * kBatch); ++index) {
            const PackageBytes bytes(reader, index);
            try {
              const ZipPackage package(bytes.source());
              for (const ZipEntry& entry : package.entries()) sum += std::min(entry.size, max_size + 1);
            } catch (const Failure&) {
              // A package that is not a zip archive counts 0.
            }
            sum = std::min(sum, max_size + 1);
          }
          return sum;
        },
        [&](size_t, uint64_t&& sum) {
          total += sum;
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

void CompareWithMedia(const ContainerReader& reader, const std::string& media_folder, const DifferenceSink& tell) {
  if (!IsFolder(media_folder)) throw Failure(media_folder + ": not a folder");
  const ScanRecords scan = ScanMediaFolder(media_folder, reader.name());
  const ContainerRecords& records = reader.records();
  std::map<std::string, size_t> in_scan;
  for (size_t i = 0; i < scan.size(); ++i) in_scan.emplace(scan[i].relative_path, i);
  // The records by path, 4 bytes each, for a record's place by its path (the
  // first of a path that the manifest holds twice).
  std::vector<uint32_t> by_path(records.size());
  for (size_t i = 0; i < records.size(); ++i) by_path[i] = static_cast<uint32_t>(i);
  std::stable_sort(by_path.begin(), by_path.end(),
                   [&](uint32_t a, uint32_t b) { return records.RelativePath(a) < records.RelativePath(b); });
  const auto in_container = [&](const std::string& path) -> std::optional<size_t> {
    const auto at = std::lower_bound(by_path.begin(), by_path.end(), path, [&](uint32_t index, const std::string& wanted) {
      return records.RelativePath(index) < std::string_view(wanted);
    });
    if (at == by_path.end() || records.RelativePath(*at) != path) return std::nullopt;
    return *at;
  };

  // Media files that came go before the first record that packing puts after
  // them: (that record's index, or the record count for the end; the scan's index).
  std::vector<std::pair<size_t, size_t>> added_before;
  // The records that both hold, in scan order, to find those out of place.
  std::vector<uint32_t> common_order;
  {
    size_t waiting_from = 0;
    for (size_t i = 0; i < scan.size(); ++i) {
      const std::optional<size_t> held = in_container(scan[i].relative_path);
      if (!held) continue;
      for (size_t k = waiting_from; k < i; ++k) added_before.emplace_back(*held, k);
      waiting_from = i + 1;
      common_order.push_back(static_cast<uint32_t>(*held));
    }
    for (size_t k = waiting_from; k < scan.size(); ++k) added_before.emplace_back(records.size(), k);
    std::stable_sort(added_before.begin(), added_before.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  size_t common = 0;

  const auto add_record = [&](const std::string& media_path, const std::vector<std::string>& companions,
                              MediaChange change) {
    tell({media_path, change, ""});
    for (const std::string& name : companions) tell({BesideMediaFile(media_path, name), change, ""});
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
  size_t next_added = 0;
  for (size_t index = 0; index <= records.size(); ++index) {
    for (; next_added < added_before.size() && added_before[next_added].first == index; ++next_added) {
      add_scanned(added_before[next_added].second);
    }
    if (index == records.size()) break;
    const std::string relative_path(records.RelativePath(index));
    const auto scanned = in_scan.find(relative_path);
    if (scanned == in_scan.end()) {
      // The package's other entries are the companions that go with it.
      std::vector<std::string> companions;
      try {
        const PackageStream stream = reader.OpenPackage(index);
        const std::unique_ptr<ZipPackage> package = OpenPackageArchive(reader, index, stream);
        const std::string media_name = relative_path.substr(relative_path.rfind('/') + 1);
        for (const ZipEntry& entry : package->entries()) {
          if (entry.name != media_name) companions.push_back(entry.name);
        }
      } catch (const Failure&) {
        // CheckPackage reports a package that cannot be read.
      }
      add_record(relative_path, companions, MediaChange::kRemoved);
      continue;
    }
    const size_t told = ComparePackage(reader, index, scan[scanned->second], tell);
    const bool in_place = common_order[common++] == index;
    if (!in_place && told == 0) tell({relative_path, MediaChange::kMoved, ""});
  }
}

}  // namespace kestrix
