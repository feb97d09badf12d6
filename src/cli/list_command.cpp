// SPDX-License-Identifier: MIT
// kvq list: lists the packages of a container, with -l their zip entries too.
//   kvq list [-l|--long] [--json] WAD

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "archive/zip_package.hpp"
#include "cli/command.hpp"
#include "cli/json_text.hpp"
#include "packing/container_check.hpp"
#include "packing/container_reader.hpp"
#include "platform/failure.hpp"

namespace kestrix::cli {
namespace {

constexpr const char* kListUsage =
    "usage: kvq list [OPTION]... WAD\n"
    "\n"
    "Lists the packages of the container WAD, one line each: the media file's\n"
    "relative path, the package name, its size and its offset in the data area.\n"
    "\n"
    "  -l, --long     also every zip entry of each package: name, method, sizes, CRC\n"
    "      --json     the same as one JSON object on stdout\n"
    "  -h, --help     print this help\n"
    "  -V, --version  print the version\n"
    "\n"
    "exit status: 0 done; 1 the container cannot be read, or stdout cannot be\n"
    "             written; 2 bad usage\n";

struct ListOptions {
  Request request = Request::kRun;
  std::string container;
  bool long_form = false;
  bool json = false;
};

constexpr OptionSpec kListOptions[] = {
    {"long", 'l', OptionValue::kNone},
    {"json", 0, OptionValue::kNone},
};

ListOptions ParseListOptions(const std::vector<std::string>& arguments) {
  ListOptions options;
  const std::vector<std::string> positional =
      ParseCommandLine(arguments, kListOptions, options.request, [&](std::string_view name, const std::string&) {
        if (name == "long") options.long_form = true;
        if (name == "json") options.json = true;
      });
  if (options.request != Request::kRun) return options;
  if (positional.size() != 1) throw Failure("list takes one container file");
  options.container = positional[0];
  return options;
}

std::string Crc32Text(uint32_t crc) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", crc);
  return text;
}

// A package's zip entries, or the reason they cannot be read.
struct PackageListing {
  std::vector<ZipEntry> entries;
  std::optional<std::string> problem;
};

PackageListing ListPackage(const ContainerReader& reader, const RecordView& record) {
  const PackageStream stream = reader.OpenPackage(record);
  try {
    return {OpenPackageArchive(reader, record, stream)->entries(), std::nullopt};
  } catch (const Failure& failure) {
    return {{}, TextWithReason(failure)};
  }
}

// The path column is at most this wide: a longer path runs past it and
// pushes the rest of its line right, so that no line is padded to the
// longest path and the output stays in proportion to the container.
constexpr size_t kLargestPathColumn = 48;

// Appends `text` to `line`, padded with spaces to `width` on the right or
// the left; one line is built in one buffer, a million times over.
void AppendLeftAligned(std::string& line, std::string_view text, size_t width) {
  line += text;
  line.append(width > text.size() ? width - text.size() : 0, ' ');
}

void AppendRightAligned(std::string& line, std::string_view text, size_t width) {
  line.append(width > text.size() ? width - text.size() : 0, ' ');
  line += text;
}

// Both forms print as they read the manifest, a block at a time, and hold
// one record at a time: a manifest of millions of records costs no memory.
// The text form reads it twice, first for the width of the path column.
int PrintText(const ContainerReader& reader, bool long_form) {
  size_t path_width = 4;
  reader.ForEachRecord([&](const RecordView& record) {
    path_width = std::max(path_width, std::min(kLargestPathColumn, PrintableText(record.relative_path).size()));
    return path_width < kLargestPathColumn;
  });
  const size_t name_width = std::max<size_t>(7, ("package." + std::to_string(reader.record_count())).size());
  // One row: path, package, size and offset, two spaces apart.
  std::string line;
  const auto print_row = [&](std::string_view path, std::string_view package, std::string_view size,
                             std::string_view offset) {
    line.clear();
    AppendLeftAligned(line, path, path_width);
    line += "  ";
    AppendLeftAligned(line, package, name_width);
    line += "  ";
    AppendRightAligned(line, size, 10);
    line += "  ";
    AppendRightAligned(line, offset, 10);
    line += '\n';
    std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
  };
  print_row("path", "package", "size", "offset");
  int status = kExitSuccess;
  reader.ForEachRecord([&](const RecordView& record) {
    if (!StdoutProblem().empty()) return false;
    print_row(PrintableText(record.relative_path), "package." + std::to_string(record.index),
              std::to_string(record.size), std::to_string(record.offset));
    if (!long_form) return true;
    const PackageListing listing = ListPackage(reader, record);
    for (const ZipEntry& entry : listing.entries) {
      std::cout << "    " << PrintableText(entry.name) << "  (" << CompressionMethodName(entry.method) << ", "
                << entry.size << " bytes, " << entry.compressed_size << " compressed, CRC " << Crc32Text(entry.crc)
                << ")\n";
    }
    if (listing.problem) {
      PrintError(*listing.problem);
      status = kExitFailure;
    }
    return true;
  });
  return status;
}

int PrintJson(const ContainerReader& reader, bool long_form) {
  int status = kExitSuccess;
  std::vector<std::string> problems;  // as JSON objects
  std::cout << "{\"container\": " << JsonString(reader.name()) << ", \"size\": " << reader.file_size()
            << ", \"manifest_length\": " << reader.manifest_length() << ", \"packages\": [";
  reader.ForEachRecord([&](const RecordView& record) {
    if (!StdoutProblem().empty()) return false;
    std::cout << (record.index == 0 ? "\n" : ",\n") << "  {" << JsonName("path", record.relative_path)
              << ", \"package\": " << JsonString("package." + std::to_string(record.index))
              << ", \"size\": " << record.size << ", \"offset\": " << record.offset
              << ", \"position\": " << record.position;
    if (long_form) {
      const PackageListing listing = ListPackage(reader, record);
      std::cout << ", \"entries\": [";
      for (size_t i = 0; i < listing.entries.size(); ++i) {
        const ZipEntry& entry = listing.entries[i];
        std::cout << (i == 0 ? "" : ", ") << "{" << JsonName("name", entry.name)
                  << ", \"method\": " << JsonString(CompressionMethodName(entry.method))
                  << ", \"size\": " << entry.size << ", \"compressed_size\": " << entry.compressed_size
                  << ", \"crc32\": \"" << Crc32Text(entry.crc) << "\"}";
      }
      std::cout << "]";
      if (listing.problem) {
        std::cout << ", \"problem\": " << JsonString(*listing.problem);
        status = kExitFailure;
        const std::string label =
            reader.name() + ": " + ContainerReader::RecordLabel(record.index, record.relative_path) + ": ";
        const std::string& text = *listing.problem;
        problems.push_back(JsonProblem(std::string(record.relative_path),
                                       text.starts_with(label) ? std::string_view(text).substr(label.size()) : text,
                                       text));
      }
    }
    std::cout << "}";
    return true;
  });
  std::cout << (reader.record_count() == 0 ? "" : "\n") << "], \"problems\": [";
  for (size_t i = 0; i < problems.size(); ++i) std::cout << (i == 0 ? "\n  " : ",\n  ") << problems[i];
  std::cout << (problems.empty() ? "" : "\n") << "]}\n";
  return status;
}

}  // namespace

int RunListCommand(const std::vector<std::string>& arguments) {
  return RunSubcommand(arguments, kListUsage, ParseListOptions, [](const ListOptions& options) {
    const ContainerReader reader = ContainerReader::OpenFile(options.container, ContainerReader::Hold::kNothing);
    return options.json ? PrintJson(reader, options.long_form) : PrintText(reader, options.long_form);
  });
}

}  // namespace kestrix::cli
