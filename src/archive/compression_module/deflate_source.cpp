// SPDX-License-Identifier: MIT
// The libzip source of an entry deflated in memory: the file read whole, deflated by libdeflate
// (the smallest and the most repetitive entries by zlib too), its buffers drawn from the budget
// that all adds share.
#include "archive/compression_module/deflate_source.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "archive/compression_module/entry_metadata.hpp"
#include "platform/byte_budget.hpp"

#include <zlib.h>

namespace kestrix::stravo {

static_assert(kEntryHostSystem == ZIP_OPSYS_UNIX);

namespace {

// Bits 1 and 2 of a deflated entry's general-purpose flags tell how hard the
// compressor tried; 01 in them means "maximum compression".
constexpr zip_uint16_t kCompressionOptionMask = 0x0006;
constexpr zip_uint16_t kMaximumCompression = 0x0002;
constexpr zip_uint16_t kFastCompression = 0x0004;
// Deflate needs a reader of version 2.0.
constexpr zip_uint8_t kVersionNeededForDeflate = 20;

// Buffers from this size on are mapped and unmapped directly, so that their
// memory goes back to the system at once instead of staying in the
// allocator's free lists. They are backed by huge pages where the system
// allows it: a page fault costs as much as copying a few hundred kilobytes,
// and a buffer of small pages takes one fault per 4 KiB.
constexpr size_t kMappedBufferSize = size_t{512} << 10;
constexpr size_t kHugePageSize = size_t{2} << 20;

constexpr size_t RoundUp(size_t size, size_t unit) { return (size + unit - 1) / unit * unit; }

// The largest file and the worst case of its deflated form (libdeflate adds a
// few bytes per block of some thousands) fit in the budget together.
static_assert(kLargestWholeFile + RoundUp(kLargestWholeFile + kLargestWholeFile / 256, kHugePageSize) <=
              kWholeFileBudget);

// The memory that the whole-file buffers of all adds of the process hold.
// Each add waits until its reservation fits under its own budget. The module
// stays loaded while any add runs, so this lives as long as someone draws on
// it.
ByteBudget budget;

constexpr int kStrongestLibdeflateLevel = 9;

// The compressors that adds gave back, for the next adds: a few per level,
// each slot taken and filled by one atomic exchange, so that the workers
// never wait on each other for them. One more than the slots hold is freed.
class CompressorCache {
 public:
  CompressorCache() = default;
  ~CompressorCache() {
    for (auto& level : slots_) {
      for (auto& slot : level) {
        if (libdeflate_compressor* compressor = slot.exchange(nullptr)) libdeflate_free_compressor(compressor);
      }
    }
  }
  CompressorCache(const CompressorCache&) = delete;
  CompressorCache& operator=(const CompressorCache&) = delete;

  // A compressor of libdeflate level `level`; nullptr when none can be made.
  libdeflate_compressor* Take(int level) {
    for (auto& slot : slots_[level]) {
      if (libdeflate_compressor* compressor = slot.exchange(nullptr)) return compressor;
    }
    return libdeflate_alloc_compressor(level);
  }

  void Give(int level, libdeflate_compressor* compressor) {
    for (auto& slot : slots_[level]) {
      libdeflate_compressor* empty = nullptr;
      if (slot.compare_exchange_strong(empty, compressor)) return;
    }
    libdeflate_free_compressor(compressor);
  }

 private:
  static constexpr size_t kSlotsPerLevel = 8;
  std::array<std::array<std::atomic<libdeflate_compressor*>, kSlotsPerLevel>, kStrongestLibdeflateLevel + 1>
      slots_{};
};

CompressorCache compressors;

// zlib's deflate streams for the entries that are deflated twice (see
// kTwiceDeflated), kept like the compressors: one costs some hundred
// kilobytes to set up. Each is set up for raw deflate at its level with a
// 32 KiB window and memory level 8, the settings of `zip -9` and of Python's
// zipfile, and reset before every entry, so that it keeps nothing of one
// entry for the next.
class ZlibStreamCache {
 public:
  ZlibStreamCache() = default;
  ~ZlibStreamCache() {
    for (auto& level : slots_) {
      for (auto& slot : level) {
        if (z_stream* stream = slot.exchange(nullptr)) Free(stream);
      }
    }
  }
  ZlibStreamCache(const ZlibStreamCache&) = delete;
  ZlibStreamCache& operator=(const ZlibStreamCache&) = delete;

