// SPDX-License-Identifier: MIT
// kvq diff [OPTION]... OLD.wad NEW.wad: what a game would read differently.

#include <iostream>
#include <optional>

#include "cli/command.hpp"
#include "cli/json_text.hpp"
#include "cli/read_progress.hpp"
#include "packing/container_check.hpp"
#include "packing/container_diff.hpp"
#include "packing/container_reader.hpp"
#include "platform/failure.hpp"

namespace kestrix::cli {
namespace {

// Streams the differences between two containers to stdout while they are being compared, and sums
// the run up in an exit status. RunDiffCommand gives RunSubcommand the parser and the runner;
// RunDiff calls Diff with a callback that prints each difference as a text line or as an item of a
// JSON array. Diff returns a count or throws, and RunDiff makes either into the status. With
// --json the object is begun before the containers are opened and ended after the comparison,
// failed or not.
constexpr const char* kDiffUsage =
    "usage: kvq diff [OPTION]... OLD NEW\n"
    "\n"
    "Compares the containers OLD and NEW by what they hold: the media files by\n"
    "their paths, each with its companions, by their unpacked bytes. Entry\n"
    "times and attributes, compression and the order of the packages are not\n"
    "compared. Each media file that differs gets one line on stdout, in OLD's\n"
    "order: \"added: PATH\" (only in NEW), \"removed: PATH\" (only in OLD) or\n"
    "\"changed: PATH\" (other bytes, or companions that came, went or changed).\n"
    "Every package of both is unpacked and its CRCs checked.\n"
    "\n"
    "  --max-size SIZE  refuse a container whose entries unpack to more than\n"
    "                   SIZE bytes in all (K, M, G, T: KiB, MiB, ...); 8G unless given\n"
    "  --json           the result as one JSON object on stdout\n"
    "  -q, --quiet      no progress bar (which goes to stderr when that is a\n"
    "                   terminal)\n"
    "  -h, --help       print this help\n"
    "  -V, --version    print the version\n"
    "\n"
    "exit status: 0 the same; 1 they differ; 2 trouble: bad usage, a container\n"
    "             that cannot be read or is damaged, or stdout cannot be written\n";

// diff's own meaning of the exit statuses, as diff(1) has them.
constexpr int kExitSame = 0;
constexpr int kExitDiffer = 1;
// Outranks kExitDiffer: a run that printed differences and then failed ends with this.
constexpr int kExitTrouble = 2;

struct DiffOptions {
  Request request = Request::kRun;
  std::string old_container;
  std::string new_container;
  uint64_t max_size = kDefaultMaxUnpackedSize;
  bool json = false;
  bool quiet = false;
};

// A 0 stands where an option has no short form. --help and --version are not in the table; they
// show up in `request`.
constexpr OptionSpec kDiffOptions[] = {
    {"max-size", 0, OptionValue::kRequired},
    {"json", 0, OptionValue::kNone},
    {"quiet", 'q', OptionValue::kNone},
};

DiffOptions ParseDiffOptions(const std::vector<std::string>& arguments) {
  DiffOptions options;
  const std::vector<std::string> positional = ParseCommandLine(
      arguments, kDiffOptions, options.request, [&](std::string_view name, const std::string& value) {
        if (name == "max-size") options.max_size = ParseSize(value);
        if (name == "json") options.json = true;
        if (name == "quiet") options.quiet = true;
      });
  // The operands are not looked at unless the command is to run, so "kvq diff --help" needs no
  // containers.
  if (options.request != Request::kRun) return options;
  if (positional.size() != 2) throw Failure("diff takes two container files");
  options.old_container = positional[0];
  options.new_container = positional[1];
  return options;
}

// Compares the containers, handing each difference to `difference` as it is
// found; returns how many there were, or throws what kept the containers
// from being compared (after the differences found before it).
size_t Diff(const DiffOptions& options, const DifferenceSink& difference) {
  const ContainerReader old_reader = ContainerReader::OpenFile(options.old_container);
  const ContainerReader new_reader = ContainerReader::OpenFile(options.new_container);
  // The limit holds for each container by itself, not for their sum: with 8G, two containers of 5G
  // each pass. Both are checked before the comparison starts.
  for (const ContainerReader* reader : {&old_reader, &new_reader}) {
    if (std::optional<std::string> problem = UnpackedSizeProblem(*reader, options.max_size)) throw Failure(*problem);
  }
  ReadProgress bar(options.quiet || options.json);
  uint64_t bytes = 0;
  // The bar covers both containers, so its total is the sum over the records of both: 3 records in
  // OLD and 4 in NEW begin a bar of 7.
  for (const ContainerReader* reader : {&old_reader, &new_reader}) {
    for (size_t index = 0; index < reader->records().size(); ++index) bytes += reader->records().Size(index);
  }
  bar.Begin(old_reader.records().size() + new_reader.records().size(), bytes);
  size_t count = 0;
  CompareContainers(
      old_reader, new_reader,
      [&](const MediaDifference& change) {
        // The bar goes before the line is printed, as both may be on the same terminal.
        bar.Clear();
        ++count;
        difference(change);
      },
      [&bar](uint64_t size) { bar.Step(size); });
  return count;
}

// The problem as a JSON object: the container it concerns, by its name as
// given, and what is wrong with it.
std::string ProblemObject(const DiffOptions& options, const std::string& text) {
  // Finds the container by how the message begins: with OLD "a.wad", the text "a.wad: bad CRC"
  // gives the path "a.wad" and the reason "bad CRC". The ": " in the prefix keeps "a.wad" from
  // matching a message about "a.wad2". OLD is tried first, so it wins when both names are the
  // same.
  for (const std::string& container : {options.old_container, options.new_container}) {
    for (const std::string& start : {container + ": ", "Cannot open file " + container + ": "}) {
      if (text.starts_with(start)) return JsonProblem(container, std::string_view(text).substr(start.size()), text);
    }
  }
  return JsonProblem(options.old_container, text, text);
}

// The changes are written as they are found, then what kept the containers
// from being compared, if anything; diff(1) likewise names the differences it
// found before the trouble.
int RunDiff(const DiffOptions& options) {
  std::optional<std::string> problem;
  size_t changes = 0;
  // Holds a value only with --json; the code below tests it to choose between the two forms.
  std::optional<JsonArrays> arrays;
  if (options.json) {
    std::cout << "{" << JsonName("old", options.old_container) << ", " << JsonName("new", options.new_container);
    arrays.emplace(std::cout);
  }
  try {
    changes = Diff(options, [&](const MediaDifference& change) {
      if (arrays) {
        arrays->Add("changes", "{" + JsonName("path", change.path) + ", \"change\": \"" +
                                   MediaChangeName(change.change) + "\", \"detail\": " +
                                   (change.detail.empty() ? "null" : JsonString(change.detail)) + "}");
      } else if (StdoutProblem().empty()) {
        // Once stdout has refused a write no further line is tried, but the comparison still runs
        // to its end.
        std::cout << MediaChangeName(change.change) << ": " << PrintableText(change.path) << "\n";
      }
    });
  } catch (const std::exception& failure) {
    // Takes every std::exception, not just Failure, so that running out of memory, too, leaves a
    // JSON object that is closed properly.
    problem = TextWithReason(failure);
  }
  // The problem is tested first because `changes` is still 0 when Diff throws, even after
  // differences were printed; testing the count first would report such a run as the same.
  const int status = problem ? kExitTrouble : changes == 0 ? kExitSame : kExitDiffer;
  if (arrays) {
    // The problem has to be added before Finish, which fills in the arrays that got no item: two
    // equal containers give "changes": [] and "problems": [].
    if (problem) arrays->Add("problems", ProblemObject(options, *problem));
    arrays->Finish({"changes", "problems"});
    std::cout << ", \"same\": " << (status == kExitSame ? "true" : "false") << ", \"exit_status\": " << status
              << "}\n";
  } else if (problem) {
    PrintError(*problem);
  }
  return status;
}

}  // namespace

int RunDiffCommand(const std::vector<std::string>& arguments) {
  const int status = RunSubcommand(arguments, kDiffUsage, ParseDiffOptions, [](const DiffOptions& options) {
    // Catches what RunDiff throws outside its own try, such as a failure while the JSON is being
    // ended. It becomes 2 here because 1 would tell a script that the containers differ.
    try {
      return RunDiff(options);
    } catch (const std::exception& failure) {
      PrintError(TextWithReason(failure));
      return kExitTrouble;
    }
  });
  // A stdout that refused a write is trouble, not a difference.
  return StdoutProblem().empty() ? status : kExitTrouble;
}

}  // namespace kestrix::cli
