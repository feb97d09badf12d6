#include "cli/command.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "platform/failure.hpp"

namespace kestrix::cli {

void PrintError(const std::string& text) {
  std::cout.flush();
  std::cerr << "kvq: " << text << "\n";
}

bool WantsHelp(const std::vector<std::string>& arguments) {
  return std::any_of(arguments.begin(), arguments.end(),
                     [](const std::string& argument) { return argument == "--help" || argument == "-h"; });
}

int PrintUsage(const std::string& usage) {
  std::cout << usage;
  return kExitSuccess;
}

int UsageError(const std::string& reason, const std::string& usage) {
  PrintError(reason);
  std::cerr << usage.substr(0, usage.find('\n') + 1);
  return kExitUsage;
}

unsigned ParseCount(const std::string& text) {
  const auto invalid = [&] { return Failure("'" + text + "' is not a valid integer value"); };
  if (text.empty() || text.size() > 9) throw invalid();
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') throw invalid();
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

}  // namespace kestrix::cli
