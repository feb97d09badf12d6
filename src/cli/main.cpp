// SPDX-License-Identifier: MIT
// kvq: the headless Kestrix tool for build pipelines.

#include <clocale>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "platform/local_time.hpp"

namespace kestrix::cli {
namespace {

// Starts the command-line tool: options before the command word are handled first, then the word
// is looked up in this table and the matching function gets the arguments after it. The usage text
// is built from the same table, so a new entry becomes both callable and listed, in table order.
// The function's return value becomes the exit status of the process.
const Command kCommands[] = {
    {"pack", "pack a media folder into a container", RunPackCommand},
    {"list", "list the packages of a container", RunListCommand},
    {"verify", "check a container, optionally against its media folder", RunVerifyCommand},
    {"extract", "write the files of a container back to a folder", RunExtractCommand},
    {"diff", "compare two containers by the files they hold", RunDiffCommand},
};

std::string Usage() {
  std::ostringstream out;
  out << "usage: kvq COMMAND [OPTION]... [ARGUMENT]...\n"
         "       kvq help [COMMAND] | --help | --version\n"
         "\n"
         "Packs a folder tree of game media into one container file (.wad) for AGK,\n"
         "and lists, checks, compares and unpacks such containers.\n"
         "\n"
         "commands:\n";
  for (const Command& command : kCommands) {
    // Pads the name to ten columns: "extract" has 7 letters and gets 3 spaces. A name longer than
    // ten would wrap the unsigned subtraction into a huge count, and the string constructor would
    // throw.
    out << "  " << command.name << std::string(10 - std::strlen(command.name), ' ') << command.summary << "\n";
  }
  out << "\n"
         "Every command takes -h/--help (its own usage) and -V/--version.\n"
         "Run 'kvq help COMMAND' for a command's options and exit statuses.\n";
  return out.str();
}

const Command* Find(const std::string& name) {
  for (const Command& command : kCommands) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

int UnknownCommand(const std::string& name) {
  PrintError("unknown command '" + name + "'; see 'kvq --help'");
  return kExitUsage;
}

// "kvq help" and "kvq help COMMAND".
int Help(const std::vector<std::string>& arguments) {
  // The word "help" is itself in the list, so size 1 is a bare "kvq help" and size 3 is one
  // command too many.
  if (arguments.size() > 2) return UsageError("help takes at most one command", Usage());
  if (arguments.size() == 1) return PrintToStdout(Usage());
  const Command* command = Find(arguments[1]);
  // The command prints its own usage, as for "kvq COMMAND --help", so no second copy of it is kept
  // here.
  return command != nullptr ? command->run({"--help"}) : UnknownCommand(arguments[1]);
}

int Main(int argc, char** argv) {
  KeepLocalTimeZone();
  std::setlocale(LC_ALL, "");
  UseStdoutBuffer();
  std::vector<std::string> arguments(argv + 1, argv + argc);
  // Options before the command: --help, --version and their short forms.
  size_t options = 0;
  while (options < arguments.size() && arguments[options].starts_with("-") && arguments[options] != "-") ++options;
  try {
    Request request = Request::kRun;
    const std::vector<std::string> leading(arguments.begin(), arguments.begin() + static_cast<long>(options));
    // The option list is empty, so the callback has nothing to store; the call serves to set the
    // request or to throw on a bad option.
    ParseCommandLine(leading, {}, request, [](std::string_view, const std::string&) {});
    if (request == Request::kHelp) return PrintToStdout(Usage());
    if (request == Request::kVersion) return PrintToStdout(std::string(kVersionText) + "\n");
  } catch (const Failure& failure) {
    return UsageError(failure.what(), Usage());
  }
  arguments.erase(arguments.begin(), arguments.begin() + static_cast<long>(options));
  if (arguments.empty()) {
    std::fputs(Usage().c_str(), stderr);
    return kExitUsage;
  }
  // Tested before the lookup because "help" has no entry in the table.
  if (arguments[0] == "help") return Help(arguments);
  const Command* command = Find(arguments[0]);
  if (command == nullptr) return UnknownCommand(arguments[0]);
  // For "kvq pack -q in out" the command receives "-q", "in", "out".
  return command->run({arguments.begin() + 1, arguments.end()});
}

}  // namespace
}  // namespace kestrix::cli

int main(int argc, char** argv) { return kestrix::cli::Main(argc, argv); }
