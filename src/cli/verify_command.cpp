// SPDX-License-Identifier: MIT
// kvq verify: checks a container and its packages, with --media also against its media folder.
//   kvq verify [--media DIR] [--max-size SIZE] [--json] WAD

#include <functional>
#include <iostream>
#include <memory>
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

// What verify found. The problems and the changes themselves are told as
// they are found, and only counted here.
struct VerifyResult {
  size_t packages = 0;
  size_t entries = 0;
  size_t problems = 0;
  size_t changes[4] = {};  // by MediaChange
  std::optional<ContainerReader> reader;  // once the container is open

  size_t change_count() const { return changes[0] + changes[1] + changes[2] + changes[3]; }
  bool sound() const { return problems == 0 && change_count() == 0; }
};

// Where verify tells what it finds, as it finds it.
struct VerifyOutput {
  std::function<void(const std::string&)> problem;
  DifferenceSink change;
};

// Tells the problems of what extract would refuse, in the records' order,
// after every package has been checked (`sound[i]`: record i's package is
// a sound zip archive, told to none). When the first pass finds any, a second
// reads the zip directories again to tell them, so that none is held while the
// packages' problems are told first.
void CheckNames(const ContainerReader& reader, const std::vector<bool>& sound,
                std::optional<ContainerNameCheck>& first, const std::function<void(const std::string&)>& problem) {
  if (first->problem_count() == 0) {
    first->Finish();
    return;
  }
  first.reset();
  ContainerNameCheck names(reader, problem);
  for (size_t index = 0; index < sound.size(); ++index) {
    if (!sound[index]) continue;
    try {
      const PackageBytes bytes(reader, index);
      const std::unique_ptr<ZipPackage> package = OpenPackageArchive(reader, index, bytes.source());
      names.AddRecord(index, package->entries());
    } catch (const std::exception& failure) {
      problem(TextWithReason(failure));
    }
  }
}

// Every check, in order; a container whose structure or packages are unsound
// is not compared with the media folder.
void Verify(const VerifyOptions& options, VerifyResult& result, const VerifyOutput& output) {
  const auto problem = [&](const std::string& text) {
    ++result.problems;
    output.problem(text);
  };
  std::optional<ContainerReader>& reader = result.reader;
  try {
    reader.emplace(ContainerReader::OpenFile(options.container));
  } catch (const std::exception& failure) {
    problem(TextWithReason(failure));
    return;
  }
  const ContainerRecords& records = reader->records();
  result.packages = records.size();
  // A container that declares more than the limit is not unpacked at all.
  if (std::optional<std::string> too_large = UnpackedSizeProblem(*reader, options.max_size)) {
    problem(*too_large);
    return;
  }
  // What extract would refuse whatever its folder is fails here too, after
  // the packages' own problems: counted in this pass, told when it is over.
  bool telling_names = false;
  std::optional<ContainerNameCheck> names;
  names.emplace(*reader, [&](const std::string& text) {
    if (telling_names) problem(text);
  });
  std::vector<bool> sound(records.size(), false);
  {
    ReadProgress bar(options.quiet);
    uint64_t bytes = 0;
    for (size_t index = 0; index < records.size(); ++index) bytes += static_cast<uint64_t>(records.Size(index));
    bar.Begin(records.size(), bytes);
    for (size_t index = 0; index < records.size(); ++index) {
      bar.Step(static_cast<uint64_t>(records.Size(index)));
      try {
        const std::vector<ZipEntry> entries = CheckPackage(*reader, index);
        result.entries += entries.size();
        names->AddRecord(index, entries);
        sound[index] = true;
      } catch (const std::exception& failure) {
        bar.Clear();
        problem(TextWithReason(failure));
      }
    }
  }
  telling_names = true;
  CheckNames(*reader, sound, names, problem);
  if (options.media && result.problems == 0) {
    try {
      CompareWithMedia(*reader, *options.media, [&](const MediaDifference& change) {
        ++result.changes[static_cast<size_t>(change.change)];
        output.change(change);
      });
    } catch (const std::exception& failure) {
      problem(TextWithReason(failure));
    }
  }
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
          return JsonProblem(reader->records().RelativePath(index), text.substr(label.size()), text);
        }
      }
    }
  }
  if (text.starts_with(container_prefix)) return JsonProblem(options.container, text.substr(container_prefix.size()), text);
  return JsonProblem(options.container, text, text);
}

std::string ChangeObject(const MediaDifference& change) {
  return "{" + JsonName("path", change.path) + ", \"change\": \"" + MediaChangeName(change.change) +
         "\", \"detail\": " + (change.detail.empty() ? "null" : JsonString(change.detail)) + "}";
}

// --json: the problems and the changes are written as they come; what needs
// all of them (whether the container is sound, the counts) ends the object.
int VerifyJson(const VerifyOptions& options) {
  std::cout << "{\"container\": " << JsonString(options.container)
            << ", \"media\": " << (options.media ? JsonString(*options.media) : "null");
  JsonArrays arrays(std::cout);
  VerifyResult result;
  Verify(options, result,
         {[&](const std::string& text) { arrays.Add("problems", ProblemObject(options, result.reader, text)); },
          [&](const MediaDifference& change) { arrays.Add("changes", ChangeObject(change)); }});
  arrays.Finish({"problems", "changes"});
  std::cout << ", \"ok\": " << (result.sound() ? "true" : "false") << ", \"packages\": " << result.packages
            << ", \"entries\": " << result.entries << "}\n";
  return result.sound() ? kExitSuccess : kExitFailure;
}

// "1 changed, 2 added": the number of each kind of change there is.
std::string ChangeCounts(const VerifyResult& result) {
  std::string text;
  for (const MediaChange kind : {MediaChange::kChanged, MediaChange::kAdded, MediaChange::kRemoved, MediaChange::kMoved}) {
    const size_t count = result.changes[static_cast<size_t>(kind)];
    if (count > 0) text += (text.empty() ? "" : ", ") + std::to_string(count) + " " + MediaChangeName(kind);
  }
  return text;
}

int VerifyText(const VerifyOptions& options) {
  VerifyResult result;
  // As a user reads a diff: one line per file on stdout, the verdict on stderr.
  Verify(options, result,
         {[](const std::string& text) { PrintError(text); },
          [](const MediaDifference& change) {
            std::cout << MediaChangeName(change.change) << ": " << PrintableText(change.path)
                      << (change.detail.empty() ? "" : " (" + change.detail + ")") << "\n";
          }});
  if (result.sound()) {
    if (options.quiet) return kExitSuccess;
    std::cout << options.container << ": OK, " << Counted(result.packages, "package") << ", "
              << Counted(result.entries, "file")
              << (options.media ? ", the same as packing " + *options.media + " gives" : "") << "\n";
    return kExitSuccess;
  }
  if (result.problems == 0) {
    PrintError(options.container + ": not what packing " + *options.media + " gives: " + ChangeCounts(result));
  }
  return kExitFailure;
}

}  // namespace

int RunVerifyCommand(const std::vector<std::string>& arguments) {
  return RunSubcommand(arguments, kVerifyUsage, ParseVerifyOptions, [](const VerifyOptions& options) {
    return options.json ? VerifyJson(options) : VerifyText(options);
  });
}

}  // namespace kestrix::cli
