// SPDX-License-Identifier: MIT
// Reading one package through libzip from a ByteSource: its entries with their stored dates
// and times, and each entry's bytes, checked against the size it states.
#include "archive/zip_package.hpp"

#include <libdeflate.h>
#include <zip.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <utility>

#include "archive/compression_module/zip_records.hpp"
#include "platform/failure.hpp"

namespace kestrix {

namespace {

using stravo::Get16;
using stravo::Get32;
using stravo::Get64;
using stravo::kCentralRecordSignature;
using stravo::kCentralRecordSize;
using stravo::kEndSignature;
using stravo::kZip64EndSignature;
using stravo::kZip64EndSize;
using stravo::kZip64LocatorSignature;
using stravo::kZip64LocatorSize;

constexpr size_t kEntryChunkSize = 61440;

// The state behind a libzip source that reads from a ByteSource. libzip owns
// it once the source exists and frees it with the source.
struct SourceState {
  const ByteSource* bytes = nullptr;
  uint64_t position = 0;
  zip_error_t error{};
};

zip_int64_t ReadSource(void* state_pointer, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto* state = static_cast<SourceState*>(state_pointer);
  const uint64_t size = state->bytes->Size();
  switch (command) {
    case ZIP_SOURCE_OPEN:
      state->position = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      const uint64_t count = state->position >= size ? 0 : std::min<uint64_t>(length, size - state->position);
      try {
        state->bytes->ReadAt(state->position, data, static_cast<size_t>(count));
      } catch (const std::exception&) {
        zip_error_set(&state->error, ZIP_ER_READ, 0);
        return -1;
      }
      state->position += count;
      return static_cast<zip_int64_t>(count);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      zip_stat_t* stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &state->error);
      if (stat == nullptr) return -1;
      zip_stat_init(stat);
      stat->size = size;
      stat->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&state->error, data, length);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&state->error);
      delete state;
      return 0;
    case ZIP_SOURCE_SEEK: {
      const zip_int64_t position = zip_source_seek_compute_offset(state->position, size, data, length, &state->error);
      if (position < 0) return -1;
      state->position = static_cast<uint64_t>(position);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(state->position);
    case ZIP_SOURCE_ACCEPT_EMPTY:
      // A package of no bytes is not an empty archive: it is missing.
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return ZIP_SOURCE_SUPPORTS_SEEKABLE | ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_ACCEPT_EMPTY);
    default:
      zip_error_set(&state->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

std::string ErrorText(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// The DOS date and time of each entry as its central directory record holds
// them, in the directory's order (libzip's), for an archive that libzip has
// opened and checked already. libzip hands them over only through the local
// time zone, which may skip or repeat an hour; these are the stored fields.
// Also where each entry's local header begins (none for an offset kept in a
// zip64 field), which libzip keeps to itself. Leaves `entries` as they are
// when the directory does not read as expected.
void ReadDirectoryFields(const ByteSource& bytes, std::vector<ZipEntry>& entries) {
  constexpr size_t kEndRecord = 22;
  const uint64_t size = bytes.Size();
  if (size < kEndRecord) return;
  // The end record is the last 22 bytes unless the archive has a comment
  // (packages have none); only then is the longest comment's stretch read.
  size_t tail_size = kEndRecord;
  std::vector<uint8_t> tail(tail_size);
  bytes.ReadAt(size - tail_size, tail.data(), tail_size);
  if (Get32(tail.data()) != kEndSignature) {
    tail_size = static_cast<size_t>(std::min<uint64_t>(size, kEndRecord + 65535));
    tail.resize(tail_size);
    bytes.ReadAt(size - tail_size, tail.data(), tail_size);
  }
  size_t end = tail_size - kEndRecord + 1;
  while (end-- > 0 && Get32(&tail[end]) != kEndSignature) {
  }
  if (end == static_cast<size_t>(-1)) return;
  uint64_t directory = Get32(&tail[end + 16]);
  uint64_t directory_size = Get32(&tail[end + 12]);
  if ((directory == 0xFFFFFFFF || directory_size == 0xFFFFFFFF || Get16(&tail[end + 10]) == 0xFFFF) && end >= 20 &&
      Get32(&tail[end - kZip64LocatorSize]) == kZip64LocatorSignature) {
    uint8_t end64[kZip64EndSize];
    const uint64_t at = Get64(&tail[end - kZip64LocatorSize + 8]);
    if (at > size || size - at < sizeof end64) return;
    bytes.ReadAt(at, end64, sizeof end64);
    if (Get32(end64) != kZip64EndSignature) return;
    directory_size = Get64(end64 + 40);
    directory = Get64(end64 + 48);
  }
  if (directory > size || size - directory < directory_size || directory_size > (uint64_t{1} << 31)) return;
  std::vector<uint8_t> records(static_cast<size_t>(directory_size));
  bytes.ReadAt(directory, records.data(), records.size());
  std::vector<std::pair<uint16_t, uint16_t>> times;
  std::vector<uint64_t> offsets;
  for (size_t at = 0; times.size() < entries.size();) {
    if (records.size() - at < kCentralRecordSize || Get32(&records[at]) != kCentralRecordSignature) return;
    const size_t name_length = Get16(&records[at + 28]);
    const size_t next = at + kCentralRecordSize + name_length + Get16(&records[at + 30]) + Get16(&records[at + 32]);
    if (next > records.size()) return;
    const std::string_view name(reinterpret_cast<const char*>(&records[at + kCentralRecordSize]), name_length);
    if (name != entries[times.size()].name) return;
    times.emplace_back(Get16(&records[at + 14]), Get16(&records[at + 12]));
    const uint32_t offset = Get32(&records[at + 42]);
    offsets.push_back(offset == 0xFFFFFFFF ? UINT64_MAX : offset);
    at = next;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    entries[i].dos_date = times[i].first;
    entries[i].dos_time = times[i].second;
    entries[i].has_dos_time = true;
    entries[i].header_offset = offsets[i];
  }
}

// A libdeflate decompressor for each thread that unpacks whole entries,
// made at its first use.
libdeflate_decompressor* Decompressor() {
  struct Free {
    void operator()(libdeflate_decompressor* decompressor) const { libdeflate_free_decompressor(decompressor); }
  };
  thread_local const std::unique_ptr<libdeflate_decompressor, Free> decompressor(libdeflate_alloc_decompressor());
  return decompressor.get();
}

}  // namespace

std::string CompressionMethodName(uint16_t method) {
  switch (method) {
    case ZIP_CM_STORE:
      return "store";
    case ZIP_CM_DEFLATE:
      return "deflate";
    default:
      return "method " + std::to_string(method);
  }
}

ZipPackage::ZipPackage(const ByteSource& bytes) {
  auto state = std::make_unique<SourceState>();
  state->bytes = &bytes;
  zip_error_init(&state->error);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_function_create(ReadSource, state.get(), &error);
  if (source == nullptr) {
    zip_error_fini(&state->error);
    zip_error_fini(&error);
    throw Failure("not a zip archive: cannot read it");
  }
  state.release();  // the source owns it now
  archive_ = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (archive_ == nullptr) {
    zip_source_free(source);
    const int code = zip_error_code_zip(&error);
    zip_error_fini(&error);
    // libzip refuses an archive that holds two entries of one name with
    // "File already exists", which reads as if something were on disk.
    if (code == ZIP_ER_EXISTS) throw Failure("the zip archive is damaged: two of its entries have the same name");
    const bool damaged = code == ZIP_ER_INCONS || code == ZIP_ER_READ || code == ZIP_ER_SEEK ||
                         code == ZIP_ER_MEMORY || code == ZIP_ER_MULTIDISK;
    throw Failure((damaged ? "the zip archive is damaged: " : "not a zip archive: ") + ErrorText(code));
  }
  zip_error_fini(&error);

  const zip_int64_t count = zip_get_num_entries(archive_, 0);
  for (zip_int64_t index = 0; index < count; ++index) {
    zip_stat_t stat;
    if (zip_stat_index(archive_, static_cast<zip_uint64_t>(index), ZIP_FL_ENC_RAW, &stat) != 0) {
      const std::string reason = zip_strerror(archive_);
      zip_discard(archive_);
      throw Failure("the zip archive is damaged: " + reason);
    }
    ZipEntry entry;
    entry.name = (stat.valid & ZIP_STAT_NAME) && stat.name != nullptr ? stat.name : "";
    entry.method = stat.comp_method;
    entry.encrypted = stat.encryption_method != ZIP_EM_NONE;
    entry.size = stat.size;
    entry.compressed_size = stat.comp_size;
    entry.crc = stat.crc;
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive_, static_cast<zip_uint64_t>(index), 0, &system, &attributes) == 0) {
      entry.host_system = system;
      entry.external_attributes = attributes;
    }
    entries_.push_back(std::move(entry));
  }
  try {
    ReadDirectoryFields(bytes, entries_);
  } catch (const std::exception&) {
    // libzip read the same bytes a moment ago; the entries keep no time then.
  }
}

