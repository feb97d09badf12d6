#include "packing/container_extract.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include "packing/container_check.hpp"
#include "platform/failure.hpp"
#include "platform/zip_package.hpp"

namespace kestrix {

namespace {

// One file or folder that the extraction makes.
struct PlannedItem {
  size_t record = 0;
  size_t entry = 0;
  std::string target;  // below the extraction folder
  bool folder = false;
  bool duplicate = false;  // the same bytes go to this target from an earlier entry
};

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::string JoinPath(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

// Every folder on the way to `target`: "a", "a/b" for "a/b/c".
std::vector<std::string> FoldersOnTheWay(const std::string& target) {
  std::vector<std::string> folders;
  for (size_t slash = target.find('/'); slash != std::string::npos; slash = target.find('/', slash + 1)) {
    folders.push_back(target.substr(0, slash));
  }
  return folders;
}

class ExtractionPlan {
 public:
  // `folder` is null when the extraction folder does not exist yet.
  ExtractionPlan(const ContainerReader& reader, const ConfinedFolder* folder, const std::string& folder_path,
                 Overwrite overwrite)
      : reader_(reader), folder_(folder), folder_path_(folder_path), overwrite_(overwrite) {}

  std::vector<PlannedItem> items;
  std::vector<std::string> problems;

  void AddRecord(size_t index) {
    const std::string label = reader_.name() + ": " + reader_.RecordLabel(index) + ": ";
    std::string media_folder;
    try {
      const std::string media_path = ConfinedRelativePath(reader_.records()[index].relative_path);
      media_folder = media_path.substr(0, media_path.rfind('/') == std::string::npos ? 0 : media_path.rfind('/'));
    } catch (const Failure& failure) {
      problems.push_back(label + "the relative path is refused: " + failure.what());
      return;
    }
    std::vector<ZipEntry> entries;
    try {
      entries = CheckPackage(reader_, index);
    } catch (const Failure& failure) {
      problems.push_back(failure.what());
      return;
    }
    for (size_t entry = 0; entry < entries.size(); ++entry) {
      AddEntry(index, entry, entries[entry], media_folder, label);
    }
  }

  // Conflicts between the planned items and with what is on disk.
  void CheckTargets() {
    std::set<std::string> needed_folders;
    for (const PlannedItem& item : items) {
      for (std::string& folder : FoldersOnTheWay(item.target)) needed_folders.insert(std::move(folder));
    }
    for (const PlannedItem& item : items) {
      if (item.duplicate) continue;
      const std::string where = folder_path_ + "/" + PrintableText(item.target);
      if (!item.folder && needed_folders.count(item.target) > 0) {
        problems.push_back(where + ": the container holds a file there and files inside it");
        continue;
      }
      switch (folder_ == nullptr ? PathKind::kMissing : folder_->Inspect(item.target)) {
        case PathKind::kMissing:
          break;
        case PathKind::kFolder:
          if (!item.folder) problems.push_back(where + ": a folder is in the way");
          break;
        case PathKind::kFile:
        case PathKind::kOther:
          if (item.folder) {
            problems.push_back(where + ": a file is in the way of a folder");
          } else if (overwrite_ == Overwrite::kNo) {
            problems.push_back(where + ": exists already");
          }
          break;
        case PathKind::kBlocked:
          problems.push_back(where + ": a file or link stands where a folder belongs on the way");
          break;
      }
    }
  }

 private:
  void AddEntry(size_t record, size_t entry, const ZipEntry& zip_entry, const std::string& media_folder,
                const std::string& label) {
    PlannedItem item{record, entry, "", !zip_entry.name.empty() && zip_entry.name.back() == '/', false};
    try {
      item.target = JoinPath(media_folder, ConfinedRelativePath(zip_entry.name));
    } catch (const Failure& failure) {
      problems.push_back(label + "entry '" + PrintableText(zip_entry.name) + "' is refused: " + failure.what());
      return;
    }
    const auto [earlier, inserted] = first_writer_.try_emplace(item.target, items.size());
    if (!inserted) {
      const PlannedItem& first = items[earlier->second];
      const ZipEntry& first_entry = entries_of_[{first.record, first.entry}];
      const bool same = first.folder == item.folder &&
                        (item.folder || (first_entry.size == zip_entry.size && first_entry.crc == zip_entry.crc));
      if (!same) {
        problems.push_back(label + "entry '" + PrintableText(zip_entry.name) + "' would overwrite " +
                           PrintableText(item.target) + " from " + reader_.RecordLabel(first.record) +
                           " with other bytes");
        return;
      }
      item.duplicate = true;
    }
    entries_of_[{record, entry}] = zip_entry;
    items.push_back(std::move(item));
  }

  const ContainerReader& reader_;
  const ConfinedFolder* folder_;
  std::string folder_path_;
  Overwrite overwrite_;
  std::map<std::string, size_t> first_writer_;
  std::map<std::pair<size_t, size_t>, ZipEntry> entries_of_;
};

// Writes the planned items of one record.
void WriteRecord(const ContainerReader& reader, size_t record, const std::vector<const PlannedItem*>& items,
                 const ConfinedFolder& folder, Overwrite overwrite,
                 const std::function<void(const std::string&)>& written) {
  const PackageStream stream = reader.OpenPackage(record);
  const std::string label = reader.name() + ": " + reader.RecordLabel(record) + ": ";
  const std::unique_ptr<ZipPackage> package = OpenPackageArchive(reader, record, stream);
  for (const PlannedItem* item : items) {
    if (item->folder) {
      folder.CreateFolder(item->target);
    } else {
      const std::unique_ptr<ConfinedFile> file = folder.CreateFile(item->target);
      try {
        package->ReadEntry(item->entry, [&](const char* data, size_t size) { file->Write(data, size); });
      } catch (const Failure& failure) {
        throw Failure(label + "entry '" + PrintableText(package->entries()[item->entry].name) + "': " +
                      failure.what());
      }
      file->Commit(overwrite);
    }
    if (written) written(item->target);
  }
}

}  // namespace

std::string ConfinedRelativePath(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) throw Failure("it holds a NUL byte");
  if (name.find('\\') != std::string_view::npos) throw Failure("it holds a backslash");
  if (!name.empty() && name.front() == '/') throw Failure("it is an absolute path");
  if (name.size() >= 2 && IsAsciiLetter(name[0]) && name[1] == ':') throw Failure("it begins with a drive letter");
  std::string path;
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    const std::string_view part = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part == "..") throw Failure("it holds \"..\"");
    if (!part.empty() && part != ".") path = JoinPath(path, std::string(part));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (path.empty()) throw Failure("it names no file");
  return path;
}

