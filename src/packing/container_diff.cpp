// SPDX-License-Identifier: MIT
// Two containers compared by the unpacked bytes of their packages' entries.
#include "packing/container_diff.hpp"

#include <algorithm>
#include <memory>
#include <numeric>
#include <string>
#include <string_view>
#include <utility>

#include "archive/zip_package.hpp"
#include "platform/failure.hpp"
#include "platform/sha256.hpp"

namespace kestrix {

namespace {

constexpr uint32_t kNone = UINT32_MAX;

// One entry of a package as a game reads it: its name and unpacked bytes.
struct EntryDigest {
  std::string name;
  uint64_t size = 0;
  Sha256Digest digest{};
};

// Every entry of package `index`, unpacked (its size and CRC checked) and
// digested as it streams by, sorted by name. Throws Failure with the
// record's label at the first fault.
std::vector<EntryDigest> DigestPackage(const ContainerReader& reader, size_t index) {
  const std::string label = reader.name() + ": " + reader.RecordLabel(index) + ": ";
  const PackageStream stream = reader.OpenPackage(index);
  const std::unique_ptr<ZipPackage> package = OpenPackageArchive(reader, index, stream);
  if (const std::string problem = DeclaredSizeProblem(package->entries(), stream.Size()); !problem.empty()) {
    throw Failure(label + problem);
  }
  std::vector<EntryDigest> digests;
  for (size_t entry = 0; entry < package->entries().size(); ++entry) {
    EntryDigest digest{package->entries()[entry].name};
    Sha256 hash;
    try {
      package->ReadEntry(entry, [&](const char* data, size_t size) {
        hash.Update(data, size);
        digest.size += size;
      });
    } catch (const Failure& failure) {
      throw Failure(label + "entry '" + PrintableText(digest.name) + "': " + failure.what());
    }
    digest.digest = hash.Finish();
    digests.push_back(std::move(digest));
  }
  std::sort(digests.begin(), digests.end(),
            [](const EntryDigest& a, const EntryDigest& b) { return a.name < b.name; });
  return digests;
}

// How two packages of the media file `media_path` differ: "content" when its
// own entry does, "companions" when others do, "content and companions", or
// "" when they hold the same entries with the same bytes. A package's
// entries have distinct names (ZipPackage refuses others).
std::string PackageDifference(std::string_view media_path, const std::vector<EntryDigest>& old_entries,
                              const std::vector<EntryDigest>& new_entries) {
  const std::string_view media_name = media_path.substr(media_path.rfind('/') + 1);
  bool content = false;
  bool companions = false;
  const auto differs = [&](const std::string& name) { (name == media_name ? content : companions) = true; };
  size_t i = 0;
  size_t j = 0;
  while (i < old_entries.size() || j < new_entries.size()) {
    if (j == new_entries.size() || (i < old_entries.size() && old_entries[i].name < new_entries[j].name)) {
      differs(old_entries[i++].name);
    } else if (i == old_entries.size() || new_entries[j].name < old_entries[i].name) {
      differs(new_entries[j++].name);
    } else {
      if (old_entries[i].size != new_entries[j].size || old_entries[i].digest != new_entries[j].digest) {
        differs(old_entries[i].name);
      }
      ++i;
      ++j;
    }
  }
  if (content && companions) return "content and companions";
  return content ? "content" : companions ? "companions" : "";
}

// The indexes of `records` sorted by path, records of one path in their order
// (4 bytes each: a manifest holds fewer than 2^31 / 16 records).
std::vector<uint32_t> ByPath(const ContainerRecords& records) {
  std::vector<uint32_t> order(records.size());
  std::iota(order.begin(), order.end(), uint32_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return records.RelativePath(a) < records.RelativePath(b); });
  return order;
}

}  // namespace

void CompareContainers(const ContainerReader& old_container, const ContainerReader& new_container,
                       const DifferenceSink& difference, const std::function<void(uint64_t)>& step) {
  const ContainerRecords& old_records = old_container.records();
  const ContainerRecords& new_records = new_container.records();
  // Each record's partner in the other container: the same path, the same
  // occurrence of it; 4 bytes a record.
  std::vector<uint32_t> old_partner(old_records.size(), kNone);
  std::vector<uint32_t> new_partner(new_records.size(), kNone);
  {
    const std::vector<uint32_t> old_order = ByPath(old_records);
    const std::vector<uint32_t> new_order = ByPath(new_records);
    for (size_t i = 0, j = 0; i < old_order.size() && j < new_order.size();) {
      const std::string_view old_path = old_records.RelativePath(old_order[i]);
      const std::string_view new_path = new_records.RelativePath(new_order[j]);
      if (old_path < new_path) {
        ++i;
      } else if (new_path < old_path) {
        ++j;
      } else {
        old_partner[old_order[i]] = new_order[j];
        new_partner[new_order[j]] = old_order[i];
        ++i;
        ++j;
      }
    }
  }
  // Records that came go before the first record that the new container puts
  // after them: (the old record's index, or the old count for the end; the
  // new record's index).
  std::vector<std::pair<uint32_t, uint32_t>> added;
  {
    size_t waiting_from = 0;
    for (size_t j = 0; j < new_records.size(); ++j) {
      if (new_partner[j] == kNone) continue;
      for (size_t k = waiting_from; k < j; ++k) added.emplace_back(new_partner[j], static_cast<uint32_t>(k));
      waiting_from = j + 1;
    }
    for (size_t k = waiting_from; k < new_records.size(); ++k) {
      added.emplace_back(static_cast<uint32_t>(old_records.size()), static_cast<uint32_t>(k));
    }
    std::stable_sort(added.begin(), added.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }

  const auto checked = [&](const ContainerReader& reader, size_t index) {
    std::vector<EntryDigest> entries = DigestPackage(reader, index);
    if (step) step(static_cast<uint64_t>(reader.records().Size(index)));
    return entries;
  };
  size_t next_added = 0;
  for (size_t i = 0; i <= old_records.size(); ++i) {
    for (; next_added < added.size() && added[next_added].first == i; ++next_added) {
      const size_t j = added[next_added].second;
      checked(new_container, j);
      difference({std::string(new_records.RelativePath(j)), MediaChange::kAdded, ""});
    }
    if (i == old_records.size()) break;
    const std::vector<EntryDigest> old_entries = checked(old_container, i);
    if (old_partner[i] == kNone) {
      difference({std::string(old_records.RelativePath(i)), MediaChange::kRemoved, ""});
      continue;
    }
    const std::vector<EntryDigest> new_entries = checked(new_container, old_partner[i]);
    std::string detail = PackageDifference(old_records.RelativePath(i), old_entries, new_entries);
    if (!detail.empty()) {
      difference({std::string(old_records.RelativePath(i)), MediaChange::kChanged, std::move(detail)});
    }
  }
}

}  // namespace kestrix
