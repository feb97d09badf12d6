// SPDX-License-Identifier: MIT
// kvq extract: writes the files of a container back to a folder, or with -O to stdout.
//   kvq extract [-f|--force] [--max-size SIZE] [--companions] WAD DIR [PATH...]
//   kvq extract -O|--to-stdout [--companions] [--max-size SIZE] WAD PATH...

#include <algorithm>
#include <atomic>
#include <iostream>

#include "cli/command.hpp"
#include "cli/read_progress.hpp"
#include "packing/container_extract.hpp"
#include "packing/container_reader.hpp"
#include "platform/confined_folder.hpp"
#include "platform/failure.hpp"
#include "platform/memory_reuse.hpp"
#include "platform/private_folder.hpp"

namespace kestrix::cli {
namespace {

// Unpacks a container into a folder or onto stdout and turns the outcome into an exit status.
// ParseExtractOptions settles which of the two it is and makes the PATH operands into patterns;
// Extract opens the container and hands it to ExtractToStdout or to ExtractContainer. The
// callbacks given to ExtractContainer print paths, report and count problems and move the progress
// bar, and that count decides between success and failure. The signal handlers share
// stop_requested with ExtractContainer, and StopSignal later tells a stopped run from a failed
// one.
constexpr const char* kExtractUsage =
    "usage: kvq extract [OPTION]... WAD DIR [PATH]...\n"
    "       kvq extract -O [OPTION]... WAD PATH...\n"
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
    "With PATHs, only the files at those paths below DIR, or below folders\n"
    "there, or that match them as shell wildcards ('sprites/*.png'; '*' also\n"
    "matches '/'; quote them). A PATH that takes nothing fails the run:\n"
    "\"kvq: PATH: not in the container\", and nothing is written.\n"
    "\n"
    "  -O, --to-stdout  write the bytes of the files that the PATHs take to\n"
    "                   stdout, one after the other, instead of to DIR\n"
    "      --companions a media file taken brings its companions\n"
    "  -q, --quiet      print no paths and no progress bar (which goes to\n"
    "                   stderr when that is a terminal)\n"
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

// `folder` stays empty with --to-stdout, and `selection.patterns` is empty when no PATH was given,
// which is possible only when extracting to a folder.
struct ExtractOptions {
  Request request = Request::kRun;
  std::string container;
  std::string folder;
  Overwrite overwrite = Overwrite::kNo;
  uint64_t max_size = kDefaultMaxUnpackedSize;
  bool to_stdout = false;
  bool quiet = false;
  ExtractSelection selection;
};

constexpr OptionSpec kExtractOptions[] = {
    {"force", 'f', OptionValue::kNone},
    {"max-size", 0, OptionValue::kRequired},
    {"to-stdout", 'O', OptionValue::kNone},
    {"companions", 0, OptionValue::kNone},
    {"quiet", 'q', OptionValue::kNone},
};

// A PATH operand as the patterns compare it: no leading "./", no trailing "/".
std::string PatternOf(std::string path) {
  while (path.starts_with("./")) path.erase(0, 2);
  while (path.size() > 1 && path.ends_with('/')) path.pop_back();
  // Tested after the stripping, so that "./" (now empty) and "//" (now "/") are refused too, while
  // "./sprites/" passes as "sprites".
  if (path.empty() || path == "." || path == "/") throw Failure("'" + path + "' names no file in the container");
  return path;
}

ExtractOptions ParseExtractOptions(const std::vector<std::string>& arguments) {
  ExtractOptions options;
  const std::vector<std::string> positional = ParseCommandLine(
      arguments, kExtractOptions, options.request, [&](std::string_view name, const std::string& value) {
        if (name == "force") options.overwrite = Overwrite::kYes;
        if (name == "max-size") options.max_size = ParseSize(value);
        if (name == "to-stdout") options.to_stdout = true;
        if (name == "companions") options.selection.companions = true;
        if (name == "quiet") options.quiet = true;
      });
  // Returns before the operands are counted, so that --help works without them.
  if (options.request != Request::kRun) return options;
  if (options.to_stdout) {
    // Both forms need two operands, but not the same two: here the second is a PATH, so a whole
    // container goes to stdout only when a pattern asks for it; below it is the folder, and PATHs
    // are optional.
    if (positional.size() < 2) throw Failure("extract --to-stdout takes a container file and a path");
    if (options.overwrite == Overwrite::kYes) throw Failure("--force has nothing to overwrite with --to-stdout");
  } else if (positional.size() < 2) {
    throw Failure("extract takes a container file and a folder");
  }
  options.container = positional[0];
  // "-O a.wad x y" has its patterns from index 1 on (x and y), "a.wad out x" from index 2 on (x),
  // as the folder comes between.
  const size_t first_path = options.to_stdout ? 1 : 2;
  if (!options.to_stdout) options.folder = positional[1];
  for (size_t i = first_path; i < positional.size(); ++i) options.selection.patterns.push_back(PatternOf(positional[i]));
  return options;
}

// -O: the files' bytes on stdout, as they are.
int ExtractToStdout(const ExtractOptions& options, const ContainerReader& reader) {
  // Has to come before the first byte: a stdout in text mode, as on Windows, would write each
  // newline byte as two bytes.
  UseBinaryStdout();
  // A refused write ends the run; FinishStdout says why.
  struct StdoutRefused {};
  size_t problems = 0;
  try {
    problems = ExtractToStream(
        reader, options.selection,
        [](const char* data, size_t size) {
          std::cout.write(data, static_cast<std::streamsize>(size));
          // Checked after each block, so that a closed pipe stops the unpacking early. The type
          // thrown does not derive from std::exception, so a handler for those cannot take it for
          // a problem with the container.
          if (!StdoutProblem().empty()) throw StdoutRefused{};
        },
        [](const std::string& problem) { PrintError(problem); }, options.max_size);
  } catch (const StdoutRefused&) {
    return kExitFailure;
  }
  // Bytes already written stay on stdout; the status alone tells the reader of a pipe that they
  // may not be complete.
  return problems == 0 ? kExitSuccess : kExitFailure;
}

// Set by the signal handlers.
std::atomic<bool> stop_requested{false};

int Extract(const ExtractOptions& options) {
  // Installed before the container is opened, so that a signal during the opening is noted as
  // well.
  InstallStopHandler(&stop_requested);
  // Every record's package and files are read into blocks of some size and
  // freed again: they are kept for the next record rather than handed back.
  KeepFreedMemoryForReuse();
  // A failure to open is thrown past the try below and on to the caller, so the closing "nothing
  // was extracted" is not printed for it.
  const ContainerReader reader = ContainerReader::OpenFile(options.container);
  if (options.to_stdout) return ExtractToStdout(options, reader);
  // Each problem is told as it is found, and counted.
  size_t problems = 0;
  bool exists = false;
  ReadProgress bar(options.quiet);
  // Tells an existing file by the end of the message, so this text must stay in step with the code
  // that words the problem. Once set, `exists` stays set through later problems of other kinds.
  const auto tell = [&](const std::string& problem) {
    bar.Clear();
    PrintError(problem);
    ++problems;
    exists = exists || problem.ends_with(": exists already");
  };
  try {
    ExtractContainer(
        reader, options.folder, options.overwrite,
        [&](const std::string& relative_path) {
          bar.Clear();
          if (!options.quiet) std::cout << PrintableText(relative_path) << "\n";
        },
        tell, options.max_size, &stop_requested, options.selection, [&](const ExtractProgress& progress) {
          // `bytes` has two meanings: the total in the report that begins the bar, and the size of
          // one step in the others.
          if (progress.begins) {
            bar.Begin(progress.packages, progress.bytes);
          } else {
            bar.Step(progress.bytes);
          }
        });
  } catch (const Failure& failure) {
    bar.Clear();
    // Whatever was written has been removed again.
    if (const int signal_number = StopSignal(); signal_number != 0) {
      PrintError(TextWithReason(failure));
      // Ctrl-C is signal 2, which gives 128 + 2 = 130. Returning here skips `tell`, so a stopped
      // run is not counted as a problem and gets no hint about --force.
      return kExitSignalBase + signal_number;
    }
    // Counts the failure too; without that, the test below would report success.
    tell(TextWithReason(failure));
  }
  bar.Clear();
  // StopSignal is asked only after a failure, so a signal that comes too late to stop the
  // extraction leaves it a success.
  if (problems == 0) return kExitSuccess;
  PrintError(std::string("nothing was extracted") +
             (exists ? "; --force overwrites files that exist already" : ""));
  return kExitFailure;
}

}  // namespace

int RunExtractCommand(const std::vector<std::string>& arguments) {
  return RunSubcommand(arguments, kExtractUsage, ParseExtractOptions, Extract);
}

}  // namespace kestrix::cli
