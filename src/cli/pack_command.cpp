// kvq pack MEDIA OUT [--jobs N] [--quiet] [--work-dir DIR] [--fresh]

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "cli/command.hpp"
#include "packing/pack_run.hpp"
#include "platform/failure.hpp"
#include "platform/program_folder.hpp"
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

// The process id in the name of a private folder "kvq-<pid>-XXXXXX", or 0.
pid_t PrivateFolderOwner(const std::string& name) {
  if (!name.starts_with(kPrivatePrefix)) return 0;
  const std::string rest = name.substr(std::string(kPrivatePrefix).size());
  const size_t dash = rest.find('-');
  if (dash == 0 || dash == std::string::npos || dash > 10 || rest.size() != dash + 7) return 0;
  for (size_t i = 0; i < dash; ++i) {
    if (rest[i] < '0' || rest[i] > '9') return 0;
  }
  const long pid = std::stol(rest.substr(0, dash));
  return pid > 0 && pid <= INT_MAX ? static_cast<pid_t>(pid) : 0;
}

void RemoveTree(const std::string& path) {
  nftw(
      path.c_str(),
      [](const char* entry, const struct stat*, int, struct FTW*) { return std::remove(entry); },
      16, FTW_DEPTH | FTW_PHYS);
}

// Removes the private folders in `parent` that runs killed outright left
// behind: ours by name and owner, locked by no process, and named after a
// process that no longer exists.
void RemoveLeftPrivateFolders(const std::string& parent) {
  DIR* listing = opendir(parent.c_str());
  if (listing == nullptr) return;
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    const pid_t owner = PrivateFolderOwner(name);
    if (owner == 0 || owner == getpid()) continue;
    const int descriptor =
        openat(dirfd(listing), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) continue;
    struct stat status {};
    const bool ours = fstat(descriptor, &status) == 0 && status.st_uid == geteuid();
    if (ours && flock(descriptor, LOCK_EX | LOCK_NB) == 0 && kill(owner, 0) != 0 && errno == ESRCH) {
      RemoveTree(parent + "/" + name);
    }
    close(descriptor);
  }
  closedir(listing);
}

// A fresh private folder "kvq-<pid>-XXXXXX" inside `parent` (the system's
// temporary folder, or --work-dir, made when missing), locked while the run
// lasts and removed with all it holds when the object goes; a parent it made
// goes too when left empty. So a run never deletes or overwrites a file that
// it did not create, and what a killed run left is found by the next one.
class PrivateFolder {
 public:
  explicit PrivateFolder(const std::string& parent) : parent_(parent) {
    if (mkdir(parent_.c_str(), 0777) == 0) {
      made_parent_ = true;
    } else if (const int error_number = errno; error_number != EEXIST || !IsFolder(parent_)) {
      throw Failure(FileErrorText(error_number));
    }
    RemoveLeftPrivateFolders(parent_);
    std::string pattern = parent_ + "/" + kPrivatePrefix + std::to_string(getpid()) + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      const int error_number = errno;
      RemoveParent();
      throw Failure("Cannot create a work folder in " + parent_ + ": " + SystemErrorText(error_number));
    }
    path_ = pattern;
    lock_ = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lock_ >= 0) flock(lock_, LOCK_EX | LOCK_NB);
  }
  ~PrivateFolder() {
    RemoveTree(path_);
    if (lock_ >= 0) close(lock_);
    RemoveParent();
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  static bool IsFolder(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
  }
  void RemoveParent() {
    if (made_parent_) rmdir(parent_.c_str());
  }

  std::string parent_;
  bool made_parent_ = false;
  std::string path_;
  int lock_ = -1;
};

std::atomic<int> stop_signals{0};

// Ctrl-C, SIGTERM and SIGHUP (the terminal went away) stop the run, which
// then removes what it wrote; a second one does the same, as the run is
// already ending; a third ends the program at once, leaving what the next run
// cleans up. A closed stdout (SIGPIPE) stops the run too.
void InstallStopHandler() {
  struct sigaction action {};
  action.sa_handler = [](int signal_number) {
    stop_requested = true;
    if (++stop_signals >= 2) {
      struct sigaction fallback {};
      fallback.sa_handler = SIG_DFL;
      sigaction(signal_number, &fallback, nullptr);
    }
  };
  action.sa_flags = SA_RESTART;
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal_number, &action, nullptr);
  struct sigaction pipe_action {};
  pipe_action.sa_handler = [](int) { stop_requested = true; };
  pipe_action.sa_flags = SA_RESTART;
  sigaction(SIGPIPE, &pipe_action, nullptr);
  // A file size limit makes writes fail with a reason instead of killing.
  signal(SIGXFSZ, SIG_IGN);
}

int Pack(const PackOptions& options) {
  InstallStopHandler();
  PackRunSettings settings;
  settings.source_folder = options.media;
  settings.output_file = options.output;
  settings.dll_directory = PlacesOf(ProgramFolder()).module_folder;
  settings.jobs = options.jobs;
  settings.reuse_packages = !options.fresh;
  settings.stop_requested = &stop_requested;
  std::string parent = options.work_dir.value_or(TemporaryFolder());
  while (parent.size() > 1 && parent.ends_with('/')) parent.pop_back();
  const PrivateFolder private_folder(parent);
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
