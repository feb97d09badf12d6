// SPDX-License-Identifier: MIT
// kvq verify: checks a container and its packages, with --media also against its media folder.
//   kvq verify [--media DIR] [--max-size SIZE] [--json] WAD

#include <algorithm>
#include <iostream>
#include <optional>

#include "cli/command.hpp"
#include "cli/json_text.hpp"
#include "cli/read_progress.hpp"
#include "packing/container_check.hpp"
#include "packing/container_extract.hpp"
#include "packing/container_reader.hpp"
#include "platform/failure.hpp"

namespace kestrix::cli {
namespace {

constexpr const char* kVerifyUsage =
    "usage: kvq verify [OPTION]... WAD\n"
    "\n"
    "Checks the container WAD: its header, its manifest, the place and padding\n"
    "of every package, and that every package is a zip archive whose entries\n"
    "all unpack with the right CRC.\n"
    "\n"
    "  --media DIR      also check that WAD holds exactly what packing the folder\n"
    "                   DIR would give now: the same media files in the same\n"
    "                   order, each package holding the media file and its\n"
    "                   companions byte for byte, with the times packing\n"
    "                   stores; each file that differs is named on stdout as\n"
    "                   \"changed: PATH\", \"added: PATH\" or \"removed: PATH\"\n"
    "  --max-size SIZE  refuse a container whose entries unpack to more than\n"
    "                   SIZE bytes in all (K, M, G, T: KiB, MiB, ...); 8G unless given\n"
    "  --json           the result as one JSON object on stdout\n"
    "  -q, --quiet      no progress bar (which goes to stderr when that is a\n"
    "                   terminal) and no line when the container is sound\n"
    "  -h, --help       print this help\n"
    "  -V, --version    print the version\n"
    "\n"
    "exit status: 0 sound; 1 a problem was found, or stdout cannot be written;\n"
    "             2 bad usage\n";

struct VerifyOptions {
  Request request = Request::kRun;
  std::string container;
  std::optional<std::string> media;
  uint64_t max_size = kDefaultMaxUnpackedSize;
  bool json = false;
  bool quiet = false;
};

constexpr OptionSpec kVerifyOptions[] = {
    {"media", 0, OptionValue::kRequired},
    {"max-size", 0, OptionValue::kRequired},
    {"json", 0, OptionValue::kNone},
    {"quiet", 'q', OptionValue::kNone},
};

VerifyOptions ParseVerifyOptions(const std::vector<std::string>& arguments) {
  VerifyOptions options;
  const std::vector<std::string> positional = ParseCommandLine(
      arguments, kVerifyOptions, options.request, [&](std::string_view name, const std::string& value) {
        if (name == "media") options.media = value;
        if (name == "max-size") options.max_size = ParseSize(value);
        if (name == "json") options.json = true;
        if (name == "quiet") options.quiet = true;
      });
  if (options.request != Request::kRun) return options;
  if (positional.size() != 1) throw Failure("verify takes one container file");
  options.container = positional[0];
  return options;
}

struct VerifyResult {
  size_t packages = 0;
  size_t entries = 0;
  std::vector<std::string> problems;
  std::vector<MediaDifference> changes;  // from the media folder, with --media
  std::optional<ContainerReader> reader;  // once the container is open
};

// Every check, in order; a container whose structure or packages are unsound
// is not compared with the media folder.
VerifyResult Verify(const VerifyOptions& options) {
  VerifyResult result;
  std::optional<ContainerReader>& reader = result.reader;
  try {
    reader.emplace(ContainerReader::OpenFile(options.container));
  } catch (const std::exception& failure) {
    result.problems.push_back(TextWithReason(failure));
    return result;
  }
  result.packages = reader->records().size();
  // A container that declares more than the limit is not unpacked at all.
  if (std::optional<std::string> problem = UnpackedSizeProblem(*reader, options.max_size)) {
    result.problems.push_back(std::move(*problem));
    return result;
  }
  // What extract would refuse whatever its folder is fails here too.
  ContainerNameCheck names(*reader);
  ReadProgress bar(options.quiet);
  uint64_t bytes = 0;
  for (const ContainerRecord& record : reader->records()) bytes += record.size;
  bar.Begin(reader->records().size(), bytes);
  for (size_t index = 0; index < reader->records().size(); ++index) {
    bar.Step(reader->records()[index].size);
    try {
      const std::vector<ZipEntry> entries = CheckPackage(*reader, index);
      result.entries += entries.size();
      names.AddRecord(index, entries);
    } catch (const std::exception& failure) {
      result.problems.push_back(TextWithReason(failure));
    }
  }
  for (std::string& problem : names.Problems()) result.problems.push_back(std::move(problem));
  if (options.media && result.problems.empty()) {
    try {
      result.changes = CompareWithMedia(*reader, *options.media);
    } catch (const std::exception& failure) {
      result.problems.push_back(TextWithReason(failure));
    }
  }
  return result;
}

// "1 package", "3 packages".
std::string Counted(size_t count, const std::string& noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// A problem as a JSON object: the record's path when the text names a
// record ("<container>: record <i> (<path>): <reason>"), else the container.
std::string ProblemObject(const VerifyOptions& options, const std::optional<ContainerReader>& reader,
                          const std::string& text) {
  const std::string container_prefix = options.container + ": ";
  if (reader && text.starts_with(reader->name() + ": record ")) {
    const std::string rest = text.substr(reader->name().size() + 9);
    const size_t digits = rest.find_first_not_of("0123456789");
    if (digits != 0 && digits != std::string::npos && digits < 10) {
      const size_t index = std::stoul(rest.substr(0, digits));
      if (index < reader->records().size()) {
        const std::string label = reader->name() + ": " + reader->RecordLabel(index) + ": ";
        if (text.starts_with(label)) {
          return JsonProblem(reader->records()[index].relative_path, text.substr(label.size()), text);
        }
      }
    }
  }
  if (text.starts_with(container_prefix)) return JsonProblem(options.container, text.substr(container_prefix.size()), text);
  return JsonProblem(options.container, text, text);
}

void PrintJson(const VerifyOptions& options, const VerifyResult& result) {
  std::cout << "{\"container\": " << JsonString(options.container)
            << ", \"media\": " << (options.media ? JsonString(*options.media) : "null")
            << ", \"ok\": " << (result.problems.empty() && result.changes.empty() ? "true" : "false") << ", \"packages\": " << result.packages
            << ", \"entries\": " << result.entries << ", \"problems\": [";
  for (size_t i = 0; i < result.problems.size(); ++i) {
    std::cout << (i == 0 ? "\n  " : ",\n  ") << ProblemObject(options, result.reader, result.problems[i]);
  }
  std::cout << (result.problems.empty() ? "" : "\n") << "], \"changes\": [";
  for (size_t i = 0; i < result.changes.size(); ++i) {
    const MediaDifference& change = result.changes[i];
    std::cout << (i == 0 ? "\n  " : ",\n  ") << "{" << JsonName("path", change.path)
              << ", \"change\": \"" << MediaChangeName(change.change)
              << "\", \"detail\": " << (change.detail.empty() ? "null" : JsonString(change.detail)) << "}";
  }
  std::cout << (result.changes.empty() ? "" : "\n") << "]}\n";
}

// "1 changed, 2 added": the number of each kind of change there is.
std::string ChangeCounts(const std::vector<MediaDifference>& changes) {
  std::string text;
  for (const MediaChange kind : {MediaChange::kChanged, MediaChange::kAdded, MediaChange::kRemoved, MediaChange::kMoved}) {
    const auto count = std::count_if(changes.begin(), changes.end(),
                                     [&](const MediaDifference& change) { return change.change == kind; });
    if (count > 0) text += (text.empty() ? "" : ", ") + std::to_string(count) + " " + MediaChangeName(kind);
  }
  return text;
}

}  // namespace

int RunVerifyCommand(const std::vector<std::string>& arguments) {
  return RunSubcommand(arguments, kVerifyUsage, ParseVerifyOptions, [](const VerifyOptions& options) {
    const VerifyResult result = Verify(options);
    if (options.json) {
      PrintJson(options, result);
    } else if (result.problems.empty() && result.changes.empty()) {
      if (options.quiet) return kExitSuccess;
      std::cout << options.container << ": OK, " << Counted(result.packages, "package") << ", "
                << Counted(result.entries, "file")
                << (options.media ? ", the same as packing " + *options.media + " gives" : "") << "\n";
    } else if (!result.problems.empty()) {
      for (const std::string& problem : result.problems) PrintError(problem);
    } else {
      // As a user reads a diff: one line per file on stdout, the verdict on stderr.
      for (const MediaDifference& change : result.changes) {
        std::cout << MediaChangeName(change.change) << ": " << PrintableText(change.path)
                  << (change.detail.empty() ? "" : " (" + change.detail + ")") << "\n";
      }
      PrintError(options.container + ": not what packing " + *options.media + " gives: " + ChangeCounts(result.changes));
    }
    return result.problems.empty() && result.changes.empty() ? kExitSuccess : kExitFailure;
  });
}

}  // namespace kestrix::cli
