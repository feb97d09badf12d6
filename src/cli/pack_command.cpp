// kvq pack MEDIA OUT [--jobs N] [--quiet] [--work-dir DIR] [--fresh]

#include <ftw.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "cli/command.hpp"
#include "packing/pack_run.hpp"
#include "platform/failure.hpp"
#include "platform/program_folder.hpp"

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
    "  --jobs N        build packages with N workers (default: one per core)\n"
    "  --quiet         print no log and no progress bar\n"
    "  --work-dir DIR  build the packages in the folder DIR (created when\n"
    "                  missing) instead of a fresh private temporary folder\n"
    "  --fresh         compress every file, taking nothing from OUT\n"
    "\n"
    "exit status: 0 done; 1 the run failed; 2 bad usage;\n"
    "             3 done, but the log holds \"** Error: \" lines\n";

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

// A fresh private folder in the system's temporary folder, removed with all it
// holds when the object goes.
class PrivateFolder {
 public:
  PrivateFolder() {
    const char* tmpdir = std::getenv("TMPDIR");
    std::string pattern = std::string(tmpdir != nullptr && *tmpdir ? tmpdir : "/tmp") + "/kvq-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      throw Failure("Cannot create a work folder in " + pattern.substr(0, pattern.rfind('/')));
    }
    path_ = pattern;
  }
  ~PrivateFolder() {
    nftw(
        path_.c_str(),
        [](const char* path, const struct stat*, int, struct FTW*) { return std::remove(path); },
        16, FTW_DEPTH | FTW_PHYS);
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::atomic<bool> stop_requested{false};

// Ctrl-C stops the run at the next package boundary, so that no temporary
// container is left behind; a second one ends the program at once.
void InstallStopHandler() {
  struct sigaction action {};
  action.sa_handler = [](int) { stop_requested = true; };
  action.sa_flags = SA_RESETHAND;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

int Pack(const PackOptions& options) {
  std::optional<PrivateFolder> private_folder;
  PackRunSettings settings;
  settings.source_folder = options.media;
  settings.output_file = options.output;
  settings.dll_directory = ProgramFolder();
  settings.jobs = options.jobs;
  settings.reuse_packages = !options.fresh;
  settings.stop_requested = &stop_requested;
  if (options.work_dir) {
    settings.work_folder = *options.work_dir;
    while (settings.work_folder.size() > 1 && settings.work_folder.ends_with('/')) {
      settings.work_folder.pop_back();
    }
  } else {
    private_folder.emplace();
    settings.work_folder = private_folder->path() + "/_kestrix";
  }
  InstallStopHandler();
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
