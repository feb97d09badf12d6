// SPDX-License-Identifier: MIT
#pragma once

// Reading a container back: the header, the manifest and every package's
// place are checked when the container is opened, so that whatever the
// reader hands out afterwards is known to lie inside the file. The format is
// described in container_format.hpp.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packing/text_escape.hpp"
#include "platform/byte_source.hpp"

namespace kestrix {

// One package as the manifest lists it.
struct ContainerRecord {
  std::string relative_path;  // "/"-separated, as the manifest holds it
  std::string package_name;   // "package.<i>"
  int32_t size = 0;
  int32_t offset = 0;     // from the start of the data area
  uint64_t position = 0;  // from the start of the file: 12 + M + offset
  bool operator==(const ContainerRecord&) const = default;
};

// The records of a container, held compactly so that a manifest of a
// million records costs little more than its own bytes: every relative path
// back to back in one block, and 12 bytes per record. A record is handed out
// as a plain value built on each access. Read by any number of threads.
class ContainerRecords {
 public:
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  ContainerRecord operator[](size_t index) const;
  std::string_view RelativePath(size_t index) const;
  // The bytes of every relative path together.
  size_t PathBytes() const { return paths_.size(); }
  int32_t Size(size_t index) const { return entries_[index].size; }
  int32_t Offset(size_t index) const { return entries_[index].offset; }
  // From the start of the file: 12 + M + offset.
  uint64_t Position(size_t index) const { return data_start_ + static_cast<uint64_t>(entries_[index].offset); }

  class const_iterator {
   public:
    const_iterator(const ContainerRecords* records, size_t index) : records_(records), index_(index) {}
    ContainerRecord operator*() const { return (*records_)[index_]; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    bool operator==(const const_iterator& other) const { return index_ == other.index_; }

   private:
    const ContainerRecords* records_;
    size_t index_;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, entries_.size()}; }

  bool operator==(const std::vector<ContainerRecord>& other) const;

 private:
  friend class ContainerReader;
  struct Entry {
    uint32_t path_end = 0;  // in paths_; the path begins where the previous one ends
    int32_t size = 0;
    int32_t offset = 0;
  };
  std::string paths_;
  std::vector<Entry> entries_;
  uint64_t data_start_ = 0;
};

// One record as the manifest states it, while a reader streams the manifest
// (ContainerReader::ForEachRecord); the path is valid until the next record.
struct RecordView {
  size_t index = 0;
  std::string_view relative_path;
  int32_t size = 0;
  int32_t offset = 0;     // from the start of the data area
  uint64_t position = 0;  // from the start of the file: 12 + M + offset
};

// A read-only window on one package's bytes. Reads never leave the window.
// It borrows the container's bytes: the reader that made it must outlive it.
// Not shared between threads.
class PackageStream : public ByteSource {
 public:
  PackageStream(const ByteSource& container, uint64_t position, uint64_t size)
      : container_(&container), start_(position), size_(size) {}

  uint64_t Size() const override { return size_; }
  void ReadAt(uint64_t position, void* buffer, size_t size) const override;

  // Reads up to `size` bytes from the current position and moves past them;
  // returns how many were read, 0 at the end. Throws Failure("Stream read
  // error") when the container cannot be read.
  size_t Read(void* buffer, size_t size);
  // Moves the current position; positions past the end read as the end.
  void Seek(uint64_t position) { position_ = position; }
  uint64_t Tell() const { return position_; }

 private:
  const ByteSource* container_;
  uint64_t start_;
  uint64_t size_;
  uint64_t position_ = 0;
};

// An open container. Its const methods may be called from several threads
// at once; each PackageStream belongs to one thread.
class ContainerReader {
 public:
  // Reads and checks the header, the manifest, the file length and every pad
  // byte of the container in `bytes`. `name` stands for the container in
  // error texts (its path as the user gave it). Throws Failure with a text
  // that begins "<name>: " and says what is wrong, naming the record where
  // one is at fault, for example
  //   "out.wad: record 1 (sfx/boom.wav): the size '08' has a leading zero".
  //
  // The manifest is read a block at a time, as are the pad bytes of small
  // packages. With Hold::kRecords the reader keeps the records (records());
  // with Hold::kNothing it keeps none, and ForEachRecord reads them again
  // from the manifest when they are needed, so that a reader that goes
  // through them once (kvq list) holds no more for a manifest of millions.
  enum class Hold { kRecords, kNothing };
  ContainerReader(std::unique_ptr<ByteSource> bytes, std::string name, Hold hold = Hold::kRecords);

  // Opens the file at `path` without blocking. Throws
  // Failure("Cannot open file <path>: <reason>") when it cannot be opened or
  // is not a regular file (a FIFO, a device, a folder), or as above.
  static ContainerReader OpenFile(const std::string& path, Hold hold = Hold::kRecords);

  const std::string& name() const { return name_; }
  uint64_t file_size() const { return bytes_->Size(); }
  int32_t manifest_length() const { return manifest_length_; }
  // The records, held with Hold::kRecords (empty with Hold::kNothing).
  const ContainerRecords& records() const { return records_; }
  size_t record_count() const { return record_count_; }

  // Calls `visit` with every record in order, reading the manifest again a
  // block at a time, until it returns false. Holds one record at a time.
  void ForEachRecord(const std::function<bool(const RecordView&)>& visit) const;

  // The container's bytes.
  const ByteSource& bytes() const { return *bytes_; }

  // The bytes of package `index` (below records().size()).
  PackageStream OpenPackage(size_t index) const;
  // The bytes of the package of `record` (from ForEachRecord).
  PackageStream OpenPackage(const RecordView& record) const;

  // "record <index> (<relative path>)", for texts about one record.
  std::string RecordLabel(size_t index) const;
  static std::string RecordLabel(size_t index, std::string_view relative_path);

 private:
  void ReadHeader();
  void ReadManifest();
  void CheckFileLength(uint64_t data_area_size, const std::optional<std::string>& past_end) const;
  [[noreturn]] void Fail(const std::string& problem) const;

  std::unique_ptr<ByteSource> bytes_;
  std::string name_;
  Hold hold_ = Hold::kRecords;
  int32_t manifest_length_ = 0;
  uint64_t manifest_body_length_ = 0;  // without the pad spaces
  uint64_t data_start_ = 0;
  uint64_t data_area_size_ = 0;
  size_t record_count_ = 0;
  ContainerRecords records_;
};

}  // namespace kestrix
