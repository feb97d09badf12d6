// kvq pack MEDIA OUT [--jobs N] [--quiet] [--work-dir DIR] [--fresh]

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "cli/command.hpp"
#include "packing/pack_run.hpp"
#include "platform/failure.hpp"
#include "platform/program_folder.hpp"
#include "platform/private_folder.hpp"
#include "platform/program_places.hpp"
#include "platform/temporary_folder.hpp"

namespace kestrix::cli {
namespace {

constexpr const char* kPackUsage =
    "usage: kvq pack MEDIA OUT [--jobs N] [--quiet] [--work-dir DIR] [--fresh]\n"
    "\n"
    "Packs every media file below the folder MEDIA, with its sprite-sheet\n"
    "companions, into the container OUT. The run's log goes to stdout.\n"
    "When OUT already is a container, the packages of unchanged media files\n"
    "are taken from it instead of being compressed again; the result is the\n"
    "same as that of a fresh pack.\n"
    "\n"
    "  --jobs N        build packages with up to N workers, 1 to 1024 (default\n"
    "                  and most: one per core)\n"
    "  --quiet         print no log and no progress bar\n"
    "  --work-dir DIR  make the private work folder inside DIR (created when\n"
    "                  missing) instead of inside the temporary folder\n"
    "  --fresh         compress every file, taking nothing from OUT\n"
    "\n"
    "Ctrl-C, SIGTERM, SIGHUP or a closed stdout stops the run; it then removes\n"
    "what it wrote and leaves OUT as it was.\n"
    "\n"
    "exit status: 0 done; 1 the run failed or was stopped; 2 bad usage;\n"
    "             3 done, but the log holds \"** Error: \" lines\n";

// More workers than this is no plan but a slip of the finger.
constexpr unsigned kMostJobs = 1024;

struct PackOptions {
  std::string media;
  std::string output;
  unsigned jobs = 0;
  bool quiet = false;
  bool fresh = false;
  std::optional<std::string> work_dir;
};

// Parses the arguments after "pack". Throws Failure with the reason.
PackOptions ParsePackOptions(const std::vector<std::string>& arguments) {
  PackOptions options;
  std::vector<std::string> positional;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    const auto value = [&]() -> const std::string& {
      if (i + 1 >= arguments.size()) throw Failure(argument + " needs a value");
      return arguments[++i];
    };
    if (argument == "--jobs") {
      options.jobs = ParseCount(value());
      if (options.jobs == 0) throw Failure("--jobs needs at least 1");
      if (options.jobs > kMostJobs) throw Failure("--jobs takes at most " + std::to_string(kMostJobs));
    } else if (argument == "--quiet") {
      options.quiet = true;
    } else if (argument == "--fresh") {
      options.fresh = true;
    } else if (argument == "--work-dir") {
      options.work_dir = value();
    } else if (argument.starts_with("--") && argument.size() > 2) {
      throw Failure("unknown option " + argument);
    } else {
      positional.push_back(argument);
    }
  }
  // An empty media folder text would make the root "/", the whole file system.
  if (positional.size() != 2 || positional[0].empty() || positional[1].empty()) {
    throw Failure("pack takes a media folder and an output file");
  }
  options.media = positional[0];
  options.output = positional[1];
  return options;
}

// Set by the signal handlers and by a log line that stdout refused.
std::atomic<bool> stop_requested{false};

// The run's channels on a terminal: the log on stdout, a progress bar on
// stderr when stderr is a terminal, the archive component's messages on stderr.
class TerminalChannels : public RunChannels {
 public:
  explicit TerminalChannels(bool quiet) : quiet_(quiet), bar_(!quiet && isatty(STDERR_FILENO)) {}
  ~TerminalChannels() override { ClearBar(); }

  int error_lines() const { return error_lines_; }

  void AppendLog(const std::string& line) override {
    if (line.starts_with("** Error: ")) ++error_lines_;
    if (quiet_) return;
    ClearBar();
    std::cout << line << std::endl;
    // Nobody reads the log any more (a closed pipe or terminal): a stop.
    if (!std::cout) stop_requested = true;
    DrawBar();
  }
  void ClearLog() override {}
  void SetProgressMinimum(int minimum) override { minimum_ = minimum; }
  void SetProgressMaximum(int maximum) override { maximum_ = maximum; }
  void SetProgressPosition(int position) override {
    position_ = position;
    DrawBar();
  }
  void StepProgress() override {
    ++position_;
    DrawBar();
  }
  void Pump() override {}
  void SetStartControl(StartControl) override {}
  void ShowArchiveMessage(MessageKind, const std::string& text) override {
    ClearBar();
    PrintError(text);
    DrawBar();
  }

 private:
  void DrawBar() {
    if (!bar_ || maximum_ <= minimum_) return;
    constexpr int kWidth = 40;
    const int filled = static_cast<int>(
        static_cast<long long>(position_ - minimum_) * kWidth / (maximum_ - minimum_));
    std::cerr << "\r[" << std::string(static_cast<size_t>(filled), '#')
              << std::string(static_cast<size_t>(kWidth - filled), '.') << "] " << position_
              << "/" << maximum_ << std::flush;
    drawn_ = true;
  }
  void ClearBar() {
    if (!drawn_) return;
    std::cerr << "\r\033[K" << std::flush;
    drawn_ = false;
  }

  bool quiet_;
  bool bar_;
  bool drawn_ = false;
  int minimum_ = 0;
  int maximum_ = 0;
  int position_ = 0;
  int error_lines_ = 0;
};

constexpr const char* kPrivatePrefix = "kvq-";

int Pack(const PackOptions& options) {
  InstallStopHandler(&stop_requested);
  PackRunSettings settings;
  settings.source_folder = options.media;
  settings.output_file = options.output;
  settings.dll_directory = PlacesOf(ProgramFolder()).module_folder;
  settings.jobs = options.jobs;
  settings.reuse_packages = !options.fresh;
  settings.stop_requested = &stop_requested;
  std::string parent = options.work_dir.value_or(TemporaryFolder());
  while (parent.size() > 1 && parent.ends_with('/')) parent.pop_back();
  const PrivateFolder private_folder(parent, kPrivatePrefix);
  settings.work_folder = private_folder.path() + "/_kestrix";
  TerminalChannels channels(options.quiet);
  RunState state;
  PerformPackRun(settings, state, channels);
  return channels.error_lines() > 0 ? kExitLoggedErrors : kExitSuccess;
}

}  // namespace

int RunPackCommand(const std::vector<std::string>& arguments) {
  return RunSubcommand(arguments, kPackUsage, ParsePackOptions, Pack);
}

}  // namespace kestrix::cli
