#include "packing/container_check.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "packing/media_scan.hpp"
#include "packing/package_builder.hpp"
#include "platform/compression_module/entry_metadata.hpp"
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

std::string NameList(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "'" : ", '") + PrintableText(name) + "'";
  return text.empty() ? "nothing" : text;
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

// What the entry stores otherwise than packing the file at `path` would, as
// "another modification time" or "other attributes"; "" when nothing.
std::string StampDifference(const ZipEntry& entry, const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) throw Failure("Cannot open file " + path, errno);
  const stravo::DosDateTime stored = stravo::EntryDosDateTime(status.st_mtime);
  if (!entry.has_dos_time || entry.dos_date != stored.date || entry.dos_time != stored.time) {
    return "another modification time";
  }
  if (entry.host_system != stravo::kEntryHostSystem ||
      entry.external_attributes != stravo::EntryAttributes(static_cast<uint32_t>(status.st_mode))) {
    return "other attributes";
  }
  return "";
}

// The differences between one package and the files packing would put in it.
void ComparePackage(const ContainerReader& reader, size_t index, const ScanRecord& record,
                    std::vector<std::string>& problems) {
  const std::string label = reader.name() + ": " + reader.RecordLabel(index) + ": ";
  const std::vector<ExpectedEntry> expected = ExpectedEntries(record);
  const PackageStream stream = reader.OpenPackage(index);
  const std::unique_ptr<ZipPackage> package = OpenPackageArchive(reader, index, stream);
  std::vector<std::string> held;
  std::vector<std::string> wanted;
  for (const ZipEntry& entry : package->entries()) held.push_back(entry.name);
  for (const ExpectedEntry& entry : expected) wanted.push_back(entry.name);
  if (held != wanted) {
    problems.push_back(label + "the package holds " + NameList(held) + "; packing the media folder gives " +
                       NameList(wanted));
    return;
  }
  for (size_t entry = 0; entry < expected.size(); ++entry) {
    bool equal = false;
    try {
      equal = EntryEqualsFile(*package, entry, expected[entry].full_path);
    } catch (const Failure& failure) {
      throw Failure(label + "entry '" + PrintableText(held[entry]) + "': " + failure.what());
    }
    if (!equal) {
      problems.push_back(label + "entry '" + PrintableText(held[entry]) + "' differs from " +
                         PrintableText(expected[entry].full_path));
    } else if (const std::string what = StampDifference(package->entries()[entry], expected[entry].full_path);
               !what.empty()) {
      problems.push_back(label + "entry '" + PrintableText(held[entry]) + "' holds " + what + " than " +
                         PrintableText(expected[entry].full_path) + " gives");
    }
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

std::optional<std::string> UnpackedSizeProblem(const ContainerReader& reader, uint64_t max_size) {
  uint64_t total = 0;
  for (size_t index = 0; index < reader.records().size(); ++index) {
    const PackageStream stream = reader.OpenPackage(index);
    try {
      const ZipPackage package(stream);
      for (const ZipEntry& entry : package.entries()) total += std::min(entry.size, max_size + 1);
    } catch (const Failure&) {
      continue;
    }
    if (total > max_size) {
      return reader.name() + ": its packages unpack to more than " + std::to_string(max_size) +
             " bytes, the limit (--max-size raises it)";
    }
  }
  return std::nullopt;
}

std::unique_ptr<ZipPackage> OpenPackageArchive(const ContainerReader& reader, size_t index,
                                               const PackageStream& stream) {
  try {
    return std::make_unique<ZipPackage>(stream);
  } catch (const Failure& failure) {
    throw Failure(reader.name() + ": " + reader.RecordLabel(index) + ": " + failure.what());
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

std::vector<std::string> CompareWithMedia(const ContainerReader& reader, const std::string& media_folder) {
  if (!IsFolder(media_folder)) throw Failure(media_folder + ": not a folder");
  const ScanRecords scan = ScanMediaFolder(media_folder, reader.name());
  const std::vector<ContainerRecord>& records = reader.records();
  std::vector<std::string> problems;
  const std::string prefix = reader.name() + ": ";
  for (size_t index = 0; index < std::max(scan.size(), records.size()); ++index) {
    if (index >= records.size()) {
      problems.push_back(prefix + "the media file " + PrintableText(scan[index].relative_path) + " (record " +
                         std::to_string(index) + " when packed) is missing");
    } else if (index >= scan.size()) {
      problems.push_back(prefix + reader.RecordLabel(index) + ": packing the media folder gives no such record");
    } else if (records[index].relative_path != scan[index].relative_path) {
      problems.push_back(prefix + reader.RecordLabel(index) + ": packing the media folder gives " +
                         PrintableText(scan[index].relative_path) + " here");
    } else {
      ComparePackage(reader, index, scan[index], problems);
    }
  }
  return problems;
}

}  // namespace kestrix
