// SPDX-License-Identifier: MIT
// kvq list: lists the packages of a container, with -l their zip entries too.
//   kvq list [-l|--long] [--json] WAD

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>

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

PackageListing ListPackage(const ContainerReader& reader, size_t index) {
  const PackageStream stream = reader.OpenPackage(index);
  try {
    return {OpenPackageArchive(reader, index, stream)->entries(), std::nullopt};
  } catch (const Failure& failure) {
    return {{}, TextWithReason(failure)};
  }
}

// The path column is at most this wide: a longer path runs past it and
// pushes the rest of its line right, so that no line is padded to the
// longest path and the output stays in proportion to the container.
constexpr size_t kLargestPathColumn = 48;

std::string LeftAligned(const std::string& text, size_t width) {
  return text + std::string(width > text.size() ? width - text.size() : 0, ' ');
}

std::string RightAligned(const std::string& text, size_t width) {
  return std::string(width > text.size() ? width - text.size() : 0, ' ') + text;
}

int PrintText(const ContainerReader& reader, bool long_form) {
  const auto& records = reader.records();
  size_t path_width = 4;
  for (const ContainerRecord& record : records) {
    path_width = std::max(path_width, std::min(kLargestPathColumn, PrintableText(record.relative_path).size()));
  }
  const size_t name_width = std::max<size_t>(7, ("package." + std::to_string(records.size())).size());
  const auto left = LeftAligned;
  std::cout << left("path", path_width) << "  " << left("package", name_width) << "  " << RightAligned("size", 10)
            << "  " << RightAligned("offset", 10) << "\n";
  int status = kExitSuccess;
  for (size_t index = 0; index < records.size() && StdoutProblem().empty(); ++index) {
    const ContainerRecord& record = records[index];
    std::cout << left(PrintableText(record.relative_path), path_width) << "  " << left(record.package_name, name_width)
              << "  " << RightAligned(std::to_string(record.size), 10) << "  "
              << RightAligned(std::to_string(record.offset), 10) << "\n";
    if (!long_form) continue;
    const PackageListing listing = ListPackage(reader, index);
    for (const ZipEntry& entry : listing.entries) {
      std::cout << "    " << PrintableText(entry.name) << "  (" << CompressionMethodName(entry.method) << ", "
                << entry.size << " bytes, " << entry.compressed_size << " compressed, CRC " << Crc32Text(entry.crc)
                << ")\n";
    }
    if (listing.problem) {
      PrintError(*listing.problem);
      status = kExitFailure;
    }
  }
  return status;
}

int PrintJson(const ContainerReader& reader, bool long_form) {
  int status = kExitSuccess;
  std::vector<std::string> problems;  // as JSON objects
  std::cout << "{\"container\": " << JsonString(reader.name()) << ", \"size\": " << reader.file_size()
            << ", \"manifest_length\": " << reader.manifest_length() << ", \"packages\": [";
  const auto& records = reader.records();
  for (size_t index = 0; index < records.size() && StdoutProblem().empty(); ++index) {
    const ContainerRecord& record = records[index];
    std::cout << (index == 0 ? "\n" : ",\n") << "  {" << JsonName("path", record.relative_path)
              << ", \"package\": " << JsonString(record.package_name) << ", \"size\": " << record.size
              << ", \"offset\": " << record.offset << ", \"position\": " << record.position;
    if (long_form) {
      const PackageListing listing = ListPackage(reader, index);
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
        const std::string label = reader.name() + ": " + reader.RecordLabel(index) + ": ";
        const std::string& text = *listing.problem;
        problems.push_back(JsonProblem(record.relative_path,
                                       text.starts_with(label) ? std::string_view(text).substr(label.size()) : text,
                                       text));
      }
    }
    std::cout << "}";
  }
  std::cout << (records.empty() ? "" : "\n") << "], \"problems\": [";
  for (size_t i = 0; i < problems.size(); ++i) std::cout << (i == 0 ? "\n  " : ",\n  ") << problems[i];
  std::cout << (problems.empty() ? "" : "\n") << "]}\n";
  return status;
}

}  // namespace

int RunListCommand(const std::vector<std::string>& arguments) {
  return RunSubcommand(arguments, kListUsage, ParseListOptions, [](const ListOptions& options) {
    const ContainerReader reader = ContainerReader::OpenFile(options.container);
    return options.json ? PrintJson(reader, options.long_form) : PrintText(reader, options.long_form);
  });
}

}  // namespace kestrix::cli
