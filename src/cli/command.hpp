#pragma once

// The subcommands of kvq. Each lives in a file of its own and is listed in
// the table in main.cpp; main only finds one and returns its exit status.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/failure.hpp"

namespace kestrix::cli {

// Exit statuses shared by every subcommand.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;     // the command failed
inline constexpr int kExitUsage = 2;       // the command line was wrong
inline constexpr int kExitLoggedErrors = 3;  // done, but "** Error: " lines were logged

struct Command {
  const char* name;
  const char* summary;
  int (*run)(const std::vector<std::string>& arguments);  // arguments after the name
};

// Writes "kvq: <text>" and a line break to stderr.
void PrintError(const std::string& text);

// True when the arguments ask for the command's usage ("--help" or "-h").
bool WantsHelp(const std::vector<std::string>& arguments);

// Reports a usage error: "kvq: <reason>" and the first line of `usage` on
// stderr. Returns kExitUsage.
int UsageError(const std::string& reason, const std::string& usage);

// Writes `usage` to stdout. Returns kExitSuccess.
int PrintUsage(const std::string& usage);

// The frame every subcommand shares: "--help" or "-h" prints `usage`; a
// command line that `parse` refuses with a Failure is a usage error;
// otherwise `run` gets the parsed options and returns the exit status, and
// whatever it throws is printed and ends with kExitFailure.
template <typename Parse, typename Run>
int RunSubcommand(const std::vector<std::string>& arguments, const std::string& usage, Parse parse,
                  Run run) {
  if (WantsHelp(arguments)) return PrintUsage(usage);
  std::optional<std::invoke_result_t<Parse, const std::vector<std::string>&>> options;
  try {
    options.emplace(parse(arguments));
  } catch (const Failure& failure) {
    return UsageError(failure.what(), usage);
  }
  try {
    return run(*options);
  } catch (const std::exception& failure) {
    PrintError(failure.what());
    return kExitFailure;
  }
}

// Parses a whole non-negative decimal number, or throws
// Failure("'<text>' is not a valid integer value").
unsigned ParseCount(const std::string& text);

// Parses a size for --max-size: a whole number of bytes, or of KiB, MiB,
// GiB or TiB with the suffix K, M, G or T ("512M"). Throws
// Failure("'<text>' is not a valid size").
uint64_t ParseSize(const std::string& text);

int RunPackCommand(const std::vector<std::string>& arguments);
int RunListCommand(const std::vector<std::string>& arguments);
int RunVerifyCommand(const std::vector<std::string>& arguments);
int RunExtractCommand(const std::vector<std::string>& arguments);

}  // namespace kestrix::cli
