// SPDX-License-Identifier: MIT
#pragma once

// Checks of a container beyond its structure: that every package is a sound
// zip archive, and that the container holds what packing a media folder
// would give. The structure itself is checked by ContainerReader.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/zip_package.hpp"
#include "packing/container_reader.hpp"

namespace kestrix {

// Where a reader hands each problem it finds, as it finds it: one whole text
// ("<container>: record <i> (<path>): <reason>", ...), so that a container of
// millions of faulty records costs no memory for its problems.
using ProblemSink = std::function<void(const std::string&)>;

// The most that the entries of one container may unpack to, all together,
// unless the user allows more: a container holds at most 2 GiB of packages,
// and media files are mostly compressed already.
inline constexpr uint64_t kDefaultMaxUnpackedSize = uint64_t{8} << 30;

// Deflate gives at most 1032 bytes for one compressed byte (a match of 258
// bytes in 2 bits).
inline constexpr uint64_t kLargestDeflateRatio = 1032;

// What is wrong with the sizes that the entries of a package of
// `package_size` bytes declare, found without unpacking anything, or "": a
// stored entry whose size is not its compressed size, a deflated entry that
// declares more than 1032 times its compressed size, and entries whose
// compressed sizes add up to more than the package (entries that overlap).
std::string DeclaredSizeProblem(const std::vector<ZipEntry>& entries, uint64_t package_size);

// The declared sizes of every entry of every package, added up; a package
// that is not a zip archive counts 0 (CheckPackage reports it). When the sum
// passes `max_size`, the problem "<container>: its packages unpack to more
// than <max_size> bytes, the limit (--max-size raises it)"; otherwise none.
// Reads the zip directories only.
std::optional<std::string> UnpackedSizeProblem(const ContainerReader& reader, uint64_t max_size);

// The problem UnpackedSizeProblem tells when the entries declare more than
// `max_size` bytes.
std::string TooLargeProblem(const ContainerReader& reader, uint64_t max_size);

// Packages of at most this many bytes are read into memory whole before
// libzip opens them, or before their entries are unpacked.
inline constexpr uint64_t kHeldPackageBytes = uint64_t{4} << 20;

// The bytes of package `index` of `reader`: read into memory at once when
// the package takes at most `limit` bytes (libzip reads a package in many
// small pieces, a syscall each), else the stream over the container.
class PackageBytes {
 public:
  PackageBytes(const ContainerReader& reader, size_t index, uint64_t limit = kHeldPackageBytes);
  PackageBytes(const PackageBytes&) = delete;
  PackageBytes& operator=(const PackageBytes&) = delete;

  const ByteSource& source() const { return memory_ ? static_cast<const ByteSource&>(*memory_) : stream_; }
  // The bytes in memory, or nullptr when the package is left in the container
  // (it is larger than the limit, or could not be read at once: then the
  // stream's reads say what is wrong).
  const uint8_t* data() const { return memory_ ? bytes_.get() : nullptr; }
  size_t size() const { return size_; }

 private:
  PackageStream stream_;
  std::unique_ptr<uint8_t[]> bytes_;
  size_t size_ = 0;
  std::optional<MemoryByteSource> memory_;
};

// Opens the zip archive in `stream`, package `index` of `reader` (or its
// bytes read into memory); the stream must outlive the result. Throws Failure
// ("<container>: record <i> (<path>): <reason>") when it is not a sound one.
std::unique_ptr<ZipPackage> OpenPackageArchive(const ContainerReader& reader, size_t index,
                                               const ByteSource& stream);
// The same for `record`, as ContainerReader::ForEachRecord hands it out.
std::unique_ptr<ZipPackage> OpenPackageArchive(const ContainerReader& reader, const RecordView& record,
                                               const ByteSource& stream);

// Opens package `index` as a zip archive, checks the sizes its entries
// declare (DeclaredSizeProblem) and unpacks every entry, checking its size
// and CRC; an entry that gives more bytes than it declares is stopped there. Returns the entries. Throws Failure
// ("<container>: record <i> (<path>): <reason>") at the first fault.
std::vector<ZipEntry> CheckPackage(const ContainerReader& reader, size_t index);

// How a file differs between a container and what packing a media folder
// would give now.
enum class MediaChange {
  kChanged,  // in both, with other bytes, another modification time or other attributes
  kAdded,    // packing would put it in, the container does not hold it
  kRemoved,  // the container holds it, packing would not
  kMoved,    // in both, the same, but packing would put it elsewhere in the order
};

// "changed", "added", "removed", "moved".
std::string MediaChangeName(MediaChange change);

struct MediaDifference {
  std::string path;    // below the media folder: a media file, or a companion beside it
  MediaChange change = MediaChange::kChanged;
  std::string detail;  // for a file changed only so: "modification time" or "attributes"; else ""
};

// Compares the container with what packing `media_folder` would give now, file
// by file: the records in the manifest's order, each media file followed by
// its companions, and the media files that came where packing would put them
// (with their companions). A package holds the media file and its companions
// that exist, under their bare names, byte for byte, with the time and
// attributes packing stores. The container file itself is passed over when it
// lies in the media folder, as packing does. Hands each difference to
// `difference` as it is found, in that order; none when there is none. Throws
// Failure("<media_folder>: not a folder") when the folder cannot be listed,
// and the package faults of CheckPackage.
using DifferenceSink = std::function<void(const MediaDifference&)>;
void CompareWithMedia(const ContainerReader& reader, const std::string& media_folder,
                      const DifferenceSink& difference);

}  // namespace kestrix