ZipPackage::~ZipPackage() {
  if (archive_ != nullptr) zip_discard(archive_);
}

void ZipPackage::ReadEntry(size_t index, const std::function<void(const char*, size_t)>& sink) const {
  const ZipEntry& entry = entries_.at(index);
  const auto fail = [](const std::string& reason) { return Failure(reason); };
  if (entry.encrypted) throw fail("it is encrypted");
  zip_file_t* file = zip_fopen_index(archive_, index, 0);
  if (file == nullptr) throw fail(zip_strerror(archive_));
  // Closes the entry on every way out, also when the sink throws.
  const std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> closer(file, zip_fclose);
  std::vector<char> buffer(kEntryChunkSize);
  uint64_t total = 0;
  for (;;) {
    const zip_int64_t got = zip_fread(file, buffer.data(), buffer.size());
    if (got < 0) throw fail(zip_file_strerror(file));
    if (got == 0) break;
    total += static_cast<uint64_t>(got);
    if (total > entry.size) throw fail("it holds more bytes than its stated size");
    sink(buffer.data(), static_cast<size_t>(got));
  }
  if (total != entry.size) {
    throw fail("it holds " + std::to_string(total) + " bytes, not the " + std::to_string(entry.size) + " it states");
  }
}


bool UnpackWholeEntry(const uint8_t* archive, size_t archive_size, const ZipEntry& entry, EntryBytes& out) {
  if (entry.encrypted || (entry.method != ZIP_CM_STORE && entry.method != ZIP_CM_DEFLATE)) return false;
  const uint64_t header = entry.header_offset;
  if (header > archive_size || archive_size - header < stravo::kLocalHeaderSize) return false;
  const uint8_t* local = archive + header;
  const size_t name_length = Get16(local + 26);
  if (Get32(local) != stravo::kLocalHeaderSignature || name_length != entry.name.size()) return false;
  const uint64_t data = header + stravo::kLocalHeaderSize + name_length + Get16(local + 28);
  if (data > archive_size || archive_size - data < entry.compressed_size || entry.size > SIZE_MAX) return false;
  if (!std::equal(entry.name.begin(), entry.name.end(), local + stravo::kLocalHeaderSize)) return false;
  const uint8_t* compressed = archive + data;
  const auto compressed_size = static_cast<size_t>(entry.compressed_size);
  out.size = static_cast<size_t>(entry.size);
  out.data = std::make_unique_for_overwrite<char[]>(out.size);
  if (entry.method == ZIP_CM_STORE) {
    if (compressed_size != out.size) return false;
    std::copy_n(compressed, out.size, out.data.get());
  } else {
    libdeflate_decompressor* decompressor = Decompressor();
    size_t read = 0;
    size_t written = 0;
    // The stream must fill the entry exactly and end where its compressed bytes end.
    if (decompressor == nullptr ||
        libdeflate_deflate_decompress_ex(decompressor, compressed, compressed_size, out.data.get(), out.size, &read,
                                         &written) != LIBDEFLATE_SUCCESS ||
        read != compressed_size || written != out.size) {
      return false;
    }
  }
  return libdeflate_crc32(0, out.data.get(), out.size) == entry.crc;
}

}  // namespace kestrix
