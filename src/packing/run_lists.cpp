// SPDX-License-Identifier: MIT
// The run's lists: scan and package records kept compactly in a byte arena, the packages held
// in memory (or in one spill file) until the container stage, and those from the old container.
#include "packing/run_lists.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "platform/failure.hpp"

namespace kestrix {

namespace {

std::string NameOfPackage(size_t index) { return "package." + std::to_string(index); }

// Guards the narrowing to the 16-bit name_length of a Record and to the two-byte companion length;
// without the throw, a name of 65,536 bytes would be cast to length 0.
uint16_t NameLength(std::string_view name) {
  if (name.size() > std::numeric_limits<uint16_t>::max()) {
    throw std::length_error("a file name of " + std::to_string(name.size()) + " bytes is too long to hold");
  }
  return static_cast<uint16_t>(name.size());
}

uint32_t PathLength(std::string_view path) {
  if (path.size() > std::numeric_limits<uint32_t>::max()) throw std::length_error("a path is too long to hold");
  return static_cast<uint32_t>(path.size());
}

}  // namespace

// Copies the bytes without a terminating zero, so the caller has to keep the length beside the
// pointer. Short strings fill the last block; a string above a quarter block (16,384 bytes) goes
// to large_blocks_. An empty string takes no space and gets a static "".
const char* ByteArena::Store(std::string_view bytes) {
  if (bytes.empty()) return "";
  if (bytes.size() > kBlockSize / 4) {
    // A long string gets a block of its own, and the current block stays
    // the one that the next short strings fill.
    large_blocks_.push_back(std::make_unique<char[]>(bytes.size()));
    capacity_ += bytes.size();
    std::memcpy(large_blocks_.back().get(), bytes.data(), bytes.size());
    return large_blocks_.back().get();
  }
  // used_ starts out equal to kBlockSize, so the first short string also lands here and allocates
  // the first block. The tail of a full block is given up: with used_ at 65,530, a string of 10
  // bytes finds 6 free and opens a new block.
  if (bytes.size() > kBlockSize - used_) {
    blocks_.push_back(std::make_unique<char[]>(kBlockSize));
    capacity_ += kBlockSize;
    used_ = 0;
  }
  char* place = blocks_.back().get() + used_;
  std::memcpy(place, bytes.data(), bytes.size());
  used_ += bytes.size();
  return place;
}

void ByteArena::Clear() {
  blocks_.clear();
  large_blocks_.clear();
  // Marks the absent last block as full, so that the next short Store allocates before it touches
  // blocks_.back().
  used_ = kBlockSize;
  capacity_ = 0;
}

ScanRecords::ScanRecords(std::initializer_list<ScanRecord> records) {
  for (const ScanRecord& record : records) push_back(record);
}

// Appends record by record, because the pointers in other's records and folders lead into other's
// arena and would dangle once that is gone.
ScanRecords::ScanRecords(const ScanRecords& other) {
  for (size_t i = 0; i < other.size(); ++i) push_back(other[i]);
}

ScanRecords& ScanRecords::operator=(const ScanRecords& other) {
  if (this != &other) {
    // The copy is finished before this list changes, so an exception while copying leaves the old
    // contents whole. The move then hands over the arena's blocks without relocating them, which
    // keeps the stored pointers valid.
    ScanRecords copy(other);
    *this = std::move(copy);
  }
  return *this;
}

const char* ScanRecords::FolderName(std::string_view name) {
  const auto found = folder_names_.find(name);
  if (found != folder_names_.end()) return found->second;
  const char* stored = arena_.Store(name);
  // The key must view the arena's bytes, not the caller's `name`, which may end with the call
  // while the map entry stays.
  folder_names_.emplace(std::string_view(stored, name.size()), stored);
  return stored;
}

// Returns the index in folders_ of the node for `relative_folder`, which is "" or ends in "/".
// After "a/b/", chain_ holds the root, a and b, with chain_ends_ 0, 2, 4. For "a/c/" the first 2
// bytes agree, so the root and a stay and one node for c is added. Only the last chain is
// remembered: a folder asked for again after a different one may get a second node, though its
// name's bytes are shared.
uint32_t ScanRecords::FolderOf(std::string_view root, std::string_view relative_folder) {
  // The scan appends a folder's files one after the other, so the last
  // folder is nearly always the one asked for, and the next one shares the
  // folders above it with the last.
  if (!chain_.empty() && last_root_ == root && last_relative_ == relative_folder) return chain_.back();
  // A new root starts a new chain. Its path is looked up in roots_ first and reused if present,
  // while the root node in folders_ is added anew.
  if (chain_.empty() || last_root_ != root) {
    uint32_t root_index = 0;
    while (root_index < roots_.size() && roots_[root_index] != root) ++root_index;
    if (root_index == roots_.size()) roots_.emplace_back(root);
    // The index shares its 32 bits with the kRoot flag, so it has to stay below the top bit.
    if (root_index >= kRoot) throw std::length_error("too many media folders to hold");
    folders_.push_back({"", 0, kRoot | root_index});
    chain_.assign(1, static_cast<uint32_t>(folders_.size() - 1));
    chain_ends_.assign(1, 0);
    last_root_ = root;
    last_relative_.clear();
  }
  // The folders whose whole path, up to its "/", is the same stay.
  const size_t same = static_cast<size_t>(
      std::mismatch(last_relative_.begin(), last_relative_.end(), relative_folder.begin(), relative_folder.end())
          .first -
      last_relative_.begin());
  // Counting starts at 1 because the root stays in any case. An end beyond `same` means the folder
  // differs, even if its name begins alike: from "a/" to "ab/" one byte agrees, but a's end is 2,
  // so a is dropped.
  size_t kept = 1;
  while (kept < chain_.size() && chain_ends_[kept] <= same) ++kept;
  chain_.resize(kept);
  chain_ends_.resize(kept);
  size_t start = chain_ends_.back();
  while (start < relative_folder.size()) {
    size_t end = relative_folder.find('/', start);
    if (end == std::string_view::npos) end = relative_folder.size();
    const std::string_view name = relative_folder.substr(start, end - start);
    // A node's index becomes the `parent` of its subfolders, where the top bit would mark it as a
    // root.
    if (folders_.size() >= kRoot) throw std::length_error("too many folders to hold");
    folders_.push_back({FolderName(name), PathLength(name), chain_.back()});
    chain_.push_back(static_cast<uint32_t>(folders_.size() - 1));
    start = end + 1;
    // The end counts the "/", so that it is also where the next folder's name starts.
    chain_ends_.push_back(start);
  }
  last_relative_ = relative_folder;
  return chain_.back();
}

// Appends to what `path` already holds, by walking the parents twice: once to sum the lengths,
// once to write. With "/m/" in `path` and folders a and b, length is 4 and the path grows to 7;
// "b/" is written at 5, then "a/" at 3, giving "/m/a/b/".
void ScanRecords::AppendRelative(uint32_t index, std::string& path) const {
  // The names are found from the folder up, so they are written from the end.
  size_t length = 0;
  for (uint32_t i = index; (folders_[i].parent & kRoot) == 0; i = folders_[i].parent) {
    length += folders_[i].name_length + 1;
  }
  size_t end = path.size() + length;
  path.resize(end);
  for (uint32_t i = index; (folders_[i].parent & kRoot) == 0; i = folders_[i].parent) {
    path[--end] = '/';
    end -= folders_[i].name_length;
    std::memcpy(path.data() + end, folders_[i].name, folders_[i].name_length);
  }
}

const std::string& ScanRecords::RootOf(uint32_t index) const {
  while ((folders_[index].parent & kRoot) == 0) index = folders_[index].parent;
  // Clearing the flag bit leaves the index into roots_.
  return roots_[folders_[index].parent & ~kRoot];
}

// Splits the paths into root, folder and name: "/m/a/b/x.png" with "a/b/x.png" gives the root
// "/m/", the folder "a/b/" and the name "x.png". The name and companion checks come before
// FolderOf and Store, so a record they refuse leaves the list as it was.
void ScanRecords::push_back(const ScanRecord& record) {
  const std::string_view full = record.full_path;
  const std::string_view relative = record.relative_path;
  if (!full.ends_with(relative)) {
    throw std::invalid_argument("the relative path " + record.relative_path + " does not end the full path " +
                                record.full_path);
  }
  const size_t slash = relative.rfind('/');
  const size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  const std::string_view name = relative.substr(name_start);
  if (record.companions.size() > std::numeric_limits<uint8_t>::max()) {
    throw std::length_error("too many companions to hold");
  }
  // The name and the companions are stored as one string of the arena.
  std::string bytes(name);
  // Called for its check alone; the cast of name.size() below relies on it.
  NameLength(name);
  for (const std::string& companion : record.companions) {
    const uint16_t length = NameLength(companion);
    // Low byte first, as operator[] reads it back: a length of 300 is stored as 0x2C, 0x01.
    bytes.push_back(static_cast<char>(length & 0xFF));
    bytes.push_back(static_cast<char>(length >> 8));
    bytes += companion;
  }
  const uint32_t folder =
      FolderOf(full.substr(0, full.size() - relative.size()), relative.substr(0, name_start));
  records_.push_back({arena_.Store(bytes), folder, static_cast<uint16_t>(name.size()),
                      static_cast<uint8_t>(record.companions.size())});
  path_bytes_ += full.size() + 2 * relative.size();
}

ScanRecord ScanRecords::operator[](size_t index) const {
  const Record& record = records_[index];
  ScanRecord result{FullPath(index), RelativePath(index), {}};
  const char* next = record.bytes + record.name_length;
  for (uint8_t i = 0; i < record.companion_count; ++i) {
    // The casts to uint8_t keep a byte of 0x80 or more from being sign-extended where char is
    // signed. 0x2C and 0x01 give 44 + 256 = 300.
    const size_t length = static_cast<uint8_t>(next[0]) | static_cast<size_t>(static_cast<uint8_t>(next[1])) << 8;
    result.companions.emplace_back(next + 2, length);
    next += 2 + length;
  }
  return result;
}

std::string ScanRecords::RelativePath(size_t index) const {
  const Record& record = records_[index];
  std::string path;
  AppendRelative(record.folder, path);
  path.append(record.bytes, record.name_length);
  return path;
}

std::string ScanRecords::FullPath(size_t index) const {
  const Record& record = records_[index];
  std::string path = RootOf(record.folder);
  AppendRelative(record.folder, path);
  path.append(record.bytes, record.name_length);
  return path;
}

// Everything that points into the arena or indexes folders_ has to go along with them. An empty
// chain_ makes the next FolderOf start from a root again.
void ScanRecords::clear() {
  records_.clear();
  folders_.clear();
  roots_.clear();
  folder_names_.clear();
  chain_.clear();
  chain_ends_.clear();
  last_root_.clear();
  last_relative_.clear();
  arena_.Clear();
  path_bytes_ = 0;
}

void ScanRecords::shrink_to_fit() {
  records_.shrink_to_fit();
  folders_.shrink_to_fit();
}

PackageRecords::PackageRecords(std::initializer_list<PackageRecord> records) {
  for (const PackageRecord& record : records) push_back(record);
}

// Stores the paths again in this list's own arena, as the records of `other` point into its arena.
PackageRecords::PackageRecords(const PackageRecords& other) {
  for (size_t i = 0; i < other.size(); ++i) push_back(other[i]);
}

PackageRecords& PackageRecords::operator=(const PackageRecords& other) {
  if (this != &other) {
    PackageRecords copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void PackageRecords::push_back(const PackageRecord& record) {
  // The name is checked here and then dropped, since operator[] rebuilds it from the index; a
  // different name would be lost unnoticed.
  if (record.package_name != NameOfPackage(records_.size())) {
    throw std::invalid_argument("package " + std::to_string(records_.size()) + " cannot be named " +
                                record.package_name);
  }
  records_.push_back({arena_.Store(record.relative_path), PathLength(record.relative_path), record.package_size});
}

PackageRecord PackageRecords::operator[](size_t index) const {
  return {std::string(RelativePath(index)), NameOfPackage(index), records_[index].package_size};
}

// The view leads into the arena, so it ends with clear() or with the list.
std::string_view PackageRecords::RelativePath(size_t index) const {
  return {records_[index].relative, records_[index].relative_length};
}

void PackageRecords::clear() {
  records_.clear();
  arena_.Clear();
}

// Package names need no comparison, as they follow from the index on both sides.
bool PackageRecords::operator==(const PackageRecords& other) const {
  if (size() != other.size()) return false;
  for (size_t i = 0; i < size(); ++i) {
    if (RelativePath(i) != other.RelativePath(i) || PackageSize(i) != other.PackageSize(i)) return false;
  }
  return true;
}

// Compares whole records, because a plain vector may carry any package name.
bool PackageRecords::operator==(const std::vector<PackageRecord>& other) const {
  if (size() != other.size()) return false;
  for (size_t i = 0; i < size(); ++i) {
    if ((*this)[i] != other[i]) return false;
  }
  return true;
}

HeldPackages::~HeldPackages() { clear(); }

// Lets go of this object's own packages and file first. The source's descriptor becomes -1, so
// that its destructor does not close the file that now belongs here.
HeldPackages& HeldPackages::operator=(HeldPackages&& other) noexcept {
  if (this != &other) {
    clear();
    held_ = std::move(other.held_);
    batch_ = std::move(other.batch_);
    spilled_ = std::exchange(other.spilled_, 0);
    path_ = std::move(other.path_);
    descriptor_ = std::exchange(other.descriptor_, -1);
    read_buffer_ = std::move(other.read_buffer_);
    read_start_ = std::exchange(other.read_start_, 0);
  }
  return *this;
}

// Bytes already held stay in batch_ and go out with the first batch that a later Hold fills.
void HeldPackages::SpillTo(std::string path) { path_ = std::move(path); }

// Appends to batch_ and writes it out whole once it reaches kBatchSize (1,048,576). Packages of
// 600,000 and 500,000 bytes begin at 0 and 600,000; the second brings the batch to 1,100,000,
// which is written and returned. A package is therefore entirely in the file or entirely in
// memory, which Read depends on.
uint64_t HeldPackages::Hold(size_t index, std::string_view bytes) {
  // Strictly rising indexes keep held_ sorted for the binary searches in Contains and Read, and
  // refuse a duplicate.
  if (!held_.empty() && held_.back().first >= index) {
    throw std::invalid_argument("package " + std::to_string(index) + " is held out of order");
  }
  held_.emplace_back(index, spilled_ + batch_.size());
  batch_.append(bytes);
  if (path_.empty() || batch_.size() < kBatchSize) return 0;
  const uint64_t written = batch_.size();
  WriteBatch();
  return written;
}

void HeldPackages::WriteBatch() {
  if (descriptor_ < 0) {
    descriptor_ = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (descriptor_ < 0) throw Failure("Cannot write " + path_ + ": " + SystemErrorText(errno));
    // Where the system allows, the file has no name from the start, so that
    // nothing of it outlives the run.
    unlink(path_.c_str());
  }
  const char* bytes = batch_.data();
  size_t size = batch_.size();
  while (size > 0) {
    // A write may take fewer bytes than asked, so the loop goes on from where it stopped; one call
    // asks for at most 1 GiB.
    const auto written = write(descriptor_, bytes, static_cast<unsigned>(std::min<size_t>(size, 1 << 30)));
    if (written < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno, so it is reported as a full disk instead of looping
    // forever.
    if (written <= 0) throw Failure("Cannot write " + path_ + ": " + SystemErrorText(written < 0 ? errno : ENOSPC));
    bytes += written;
    size -= static_cast<size_t>(written);
  }
  // Moves on by the batch's size, so that the offsets in held_, counted over all bytes held, stay
  // right while batch_ starts over.
  spilled_ += batch_.size();
  batch_.clear();
}

bool HeldPackages::Contains(size_t index) const {
  // The 0 is a filler for the offset; the comparison looks at the index alone.
  return std::binary_search(held_.begin(), held_.end(), std::pair<size_t, uint64_t>(index, 0),
                            [](const auto& a, const auto& b) { return a.first < b.first; });
}

// The pointer given to `consume` leads into batch_ or read_buffer_, so it should not be kept after
// the call: a later Hold or Read may overwrite or move those bytes.
void HeldPackages::Read(size_t index, size_t size,
                        const std::function<void(const char*, size_t)>& consume) const {
  const auto found = std::lower_bound(held_.begin(), held_.end(), index,
                                      [](const std::pair<size_t, uint64_t>& held, size_t wanted) {
                                        return held.first < wanted;
                                      });
  if (found == held_.end() || found->first != index) throw std::invalid_argument("package is not held");
  const uint64_t position = found->second;
  // Offsets from spilled_ on are still in batch_, whose first byte has the offset spilled_.
  if (position >= spilled_) {
    consume(batch_.data() + (position - spilled_), size);
    return;
  }
  // The file is read a batch at a time: the container stage asks for the
  // packages in order.
  if (position < read_start_ || position + size > read_start_ + read_buffer_.size()) {
    read_start_ = position;
    // Reads ahead a batch, or the whole package if that is larger, but not past the file's end.
    // With 1,100,000 bytes spilled, package 0 loads bytes 0 to 1,048,576; a package from 600,000
    // to 1,100,000 does not fit in that, so the buffer is filled again from 600,000 with 500,000
    // bytes.
    read_buffer_.resize(static_cast<size_t>(std::min<uint64_t>(std::max(size, kBatchSize), spilled_ - position)));
    for (size_t done = 0; done < read_buffer_.size();) {
      // pread takes its own offset and leaves the descriptor's position at the end of the file,
      // where the next WriteBatch appends.
      const ssize_t got = pread(descriptor_, read_buffer_.data() + done, read_buffer_.size() - done,
                                static_cast<off_t>(position + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) throw Failure("Stream read error");
      done += static_cast<size_t>(got);
    }
  }
  consume(read_buffer_.data() + (position - read_start_), size);
}

void HeldPackages::clear() {
  held_.clear();
  held_.shrink_to_fit();
  // Swapping with an empty string gives the memory back, whereas clear() on the string may keep
  // its capacity.
  std::string().swap(batch_);
  std::string().swap(read_buffer_);
  read_start_ = 0;
  spilled_ = 0;
  if (descriptor_ >= 0) {
    close(descriptor_);
    descriptor_ = -1;
    // Removes the name where the unlink right after opening did not succeed. path_ stays set, so
    // packages held later spill again.
    unlink(path_.c_str());
  }
}

void OldPackages::Add(size_t index, OldPackage package) {
  // Find searches by halves, so the indexes must rise strictly; a repeated index is refused too.
  if (!packages_.empty() && packages_.back().first >= index) {
    throw std::invalid_argument("package " + std::to_string(index) + " is noted out of order");
  }
  packages_.emplace_back(index, package);
}

// Returns null for a package that was not noted. The pointer leads into packages_, so a later Add
// or clear() may invalidate it.
const OldPackage* OldPackages::Find(size_t index) const {
  const auto found = std::lower_bound(packages_.begin(), packages_.end(), index,
                                      [](const std::pair<size_t, OldPackage>& noted, size_t wanted) {
                                        return noted.first < wanted;
                                      });
  return found != packages_.end() && found->first == index ? &found->second : nullptr;
}

void OldPackages::clear() {
  packages_.clear();
  packages_.shrink_to_fit();
}

}  // namespace kestrix