std::vector<std::string> ExtractContainer(const ContainerReader& reader, const std::string& folder_path,
                                          Overwrite overwrite,
                                          const std::function<void(const std::string&)>& written) {
  // A folder that is missing is made only when there is something to write
  // into it, so that a refused extraction leaves no trace.
  std::error_code ignored;
  std::unique_ptr<ConfinedFolder> existing;
  if (std::filesystem::exists(folder_path, ignored)) existing = std::make_unique<ConfinedFolder>(folder_path);
  ExtractionPlan plan(reader, existing.get(), folder_path, overwrite);
  for (size_t record = 0; record < reader.records().size(); ++record) plan.AddRecord(record);
  if (plan.problems.empty()) plan.CheckTargets();
  if (!plan.problems.empty()) return plan.problems;
  const std::unique_ptr<ConfinedFolder> folder =
      existing ? std::move(existing) : std::make_unique<ConfinedFolder>(folder_path);

  std::vector<const PlannedItem*> of_record;
  for (size_t i = 0; i < plan.items.size(); ++i) {
    const PlannedItem& item = plan.items[i];
    if (!item.duplicate) of_record.push_back(&item);
    const bool last_of_record = i + 1 == plan.items.size() || plan.items[i + 1].record != item.record;
    if (last_of_record && !of_record.empty()) {
      WriteRecord(reader, item.record, of_record, *folder, overwrite, written);
      of_record.clear();
    }
  }
  return {};
}

}  // namespace kestrix
