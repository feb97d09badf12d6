// kvq: the headless Kestrix tool for build pipelines.

#include <clocale>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "cli/command.hpp"

namespace kestrix::cli {
namespace {

const Command kCommands[] = {
    {"pack", "pack a media folder into a container", RunPackCommand},
    {"list", "list the packages of a container", RunListCommand},
    {"verify", "check a container, optionally against its media folder", RunVerifyCommand},
    {"extract", "write the files of a container back to a folder", RunExtractCommand},
};

// The project's version, from its CMake project.
constexpr const char* kVersion = "kvq " KESTRIX_VERSION;

void PrintUsage(std::ostream& out) {
  out << "usage: kvq <command> [arguments]\n"
         "       kvq --help | --version\n"
         "\n"
         "Packs a folder tree of game media into one container file (.wad) for AGK,\n"
         "and lists, checks and unpacks such containers.\n"
         "\n"
         "commands:\n";
  for (const Command& command : kCommands) {
    out << "  " << command.name << std::string(10 - std::strlen(command.name), ' ')
        << command.summary << "\n";
  }
  out << "\nRun 'kvq <command> --help' for the command's options.\n";
}

int Main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.empty()) {
    PrintUsage(std::cerr);
    return kExitUsage;
  }
  if (arguments[0] == "--help" || arguments[0] == "-h") {
    PrintUsage(std::cout);
    return kExitSuccess;
  }
  if (arguments[0] == "--version") {
    std::cout << kVersion << "\n";
    return kExitSuccess;
  }
  for (const Command& command : kCommands) {
    if (arguments[0] == command.name) {
      return command.run({arguments.begin() + 1, arguments.end()});
    }
  }
  PrintError("unknown command '" + arguments[0] + "'; see 'kvq --help'");
  return kExitUsage;
}

}  // namespace
}  // namespace kestrix::cli

int main(int argc, char** argv) { return kestrix::cli::Main(argc, argv); }
