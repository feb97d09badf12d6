// kvq extract [-f|--force] [--max-size SIZE] WAD DIR

#include <algorithm>
#include <atomic>
#include <iostream>

#include "cli/command.hpp"
#include "packing/container_extract.hpp"
#include "packing/container_reader.hpp"
#include "platform/confined_folder.hpp"
#include "platform/failure.hpp"
#include "platform/private_folder.hpp"

namespace kestrix::cli {
namespace {

constexpr const char* kExtractUsage =
    "usage: kvq extract [OPTION]... WAD DIR\n"
    "\n"
    "Writes every file of every package in the container WAD below the folder\n"
    "DIR (created when missing), each in the folder of its media file's\n"
    "relative path, and prints each path written. The whole container is\n"
    "checked first: when anything is wrong with it, or the files would not\n"
    "fit on DIR's file system, nothing is written. Names that would lead\n"
    "outside DIR are refused, and so are links inside DIR. All or nothing:\n"
    "when a write fails, whatever was written is removed again. Each file\n"
    "gets the modification time its entry stores.\n"
    "\n"
    "Ctrl-C, SIGTERM or SIGHUP stops the run the same way: every file and\n"
    "folder it made goes again and files that --force replaced are put back.\n"
    "Temporary files that a killed extraction left in the folders written to\n"
    "are removed.\n"
    "\n"
    "  -f, --force      overwrite files that exist already\n"
    "  --max-size SIZE  refuse a container whose entries unpack to more than\n"
    "                   SIZE bytes in all (K, M, G, T: KiB, MiB, ...); 8G unless given\n"
    "\n"
    "  -h, --help       print this help\n"
    "  -V, --version    print the version\n"
    "\n"
    "exit status: 0 done; 1 nothing or not everything was extracted, or stdout\n"
    "             cannot be written; 2 bad usage; 130 stopped by Ctrl-C (128 +\n"
    "             the signal: 143 SIGTERM, 129 SIGHUP)\n";

struct ExtractOptions {
  Request request = Request::kRun;
  std::string container;
  std::string folder;
  Overwrite overwrite = Overwrite::kNo;
  uint64_t max_size = kDefaultMaxUnpackedSize;
};

constexpr OptionSpec kExtractOptions[] = {
    {"force", 'f', OptionValue::kNone},
    {"max-size", 0, OptionValue::kRequired},
};

ExtractOptions ParseExtractOptions(const std::vector<std::string>& arguments) {
  ExtractOptions options;
  const std::vector<std::string> positional = ParseCommandLine(
      arguments, kExtractOptions, options.request, [&](std::string_view name, const std::string& value) {
        if (name == "force") options.overwrite = Overwrite::kYes;
        if (name == "max-size") options.max_size = ParseSize(value);
      });
  if (options.request != Request::kRun) return options;
  if (positional.size() != 2) throw Failure("extract takes a container file and a folder");
  options.container = positional[0];
  options.folder = positional[1];
  return options;
}

// Set by the signal handlers.
std::atomic<bool> stop_requested{false};

int Extract(const ExtractOptions& options) {
  InstallStopHandler(&stop_requested);
  const ContainerReader reader = ContainerReader::OpenFile(options.container);
  std::vector<std::string> problems;
  try {
    problems = ExtractContainer(
        reader, options.folder, options.overwrite,
        [](const std::string& relative_path) { std::cout << PrintableText(relative_path) << "\n"; },
        options.max_size, &stop_requested);
  } catch (const Failure& failure) {
    // Whatever was written has been removed again.
    if (const int signal_number = StopSignal(); signal_number != 0) {
      PrintError(TextWithReason(failure));
      return kExitSignalBase + signal_number;
    }
    problems.push_back(TextWithReason(failure));
  }
  if (problems.empty()) return kExitSuccess;
  bool exists = false;
  for (const std::string& problem : problems) {
    PrintError(problem);
    exists = exists || problem.ends_with(": exists already");
  }
  PrintError(std::string("nothing was extracted") +
             (exists ? "; --force overwrites files that exist already" : ""));
  return kExitFailure;
}

}  // namespace

int RunExtractCommand(const std::vector<std::string>& arguments) {
  return RunSubcommand(arguments, kExtractUsage, ParseExtractOptions, Extract);
}

}  // namespace kestrix::cli
