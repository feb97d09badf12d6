// SPDX-License-Identifier: MIT
#pragma once

// The subcommands of kvq. Each lives in a file of its own and is listed in
// the table in main.cpp; main only finds one and returns its exit status.

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/failure.hpp"

namespace kestrix::cli {

// Exit statuses shared by every subcommand.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;     // the command failed, or stdout could not be written
inline constexpr int kExitUsage = 2;       // the command line was wrong
inline constexpr int kExitLoggedErrors = 3;  // done, but "** Error: " lines were logged
// A run stopped by a signal exits with 128 + the signal's number: 130 for
// Ctrl-C (SIGINT), 143 for SIGTERM, 129 for SIGHUP.
inline constexpr int kExitSignalBase = 128;

// "kvq 0.4": the project's version, from its CMake project.
inline constexpr const char* kVersionText = "kvq " KESTRIX_VERSION;

struct Command {
  const char* name;
  const char* summary;
  int (*run)(const std::vector<std::string>& arguments);  // arguments after the name
};

// Writes "kvq: <text>" and a line break to stderr, after whatever stdout
// still holds.
void PrintError(const std::string& text);

// What a command line asks for besides its own work.
enum class Request { kRun, kHelp, kVersion };

enum class OptionValue { kNone, kRequired };

// One option of a command: --name, and -letter unless letter is 0.
struct OptionSpec {
  const char* name;
  char letter;
  OptionValue value;
};

// Reads a command line the GNU way, with getopt_long: --name, --name=value
// and --name value, unique abbreviations of long names, -x, -xVALUE and
// -x VALUE, grouped letters (-qf); options and operands in any order, "--"
// ends the options. Every table gets --help/-h and --version/-V; the first
// of them ends the reading and sets `request`. `take(name, value)` gets each
// other option in order, by its long name (value empty for a flag), and may
// throw Failure for a bad value. Returns the operands in order. Throws
// Failure("unknown option ..."), ("ambiguous option ..."), ("... needs a
// value") or ("... takes no value").
std::vector<std::string> ParseCommandLine(const std::vector<std::string>& arguments,
                                          std::span<const OptionSpec> options, Request& request,
                                          const std::function<void(std::string_view, const std::string&)>& take);

// Reports a usage error: "kvq: <reason>" and the first line of `usage` on
// stderr. Returns kExitUsage.
int UsageError(const std::string& reason, const std::string& usage);

// Makes std::cout write to file descriptor 1 through a buffer that keeps the
// reason of the first refused write, and makes a closed pipe such a refusal
// (SIGPIPE is ignored). Call once, before anything is written.
void UseStdoutBuffer();

// Makes stdout take bytes as they are: on Windows no line ends are turned
// into CR LF; elsewhere nothing to do.
void UseBinaryStdout();

// Writes `text` to stdout. Returns kExitSuccess, or kExitFailure after an
// error message when stdout cannot be written.
int PrintToStdout(const std::string& text);

// Flushes stdout. Returns `status`, or kExitFailure after "kvq: Cannot write
// to stdout: <reason>" on stderr when stdout refused a write (a full disk,
// a closed pipe).
int FinishStdout(int status);

// The reason stdout refused a write, or "" while it took everything.
std::string StdoutProblem();

// The frame every subcommand shares: `parse` turns the arguments into the
// command's options (a struct with a `request` member), or throws Failure
// for a usage error; --help prints `usage`, --version the version;
// otherwise `run` gets the options and returns the exit status, and
// whatever it throws is printed and ends with kExitFailure. A failed write
// to stdout ends with kExitFailure too.
template <typename Parse, typename Run>
int RunSubcommand(const std::vector<std::string>& arguments, const std::string& usage, Parse parse,
                  Run run) {
  std::optional<std::invoke_result_t<Parse, const std::vector<std::string>&>> options;
  try {
    options.emplace(parse(arguments));
  } catch (const Failure& failure) {
    return UsageError(failure.what(), usage);
  }
  if (options->request == Request::kHelp) return PrintToStdout(usage);
  if (options->request == Request::kVersion) return PrintToStdout(std::string(kVersionText) + "\n");
  int status = kExitFailure;
  try {
    status = run(*options);
  } catch (const std::exception& failure) {
    PrintError(TextWithReason(failure));
  }
  return FinishStdout(status);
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
int RunDiffCommand(const std::vector<std::string>& arguments);

}  // namespace kestrix::cli
