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

uint64_t ParseSize(const std::string& text) {
  const auto invalid = [&] { return Failure("'" + text + "' is not a valid size"); };
  const size_t digits = std::min(text.find_first_not_of("0123456789"), text.size());
  if (digits == 0 || digits > 15) throw invalid();
  uint64_t value = 0;
  for (size_t i = 0; i < digits; ++i) value = value * 10 + static_cast<uint64_t>(text[i] - '0');
  if (digits == text.size()) return value;
  static const std::string kUnits = "KMGT";
  const size_t unit = kUnits.find(text[digits]);
  if (unit == std::string::npos || digits + 1 != text.size()) throw invalid();
  const unsigned shift = 10 * static_cast<unsigned>(unit + 1);
  if (value > (UINT64_MAX >> shift)) throw invalid();
  return value << shift;
}

}  // namespace kestrix::cli
