// SPDX-License-Identifier: MIT
// What kvq's subcommands share: the command line read with getopt_long, usage errors,
// standard output that keeps its first write failure, and counts and sizes read from text.
#include "cli/command.hpp"

#include <fcntl.h>
#include <getopt.h>
#ifdef _WIN32
#include <io.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <streambuf>

#include "platform/failure.hpp"

namespace kestrix::cli {

namespace {

constexpr OptionSpec kCommonOptions[] = {
    {"help", 'h', OptionValue::kNone},
    {"version", 'V', OptionValue::kNone},
};

// Long-only options get codes above every letter.
constexpr int kFirstLongOnlyCode = 256;

// The long names that begin with `typed` ("--fr" for "--fresh").
std::vector<std::string> LongNamesBeginningWith(std::string_view typed, std::span<const OptionSpec> options) {
  std::vector<std::string> names;
  for (const OptionSpec& option : options) {
    if (std::string_view(option.name).starts_with(typed)) names.push_back(std::string("--") + option.name);
  }
  return names;
}

// The reason getopt_long refused `argument` with '?'; `code` is getopt's optopt.
std::string RefusalText(const std::string& argument, int code, std::span<const OptionSpec> options) {
  if (argument.starts_with("--")) {
    const std::string typed = argument.substr(0, argument.find('='));
    if (code != 0) return typed + " takes no value";
    const std::vector<std::string> names = LongNamesBeginningWith(typed.substr(2), options);
    if (names.size() > 1) {
      std::string text = "ambiguous option " + typed + " (";
      for (size_t i = 0; i < names.size(); ++i) text += (i == 0 ? "" : ", ") + names[i];
      return text + ")";
    }
    return "unknown option " + typed;
  }
  return "unknown option -" + std::string(1, static_cast<char>(code));
}

// Standard output for every command: a buffer that goes to file descriptor 1
// with write(), so that the first refusal is kept with the system's own
// reason (a full disk, a closed pipe) however long ago it happened. After a
// refusal everything else is dropped and the stream reports failure.
class StdoutBuffer : public std::streambuf {
 public:
  StdoutBuffer() { setp(buffer_, buffer_ + sizeof buffer_); }
  int refused_with() const { return refused_with_; }

 protected:
  int_type overflow(int_type c) override {
    if (!Drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override { return Drain() ? 0 : -1; }

 private:
  bool Drain() {
    const char* data = pbase();
    size_t size = static_cast<size_t>(pptr() - pbase());
    setp(buffer_, buffer_ + sizeof buffer_);
    while (size > 0 && refused_with_ == 0) {
      const auto written = ::write(STDOUT_FILENO, data, static_cast<unsigned>(size));
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        refused_with_ = written < 0 ? errno : EIO;
        break;
      }
      data += written;
      size -= static_cast<size_t>(written);
    }
    return refused_with_ == 0;
  }

  char buffer_[65536];
  int refused_with_ = 0;
};

StdoutBuffer* stdout_buffer = nullptr;

}  // namespace

void UseStdoutBuffer() {
  // Never destroyed: std::cout is flushed once more after every static
  // object is gone, and must still find its buffer then.
  static StdoutBuffer* const buffer = new StdoutBuffer;
  stdout_buffer = buffer;
  std::cout.rdbuf(buffer);
#ifdef SIGPIPE
  // A closed pipe is a write that fails with its reason, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

void UseBinaryStdout() {
#ifdef _WIN32
  std::cout.flush();
  _setmode(STDOUT_FILENO, _O_BINARY);
#endif
}

void PrintError(const std::string& text) {
  std::cout.flush();
  // One write a line: a run may print millions of them.
  std::cerr << "kvq: " + text + "\n";
}

std::vector<std::string> ParseCommandLine(const std::vector<std::string>& arguments,
                                          std::span<const OptionSpec> command_options, Request& request,
                                          const std::function<void(std::string_view, const std::string&)>& take) {
  std::vector<OptionSpec> options(std::begin(kCommonOptions), std::end(kCommonOptions));
  options.insert(options.end(), command_options.begin(), command_options.end());
  // "-": operands come back in order as code 1, whatever POSIXLY_CORRECT
  // says; ":": a missing value comes back as ':', not '?'.
  std::string letters = "-:";
  std::vector<option> table;
  for (size_t i = 0; i < options.size(); ++i) {
    const OptionSpec& spec = options[i];
    const int has_value = spec.value == OptionValue::kRequired ? required_argument : no_argument;
    const int code = spec.letter != 0 ? spec.letter : kFirstLongOnlyCode + static_cast<int>(i);
    table.push_back({spec.name, has_value, nullptr, code});
    if (spec.letter != 0) letters += std::string(1, spec.letter) + (has_value ? ":" : "");
  }
  table.push_back({nullptr, 0, nullptr, 0});

  std::vector<std::string> texts = arguments;
  texts.insert(texts.begin(), "kvq");
  std::vector<char*> argv;
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(texts.size());

  std::vector<std::string> operands;
  request = Request::kRun;
  opterr = 0;
  optind = 0;  // a fresh start, also for a second command line in one process
  for (;;) {
    const int code = getopt_long(argc, argv.data(), letters.c_str(), table.data(), nullptr);
    if (code == -1) break;
    if (code == 1) {
      operands.push_back(optarg);
      continue;
    }
    const std::string argument = argv[std::max(1, optind - 1)];
    if (code == '?') throw Failure(RefusalText(argument, optopt, options));
    if (code == ':') {
      // A flag given a value ("--quiet=yes") comes back as ':' from some
      // getopt_long implementations (mingw-w64's), as '?' from glibc's.
      if (argument.starts_with("--") && argument.find('=') != std::string::npos) {
        throw Failure(argument.substr(0, argument.find('=')) + " takes no value");
      }
      throw Failure((argument.starts_with("--") ? argument : "-" + std::string(1, static_cast<char>(optopt))) +
                    " needs a value");
    }
    const auto spec = std::find_if(options.begin(), options.end(), [&](const OptionSpec& candidate) {
      return candidate.letter != 0 ? candidate.letter == code
                                   : code == kFirstLongOnlyCode + static_cast<int>(&candidate - options.data());
    });
    const std::string_view name = spec->name;
    if (name == "help" || name == "version") {
      request = name == "help" ? Request::kHelp : Request::kVersion;
      return operands;
    }
    take(name, optarg != nullptr && spec->value == OptionValue::kRequired ? std::string(optarg) : std::string());
  }
  for (int i = optind; i < argc; ++i) operands.push_back(argv[i]);
  return operands;
}

int UsageError(const std::string& reason, const std::string& usage) {
  PrintError(reason);
  std::cerr << usage.substr(0, usage.find('\n') + 1);
  return kExitUsage;
}

std::string StdoutProblem() {
  static int refused_with = 0;
  if (refused_with == 0 && stdout_buffer != nullptr) refused_with = stdout_buffer->refused_with();
  if (refused_with == 0 && (!std::cout || std::ferror(stdout))) refused_with = errno != 0 ? errno : EIO;
  return refused_with == 0 ? std::string() : SystemErrorText(refused_with);
}

int PrintToStdout(const std::string& text) {
  std::cout << text;
  return FinishStdout(kExitSuccess);
}

int FinishStdout(int status) {
  errno = 0;
  std::cout.flush();
  if (std::fflush(stdout) != 0 && std::cout) std::cout.setstate(std::ios::badbit);
  const std::string problem = StdoutProblem();
  if (problem.empty()) return status;
  std::cerr << "kvq: Cannot write to stdout: " << problem << "\n";
  return kExitFailure;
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
