// SPDX-License-Identifier: MIT
// libFuzzer target for the container readers: any bytes, as a container.
//
// The core reader must never read out of bounds, leak or crash, and neither
// may libzip reading a package through it. The single-header reader must
// agree with it: both accept the same containers, list the same entries and
// hand out the same package bytes. A disagreement traps, so the fuzzer
// reports it like a crash.
//
// The regression tests run every file in fuzz/corpus and fuzz/regressions
// through this same function, without libFuzzer.

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "archive/zip_package.hpp"
#include "kestrix/wad_reader.hpp"
#include "packing/container_check.hpp"
#include "packing/container_extract.hpp"
#include "packing/container_reader.hpp"
#include "packing/text_escape.hpp"
#include "platform/failure.hpp"

namespace {

void Require(bool condition) {
  if (!condition) __builtin_trap();
}

// The most the target unpacks from one input, as --max-size would.
constexpr uint64_t kFuzzMaxSize = uint64_t{64} << 20;

// Names are shown escaped: no byte that steers a terminal survives.
void CheckPrintable(const std::string& name) {
  const std::string printable = kestrix::PrintableText(name);
  for (size_t at = 0; at < printable.size();) {
    uint32_t code = 0;
    const size_t length = kestrix::Utf8SequenceAt(printable, at, code);
    Require(length == 0 ? static_cast<uint8_t>(printable[at]) >= 0xA0 : !kestrix::IsHiddenControl(code));
    at += length == 0 ? 1 : length;
  }
}

// Opens every package as a zip archive and unpacks every entry, as verify
// and extract do, within the same limits on declared sizes; checks the names
// as extract would.
void ReadPackages(const kestrix::ContainerReader& reader) {
  if (kestrix::UnpackedSizeProblem(reader, kFuzzMaxSize)) return;
  for (size_t index = 0; index < reader.records().size(); ++index) {
    CheckPrintable(reader.records()[index].relative_path);
    try {
      kestrix::ConfinedRelativePath(reader.records()[index].relative_path);
    } catch (const kestrix::Failure&) {
    }
    const kestrix::PackageStream stream = reader.OpenPackage(index);
    try {
      const kestrix::ZipPackage package(stream);
      if (!kestrix::DeclaredSizeProblem(package.entries(), stream.Size()).empty()) continue;
      for (size_t entry = 0; entry < package.entries().size(); ++entry) {
        CheckPrintable(package.entries()[entry].name);
        try {
          kestrix::ConfinedRelativePath(package.entries()[entry].name);
        } catch (const kestrix::Failure&) {
        }
        try {
          uint64_t total = 0;
          package.ReadEntry(entry, [&](const char*, size_t size) { total += size; });
          Require(total == package.entries()[entry].size);
        } catch (const kestrix::Failure&) {
        }
      }
    } catch (const kestrix::Failure&) {
    }
  }
}

// The single-header reader sees the same container as the core reader, and
// its index finds every path at the first package that carries it.
void CompareWithWadReader(const uint8_t* data, size_t size, const kestrix::ContainerReader* core) {
  kestrix::WadReader wad;
  const bool opened = wad.OpenMemory(data, size);
  Require(opened == (core != nullptr));
  if (!opened) return;
  const auto& records = core->records();
  Require(wad.Entries().size() == records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    const kestrix::WadEntry& entry = wad.Entries()[i];
    Require(entry.path == records[i].relative_path && entry.package_name == records[i].package_name);
    Require(entry.size == static_cast<uint32_t>(records[i].size) && entry.position == records[i].position);
    std::vector<unsigned char> bytes;
    Require(wad.ReadPackage(i, bytes));
    std::vector<unsigned char> expected(bytes.size());
    core->OpenPackage(i).ReadAt(0, expected.data(), expected.size());
    Require(bytes == expected);
    const size_t found = wad.Find(entry.path);
    Require(found <= i && wad.Entries()[found].path == entry.path);
    for (size_t earlier = 0; earlier < found; ++earlier) Require(wad.Entries()[earlier].path != entry.path);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<kestrix::ContainerReader> reader;
  try {
    reader = std::make_unique<kestrix::ContainerReader>(std::make_unique<kestrix::MemoryByteSource>(data, size),
                                                        "fuzz.wad");
  } catch (const kestrix::Failure&) {
  }
  if (reader) ReadPackages(*reader);
  CompareWithWadReader(data, size, reader.get());
  return 0;
}
