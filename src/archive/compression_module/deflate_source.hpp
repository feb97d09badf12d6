// SPDX-License-Identifier: MIT
#pragma once

// A libzip source that hands libzip an entry already deflated with libdeflate.
//
// libdeflate compresses whole buffers only, so the source reads the file into
// memory, deflates it at the requested level and declares the result to libzip
// as deflated data of a known size, CRC-32 and date. libzip then writes those
// bytes as they are; the zip structure around them stays libzip's. Files too
// large to hold in memory are not for this source: they go through libzip's
// own streaming deflate.
//
// Memory: the buffers of a file (the whole file and its deflated form) are
// taken from a budget that every add in the process shares, and given back as
// soon as libzip has copied the entry. An add holds at most one such
// reservation at a time, so the adds of several workers never use more than
// the budget together and never wait on each other in a circle.

#include <libdeflate.h>
#include <zip.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>

// zlib's stream state (zlib.h), kept by the context.
struct z_stream_s;

namespace kestrix::stravo {

// The most that all whole-file buffers of the process take together. An add
// may ask for less, down to kSmallestWholeFileBudget.
inline constexpr uint64_t kWholeFileBudget = 40ull << 20;
inline constexpr uint64_t kSmallestWholeFileBudget = 8ull << 20;

// The libdeflate level that deflates an entry of `size` bytes at the add's
// `level` (0 to 9). Level 9, the strongest of the archive component, is
// libdeflate's level 7, and its level 9 for entries of up to kSmallEntry
// bytes. Measured on the game media of `make bench`, tree by tree, level 6
// left one tree 0.02 % above zlib at level 9 (its level files of 40 to
// 110 KB some 9 % above), where level 7 keeps every tree below it for 1 %
// more time. On small entries level 7 is still now and then a few bytes
// above zlib 9 (tiles of a few KiB: up to 5 bytes each), level 9 is not, and
// there it costs next to nothing (see bench/deflate_levels.py). Lower levels
// are capped at the same levels.
int LibdeflateLevel(int level, uint64_t size);
inline constexpr uint64_t kSmallEntry = 16 << 10;

// Entries that zlib at the add's level may deflate shorter than libdeflate
// are deflated by it as well, and the shorter deflate stream is kept
// (libdeflate's on a tie): those of at most kTwiceDeflated bytes, and those
// that libdeflate deflates to less than 1/kRepetitiveShare of their size.
//
// libdeflate puts inputs of up to 31 bytes into a stored block, which is
// longer than the input, where zlib writes a few bits per byte, and on small
// inputs it now and then comes out a few bytes longer than zlib. On highly
// repetitive data (level files, tile maps: deflated to 3 % and less) zlib's
// long hash chains find longer matches than any of libdeflate's levels up
// to 9 looks for, and its stream is some 5 % shorter. Other entries are
// libdeflate's alone: zlib at level 9 takes three to four times libdeflate's
// time, and on them libdeflate's total is the shorter one.
//
// The choice rests on the two lengths alone, and both compressors give the
// same bytes on every machine, so the package does not depend on the memory
// budget or the number of workers.
inline constexpr size_t kTwiceDeflated = 256;
inline constexpr size_t kRepetitiveShare = 32;

// The largest file that may be deflated in memory: its bytes and the worst
// case of its deflated form must fit in the budget together.
inline constexpr uint64_t kLargestWholeFile = 16ull << 20;

// `budget` brought within kSmallestWholeFileBudget and kWholeFileBudget; 0
// stands for kWholeFileBudget.
uint64_t WholeFileBudget(uint64_t budget);

// What one add shares between its entries: the compressors, each taken on
// first use and given back with the object, the budget its buffers draw on, and the
// entry that holds the add's reservation. Used by one thread only.
//
// Compressors outlive the add: making one (some hundred kilobytes of tables)
// costs more than deflating a small file, so the module keeps those given
// back, a few per level, for the next adds of any thread, and frees them when
// it is unloaded. A compressor keeps nothing of one input for the next, so the
// bytes do not depend on which add used it before.
class DeflateContext {
 public:
  DeflateContext(int level, uint64_t budget) : level_(level), budget_(WholeFileBudget(budget)) {}
  ~DeflateContext();
  DeflateContext(const DeflateContext&) = delete;
  DeflateContext& operator=(const DeflateContext&) = delete;

  // The compressor for an entry of `size` bytes at the add's level
  // (LibdeflateLevel); nullptr when it cannot be made.
  libdeflate_compressor* Compressor(uint64_t size);

  // Deflates `size` bytes with zlib at the add's level (a raw deflate
  // stream) into `output`; returns its length, or 0 when the stream does not
  // fit in `capacity` bytes. Throws std::bad_alloc when zlib cannot be set up.
  size_t ZlibDeflate(const uint8_t* input, size_t size, uint8_t* output, size_t capacity);

 private:
  friend class WholeFileSource;
  int level_;
  uint64_t budget_;
  // The compressors taken so far, by libdeflate level.
  std::array<libdeflate_compressor*, 10> compressors_{};
  ::z_stream_s* zlib_ = nullptr;
  class WholeFileSource* holder_ = nullptr;
};

// The facts of the file to be added, taken when the add opened it.
struct WholeFile {
  int descriptor = -1;  // open for reading while the source lives; not closed by it
  uint64_t size = 0;
  time_t mtime = 0;  // as the entry stores it (see entry_metadata.hpp)
  uint32_t mode = 0;  // st_mode
};

// Makes a source for libzip that reads `file` (size at most
// kLargestWholeFile), deflates it with `context`'s compressor when libzip first
// asks for its size, and serves the deflated bytes. The caller keeps the file's
// descriptor open until libzip has freed the source. Returns nullptr, with
// `error` set, when libzip cannot make the source.
zip_source_t* MakeWholeFileSource(DeflateContext& context, const WholeFile& file,
                                  zip_error_t* error);

}  // namespace kestrix::stravo