  // A stream of zlib level `level` (0 to 9); nullptr when none can be made.
  z_stream* Take(int level) {
    for (auto& slot : slots_[level]) {
      if (z_stream* stream = slot.exchange(nullptr)) return stream;
    }
    auto* stream = new (std::nothrow) z_stream{};
    if (stream == nullptr) return nullptr;
    if (deflateInit2(stream, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      delete stream;
      return nullptr;
    }
    return stream;
  }

  void Give(int level, z_stream* stream) {
    for (auto& slot : slots_[level]) {
      z_stream* empty = nullptr;
      if (slot.compare_exchange_strong(empty, stream)) return;
    }
    Free(stream);
  }

 private:
  static void Free(z_stream* stream) {
    deflateEnd(stream);
    delete stream;
  }
  static constexpr size_t kSlotsPerLevel = 8;
  std::array<std::array<std::atomic<z_stream*>, kSlotsPerLevel>, 10> slots_{};
};

ZlibStreamCache zlib_streams;

// zlib's level for an add's `level`: the same, within zlib's 0 to 9.
int ZlibLevel(int level) { return std::clamp(level, 0, 9); }

// A byte buffer of fixed size: small ones from the heap, large ones mapped.
class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(size_t size) : size_(size) {
    if (size_ == 0) return;
    if (size_ < kMappedBufferSize) {
      data_ = static_cast<uint8_t*>(std::malloc(size_));
      if (data_ == nullptr) throw std::bad_alloc();
      return;
    }
    // One huge page more than needed, so that the buffer can start on a
    // huge-page boundary; the part before it is never touched.
    mapped_size_ = RoundUp(size_, kHugePageSize) + kHugePageSize;
    void* mapped = mmap(nullptr, mapped_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    mapped_ = mapped;
    const auto start = RoundUp(reinterpret_cast<uintptr_t>(mapped), kHugePageSize);
    data_ = reinterpret_cast<uint8_t*>(start);
    madvise(data_, RoundUp(size_, kHugePageSize), MADV_HUGEPAGE);
  }
  ~Buffer() { Free(); }
  Buffer(Buffer&& other) noexcept { Take(other); }
  Buffer& operator=(Buffer&& other) noexcept {
    if (this != &other) {
      Free();
      Take(other);
    }
    return *this;
  }
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

  // The memory a buffer of `size` bytes occupies at most once written.
  static uint64_t Footprint(size_t size) {
    return size < kMappedBufferSize ? size : RoundUp(size, kHugePageSize);
  }

 private:
  void Take(Buffer& other) {
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, nullptr);
    mapped_size_ = std::exchange(other.mapped_size_, 0);
  }
  void Free() {
    if (mapped_ != nullptr) {
      munmap(mapped_, mapped_size_);
    } else {
      std::free(data_);
    }
    data_ = nullptr;
    mapped_ = nullptr;
  }
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  void* mapped_ = nullptr;
  size_t mapped_size_ = 0;
};

// Reads up to buffer.size() bytes from the start of the file; returns how
// many it got (fewer when the file shrank since it was opened), or -1.
ssize_t ReadWhole(int descriptor, Buffer& buffer) {
  size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t got = pread(descriptor, buffer.data() + done, buffer.size() - done,
                              static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

uint64_t WholeFileBudget(uint64_t budget) {
  if (budget == 0) return kWholeFileBudget;
  return std::clamp(budget, kSmallestWholeFileBudget, kWholeFileBudget);
}

int LibdeflateLevel(int level, uint64_t size) {
  return std::clamp(level, 0, size <= kSmallEntry ? kStrongestLibdeflateLevel : 7);
}

DeflateContext::~DeflateContext() {
  for (size_t level = 0; level < compressors_.size(); ++level) {
    if (compressors_[level] != nullptr) compressors.Give(static_cast<int>(level), compressors_[level]);
  }
  if (zlib_ != nullptr) zlib_streams.Give(ZlibLevel(level_), zlib_);
}

size_t DeflateContext::ZlibDeflate(const uint8_t* input, size_t size, uint8_t* output, size_t capacity) {
  if (zlib_ == nullptr) zlib_ = zlib_streams.Take(ZlibLevel(level_));
  if (zlib_ == nullptr || deflateReset(zlib_) != Z_OK) throw std::bad_alloc();
  zlib_->next_in = const_cast<Bytef*>(input);
  zlib_->avail_in = static_cast<uInt>(size);
  zlib_->next_out = output;
  zlib_->avail_out = static_cast<uInt>(capacity);
  // With too little room zlib stops as soon as the room is full: Z_OK or
  // Z_BUF_ERROR instead of the stream's end.
  const int result = deflate(zlib_, Z_FINISH);
  if (result == Z_STREAM_END) return static_cast<size_t>(zlib_->total_out);
  if (result == Z_OK || result == Z_BUF_ERROR) return 0;
  throw std::bad_alloc();
}

libdeflate_compressor* DeflateContext::Compressor(uint64_t size) {
  const int level = LibdeflateLevel(level_, size);
  if (compressors_[level] == nullptr) compressors_[level] = compressors.Take(level);
  return compressors_[level];
}

// One entry. Deflates on libzip's first question about its size, serves the
// deflated bytes between open and close, and then lets go of them; opened
// again after that, it deflates again. The facts it declared stay.
class WholeFileSource {
 public:
  WholeFileSource(DeflateContext& context, const WholeFile& file) : context_(context), file_(file) {
    zip_error_init(&error_);
  }
  ~WholeFileSource() {
    Release();
    if (context_.holder_ == this) context_.holder_ = nullptr;
    zip_error_fini(&error_);
  }
  WholeFileSource(const WholeFileSource&) = delete;
  WholeFileSource& operator=(const WholeFileSource&) = delete;

  static zip_int64_t Callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* self = static_cast<WholeFileSource*>(state);
    try {
      return self->Handle(data, length, command);
    } catch (const std::bad_alloc&) {
      zip_error_set(&self->error_, ZIP_ER_MEMORY, 0);
      return -1;
    }
  }

 private:
  zip_int64_t Handle(void* data, zip_uint64_t length, zip_source_cmd_t command) {
    switch (command) {
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              ZIP_SOURCE_SUPPORTS,
                                              ZIP_SOURCE_GET_FILE_ATTRIBUTES, -1);
      case ZIP_SOURCE_STAT:
        // libzip asks before it opens the entry and again after closing it;
        // the second time the declared facts suffice.
        if (length < sizeof(zip_stat_t) || (!declared_ && !EnsureDeflated())) return -1;
        FillStat(*static_cast<zip_stat_t*>(data));
        return sizeof(zip_stat_t);
      case ZIP_SOURCE_GET_FILE_ATTRIBUTES:
        if (length < sizeof(zip_file_attributes_t)) return -1;
        FillAttributes(*static_cast<zip_file_attributes_t*>(data));
        return sizeof(zip_file_attributes_t);
      case ZIP_SOURCE_OPEN:
        if (!EnsureDeflated()) return -1;
        position_ = 0;
        return 0;
      case ZIP_SOURCE_READ:
        return Read(data, length);
      case ZIP_SOURCE_CLOSE:
        // libzip has copied the entry; its buffer can serve another one.
        Release();
        return 0;
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error_, data, length);
      case ZIP_SOURCE_FREE:
        delete this;
        return 0;
      default:
        zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  bool EnsureDeflated() {
    if (deflated_.data() != nullptr) return true;
    // One reservation per add: an earlier entry of this add that still holds
    // its buffer lets go of it first.
    if (context_.holder_ != nullptr && context_.holder_ != this) context_.holder_->Release();
    libdeflate_compressor* compressor = context_.Compressor(file_.size);
    if (compressor == nullptr) {
      zip_error_set(&error_, ZIP_ER_MEMORY, 0);
      return false;
    }
    const size_t file_size = static_cast<size_t>(file_.size);
    const size_t bound = libdeflate_deflate_compress_bound(compressor, file_size);
    // Room for zlib's stream behind libdeflate's, where it may be shorter
    // (see kTwiceDeflated): twice the bound for small entries; a repetitive
    // entry leaves more than enough of the bound unused.
    const size_t room = file_size <= kTwiceDeflated ? 2 * bound : bound;
    Reserve(Buffer::Footprint(file_size) + Buffer::Footprint(room));
    Buffer bytes(file_size);
    const ssize_t got = ReadWhole(file_.descriptor, bytes);
    if (got < 0) {
      zip_error_set(&error_, ZIP_ER_READ, errno);
      Release();
      return false;
    }
    Buffer deflated(room);
    // An empty file still gets a deflate stream: one empty final block.
    static const uint8_t kNothing = 0;
    const uint8_t* input = got > 0 ? bytes.data() : &kNothing;
    const auto input_size = static_cast<size_t>(got);
    size_t deflated_size =
        libdeflate_deflate_compress(compressor, input, input_size, deflated.data(), bound);
    if (deflated_size == 0) {
      zip_error_set(&error_, ZIP_ER_INTERNAL, 0);
      Release();
      return false;
    }
    if (input_size <= kTwiceDeflated || deflated_size < input_size / kRepetitiveShare) {
      // zlib's stream is kept only when it is shorter, so it gets as much
      // room as libdeflate's took, right behind it. (Not one byte less: zlib
      // does not report the end of a stream that fills its room exactly.) A
      // zlib that cannot be set up fails the entry for want of memory rather
      // than leaving it libdeflate's stream: the bytes may not depend on the
      // memory at hand.
      uint8_t* other = deflated.data() + deflated_size;
      const size_t other_size = context_.ZlibDeflate(input, input_size, other, deflated_size);
      if (other_size > 0 && other_size < deflated_size) {
        std::memcpy(deflated.data(), other, other_size);
        deflated_size = other_size;
      }
    }
    const uint32_t crc = libdeflate_crc32(0, input, static_cast<size_t>(got));
    bytes = Buffer();
    if (declared_ && (crc != crc_ || static_cast<uint64_t>(got) != size_)) {
      // The file changed between two reads of one add.
      zip_error_set(&error_, ZIP_ER_CHANGED, 0);
      Release();
      return false;
    }
    declared_ = true;
    size_ = static_cast<uint64_t>(got);
    crc_ = crc;
    deflated_ = std::move(deflated);
    deflated_size_ = deflated_size;
    return true;
  }

  void Reserve(uint64_t bytes) {
    // Never more than the whole budget, so that the wait always ends.
    bytes = std::min(bytes, context_.budget_);
    budget.Take(bytes, context_.budget_);
    reserved_ = bytes;
    context_.holder_ = this;
  }

  void Release() {
    deflated_ = Buffer();
    if (reserved_ > 0) budget.Give(reserved_);
    reserved_ = 0;
    if (context_.holder_ == this) context_.holder_ = nullptr;
  }

  zip_int64_t Read(void* data, zip_uint64_t length) {
    if (deflated_.data() == nullptr && deflated_size_ > 0) {
      zip_error_set(&error_, ZIP_ER_INTERNAL, 0);
      return -1;
    }
    const size_t count = static_cast<size_t>(
        std::min<zip_uint64_t>(length, deflated_size_ - position_));
    if (count > 0) std::memcpy(data, deflated_.data() + position_, count);
    position_ += count;
    return static_cast<zip_int64_t>(count);
  }

  void FillStat(zip_stat_t& stat) const {
    zip_stat_init(&stat);
    stat.valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC |
                 ZIP_STAT_MTIME | ZIP_STAT_ENCRYPTION_METHOD;
    stat.size = size_;
    stat.comp_size = deflated_size_;
    stat.comp_method = ZIP_CM_DEFLATE;
    stat.crc = crc_;
    stat.mtime = file_.mtime;
    stat.encryption_method = ZIP_EM_NONE;
  }

  void FillAttributes(zip_file_attributes_t& attributes) const {
    zip_file_attributes_init(&attributes);
    attributes.valid = ZIP_FILE_ATTRIBUTES_HOST_SYSTEM | ZIP_FILE_ATTRIBUTES_EXTERNAL_FILE_ATTRIBUTES |
                       ZIP_FILE_ATTRIBUTES_VERSION_NEEDED |
                       ZIP_FILE_ATTRIBUTES_GENERAL_PURPOSE_BIT_FLAGS;
    attributes.host_system = kEntryHostSystem;
    attributes.external_file_attributes = EntryAttributes(file_.mode);
    attributes.version_needed = kVersionNeededForDeflate;
    attributes.general_purpose_bit_flags =
        context_.level_ >= 8 ? kMaximumCompression : context_.level_ <= 2 ? kFastCompression : 0;
    attributes.general_purpose_bit_mask = kCompressionOptionMask;
  }

  DeflateContext& context_;
  WholeFile file_;
  zip_error_t error_;
  Buffer deflated_;
  size_t deflated_size_ = 0;
  size_t position_ = 0;
  uint64_t reserved_ = 0;
  bool declared_ = false;
  uint64_t size_ = 0;
  uint32_t crc_ = 0;
};

zip_source_t* MakeWholeFileSource(DeflateContext& context, const WholeFile& file,
                                  zip_error_t* error) {
  auto* state = new WholeFileSource(context, file);
  zip_source_t* source = zip_source_function_create(&WholeFileSource::Callback, state, error);
  if (source == nullptr) delete state;
  return source;
}

}  // namespace kestrix::stravo
