// SPDX-License-Identifier: MIT
// kvq pack: packs a media folder into a container, the run's log on stdout.
//   kvq pack [OPTION]... MEDIA OUT

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string_view>

#include "cli/command.hpp"
#include "cli/json_text.hpp"
#include "cli/progress_bar.hpp"
#include "cli/watch_loop.hpp"
#include "packing/container_reader.hpp"
#include "packing/depfile.hpp"
#include "packing/package_reuse.hpp"
#include "packing/pack_run.hpp"
#include "packing/path_pattern.hpp"
#include "packing/run_problem.hpp"
#include "platform/absolute_path.hpp"
#include "platform/atomic_file.hpp"
#include "platform/failure.hpp"
#include "platform/private_folder.hpp"
#include "platform/program_folder.hpp"
#include "platform/program_places.hpp"
#include "platform/temporary_folder.hpp"
#include "platform/terminal.hpp"

namespace kestrix::cli {
namespace {

constexpr const char* kPackUsage =
    "usage: kvq pack [OPTION]... MEDIA OUT\n"
    "\n"
    "Packs every media file below the folder MEDIA, with its sprite-sheet\n"
    "companions, into the container OUT. The run's log goes to stdout, its\n"
    "error lines to stderr as well, and a progress bar to stderr when that is\n"
    "a terminal. When OUT already is a container, the packages of unchanged\n"
    "media files are taken from it instead of being compressed again; the\n"
    "result is the same as that of a fresh pack.\n"
    "\n"
    "  -j, --jobs=N          build packages with up to N workers, 1 to 1024\n"
    "                        (default and most: one per core)\n"
    "  -q, --quiet           print no log and no progress bar; error lines and\n"
    "                        errors still go to stderr\n"
    "      --exclude=GLOB    leave out files and folders that match GLOB (may be\n"
    "                        given again): without \"/\" it is matched against each\n"
    "                        name (\".DS_Store\", \"*~\"), with \"/\" against the path\n"
    "                        below MEDIA (\"raw/*.psd\"); \"GLOB/\" matches folders\n"
    "                        only. A folder left out takes its whole tree along,\n"
    "                        and a file left out is nobody's companion\n"
    "      --exclude-from=FILE\n"
    "                        leave out what the patterns in FILE match, one a\n"
    "                        line, as tar -X reads them (\"#\" comments, blank\n"
    "                        lines)\n"
    "  -n, --dry-run         scan as the run would, write nothing, and print one\n"
    "                        line per media file: its path below MEDIA and each\n"
    "                        companion's, separated by tabs (error lines first)\n"
    "      --json            no log; at the end, a summary as one JSON object on\n"
    "                        stdout\n"
    "      --work-dir=DIR    make the private work folder inside DIR (created\n"
    "                        when missing) instead of inside the temporary folder\n"
    "      --fresh           compress every file, taking nothing from OUT\n"
    "      --depfile=FILE    after a run that exits 0 or 3, write FILE: a rule in\n"
    "                        the Makefile syntax that Ninja and Make read, with OUT\n"
    "                        as its target and every media file, companion and\n"
    "                        folder the scan read as its prerequisites, named as\n"
    "                        MEDIA is given; keep OUT and FILE outside MEDIA\n"
    "      --confine         pass over, with an error line, every link that leads\n"
    "                        outside MEDIA (links are followed wherever they lead\n"
    "                        otherwise); for trees from others\n"
    "  -v, --verbose         name on stderr each entry left out without an error\n"
    "                        line, and why: hidden folders, entries that are\n"
    "                        neither files nor folders, excluded ones, OUT itself\n"
    "      --watch           pack, then keep watching MEDIA and re-pack after each\n"
    "                        change; no log, but one line per pack on stdout\n"
    "                        (\"packed 9,791 files, 3 changed, 0.4 s\"). A pack that\n"
    "                        fails leaves OUT as it was and says why on stderr;\n"
    "                        Ctrl-C or SIGTERM ends the watch, with the exit\n"
    "                        status of the last pack\n"
    "      --debounce=MS     with --watch, re-pack once the tree has been quiet\n"
    "                        for MS milliseconds (default 300)\n"
    "  -h, --help            print this help\n"
    "  -V, --version         print the version\n"
    "\n"
    "Ctrl-C, SIGTERM, SIGHUP or a closed stdout stops the run; it then removes\n"
    "what it wrote and leaves OUT as it was.\n"
    "\n"
    "exit status: 0 done; 1 the run failed, or stdout cannot be written;\n"
    "             2 bad usage; 3 done, but the log holds \"** Error: \" lines;\n"
    "             130 stopped by Ctrl-C (128 + the signal: 143 SIGTERM,\n"
    "             129 SIGHUP)\n";

// More workers than this is no plan but a slip of the finger.
constexpr unsigned kMostJobs = 1024;

struct PackOptions {
  Request request = Request::kRun;
  std::string media;
  std::string output;
  unsigned jobs = 0;
  bool quiet = false;
  bool fresh = false;
  bool json = false;
  bool verbose = false;
  bool confine = false;
  std::optional<std::string> work_dir;
  std::optional<std::string> depfile;
  std::vector<std::string> excludes;
  bool dry_run = false;
  bool watch = false;
  std::optional<unsigned> debounce_ms;
};

constexpr OptionSpec kPackOptions[] = {
    {"jobs", 'j', OptionValue::kRequired},     {"quiet", 'q', OptionValue::kNone},
    {"exclude", 0, OptionValue::kRequired},    {"json", 0, OptionValue::kNone},
    {"work-dir", 0, OptionValue::kRequired},   {"fresh", 0, OptionValue::kNone},
    {"verbose", 'v', OptionValue::kNone},      {"confine", 0, OptionValue::kNone},
    {"dry-run", 'n', OptionValue::kNone},      {"exclude-from", 0, OptionValue::kRequired},
    {"depfile", 0, OptionValue::kRequired},
    {"watch", 0, OptionValue::kNone},          {"debounce", 0, OptionValue::kRequired},
};

// Adds the patterns of the exclude file at `path` (see PatternLines). Throws
// Failure, a usage error, when it cannot be read.
void AddExcludeFile(const std::string& path, std::vector<std::string>& patterns) {
  std::string text;
  const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int error_number = descriptor < 0 ? errno : 0;
  char buffer[16384];
  while (descriptor >= 0) {
    const auto got = ::read(descriptor, buffer, static_cast<unsigned>(sizeof buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) error_number = errno;
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  if (descriptor >= 0) close(descriptor);
  if (error_number != 0) throw Failure("Cannot read the exclude file " + path + ": " + SystemErrorText(error_number));
  for (std::string& pattern : PatternLines(text)) {
    if (pattern == "/") throw Failure(path + ": \"/\" is no pattern");
    patterns.push_back(std::move(pattern));
  }
}

unsigned ParseJobs(const std::string& value) {
  const unsigned jobs = ParseCount(value);
  if (jobs == 0) throw Failure("--jobs needs at least 1");
  if (jobs > kMostJobs) throw Failure("--jobs takes at most " + std::to_string(kMostJobs));
  return jobs;
}

// Parses the arguments after "pack". Throws Failure with the reason.
PackOptions ParsePackOptions(const std::vector<std::string>& arguments) {
  PackOptions options;
  const std::vector<std::string> positional = ParseCommandLine(
      arguments, kPackOptions, options.request, [&](std::string_view name, const std::string& value) {
        if (name == "jobs") options.jobs = ParseJobs(value);
        if (name == "quiet") options.quiet = true;
        if (name == "fresh") options.fresh = true;
        if (name == "json") options.json = true;
        if (name == "verbose") options.verbose = true;
        if (name == "confine") options.confine = true;
        if (name == "work-dir") options.work_dir = value;
        if (name == "dry-run") options.dry_run = true;
        if (name == "exclude-from") AddExcludeFile(value, options.excludes);
        if (name == "depfile") {
          if (value.empty()) throw Failure("--depfile needs a file");
          options.depfile = value;
        }
        if (name == "watch") options.watch = true;
        if (name == "debounce") options.debounce_ms = ParseCount(value);
        if (name == "exclude") {
          if (value.empty() || value == "/") throw Failure("--exclude needs a pattern");
          options.excludes.push_back(value);
        }
      });
  if (options.request != Request::kRun) return options;
  if (options.debounce_ms && !options.watch) throw Failure("--debounce needs --watch");
  if (options.watch && options.json) throw Failure("--watch and --json cannot be combined");
  if (options.watch && options.dry_run) throw Failure("--watch and --dry-run cannot be combined");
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

uint64_t FileBytes(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) ? static_cast<uint64_t>(status.st_size) : 0;
}

// The bytes of a record's media file and companions, as they are now.
uint64_t RecordBytes(const ScanRecord& record) {
  uint64_t bytes = FileBytes(record.full_path);
  const std::string folder = record.full_path.substr(0, record.full_path.rfind('/') + 1);
  for (const std::string& companion : record.companions) bytes += FileBytes(folder + companion);
  return bytes;
}

// The run's channels for kvq: the log on stdout unless --quiet or --json;
// error lines on stderr too (once only, where stdout and stderr are the same
// file); a progress bar on stderr when it is a terminal; the archive
// component's messages on stderr. Reads the run's own lists for the bytes
// that the progress bar shows.
class TerminalChannels : public RunChannels {
 public:
  TerminalChannels(const PackOptions& options, const RunState& state)
      : state_(state),
        log_to_stdout_(!options.quiet && !options.json && !options.watch),
        errors_to_stderr_(!log_to_stdout_ || !StdoutIsStderr()),
        measure_(options.json),
        bar_(!options.quiet && TerminalColumns(STDERR_FILENO) > 0 && !TermIsDumb()) {
    if (bar_) {
      columns_ = TerminalColumns(STDERR_FILENO);
      WatchTerminalSize();
    }
  }
  ~TerminalChannels() override { ClearBar(); }

  // The run's problems so far, each of them also an error line.
  const std::vector<RunProblem>& problems() const { return problems_; }

  // The bytes of the records that went into the container.
  uint64_t BytesPacked() const {
    uint64_t bytes = 0;
    size_t record = 0;
    for (size_t package = 0; package < state_.PackageList.size(); ++package) {
      const std::string_view relative_path = state_.PackageList.RelativePath(package);
      while (record < state_.ScanList.size() && state_.ScanList.RelativePath(record) != relative_path) ++record;
      if (record < record_bytes_.size()) bytes += record_bytes_[record];
    }
    return bytes;
  }

  void AppendLog(const std::string& line) override {
    ClearBar();
    Log(line);
    DrawBar(false);
  }
  void ReportProblem(const RunProblem& problem) override {
    problems_.push_back(problem);
    const std::string text = ProblemText(problem);
    ClearBar();
    if (errors_to_stderr_) PrintError(text);
    Log(std::string(kErrorLinePrefix) + text);
    DrawBar(false);
  }
  void ClearLog() override {}
  // A note beside the log on stderr (--verbose), under the progress bar.
  void Note(const std::string& text) {
    ClearBar();
    std::cerr << text << std::endl;
    DrawBar(false);
  }
  void SetProgressMinimum(int minimum) override { minimum_ = minimum; }
  void SetProgressMaximum(int maximum) override {
    maximum_ = maximum;
    BeginStage();
  }
  void SetProgressPosition(int position) override {
    position_ = position;
    DrawBar(false);
  }
  void StepProgress() override {
    ++position_;
    DrawBar(false);
  }
  void Pump() override {}
  void SetStartControl(StartControl) override {}
  void ShowArchiveMessage(MessageKind, const std::string& text) override {
    ClearBar();
    PrintError(text);
    DrawBar(true);
  }

 private:
  void Log(const std::string& line) {
    if (!log_to_stdout_) return;
    std::cout << line << std::endl;
    // Nobody reads the log any more (a closed pipe, a full disk): a stop.
    if (!StdoutProblem().empty()) stop_requested = true;
  }

  static bool TermIsDumb() {
    const char* term = std::getenv("TERM");
    return term != nullptr && std::string(term) == "dumb";
  }

  // A stage that counts packages begins: the processing stage (one step per
  // scan record) or the copying of the packages into the container (one
  // step per package, its size laid out already).
  void BeginStage() {
    stage_start_ = std::chrono::steady_clock::now();
    const size_t count = maximum_ > 0 ? static_cast<size_t>(maximum_) : 0;
    cumulative_.assign(1, 0);
    if (count > 0 && state_.LayoutList.size() == count) {
      for (const LayoutRecord& layout : state_.LayoutList) {
        cumulative_.push_back(cumulative_.back() + static_cast<uint64_t>(layout.padded_size));
      }
    } else if (count > 0 && state_.ScanList.size() == count && (bar_ || measure_)) {
      record_bytes_.clear();
      for (const ScanRecord& record : state_.ScanList) {
        record_bytes_.push_back(RecordBytes(record));
        cumulative_.push_back(cumulative_.back() + record_bytes_.back());
      }
    }
  }

  void DrawBar(bool now) {
    if (!bar_ || maximum_ <= minimum_) return;
    const auto time = std::chrono::steady_clock::now();
    if (!now && drawn_ > 0 && position_ < maximum_ && time - last_draw_ < std::chrono::milliseconds(100)) return;
    if (TerminalResized()) columns_ = TerminalColumns(STDERR_FILENO);
    ProgressFigures figures;
    figures.position = position_ - minimum_;
    figures.maximum = maximum_ - minimum_;
    const size_t done = std::min(static_cast<size_t>(std::max(figures.position, 0)), cumulative_.size() - 1);
    figures.bytes_done = cumulative_[done];
    figures.bytes_total = cumulative_.back();
    figures.seconds = std::chrono::duration<double>(time - stage_start_).count();
    const std::string line = ProgressLine(figures, columns_);
    std::cerr << "\r" << line << std::string(drawn_ > line.size() ? drawn_ - line.size() : 0, ' ') << "\r"
              << line << std::flush;
    drawn_ = line.size();
    last_draw_ = time;
  }
  void ClearBar() {
    if (drawn_ == 0) return;
    std::cerr << "\r" << std::string(drawn_, ' ') << "\r" << std::flush;
    drawn_ = 0;
  }

  const RunState& state_;
  bool log_to_stdout_;
  bool errors_to_stderr_;
  bool measure_;
  bool bar_;
  int columns_ = 0;
  size_t drawn_ = 0;  // the length of the bar on the screen; 0 for none
  std::chrono::steady_clock::time_point last_draw_{};
  std::chrono::steady_clock::time_point stage_start_{};
  std::vector<uint64_t> cumulative_ = {0};  // bytes of the stage's first i packages
  std::vector<uint64_t> record_bytes_;      // per scan record
  int minimum_ = 0;
  int maximum_ = 0;
  int position_ = 0;
  std::vector<RunProblem> problems_;
};

constexpr const char* kPrivatePrefix = "kvq-";

struct PackOutcome {
  int status = kExitSuccess;
  bool written = false;  // the container is in place
  std::optional<std::string> failure;
  double seconds = 0;
};

// A problem as a JSON object: the path it names, as the system writes it,
// and the reason; one without a path (kOther) has the path null and its
// whole text as the reason.
std::string ProblemObject(const RunProblem& problem) {
  const std::string text = ProblemText(problem);
  if (problem.kind == ProblemKind::kOther) {
    return "{\"path\": null, \"reason\": " + JsonString(text) + ", \"text\": " + JsonString(text) + "}";
  }
  return JsonProblem(SystemSpelling(problem.path), problem.reason, text);
}

// The "passed_over" and "problems" members of a --json summary.
void PrintProblems(const std::vector<RunProblem>& problems) {
  std::cout << "\"passed_over\": [";
  for (size_t i = 0; i < problems.size(); ++i) {
    std::cout << (i == 0 ? "\n  " : ",\n  ") << JsonString(ProblemText(problems[i]));
  }
  std::cout << (problems.empty() ? "" : "\n") << "], \"problems\": [";
  for (size_t i = 0; i < problems.size(); ++i) std::cout << (i == 0 ? "\n  " : ",\n  ") << ProblemObject(problems[i]);
  std::cout << (problems.empty() ? "" : "\n") << "]}\n";
}

// The --json summary: one object on stdout at the end of the run.
void PrintSummary(const PackOptions& options, const RunState& state, const TerminalChannels& channels,
                  const PackOutcome& outcome) {
  const bool written = outcome.written;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f", outcome.seconds);
  std::cout << "{\"media\": " << JsonString(options.media) << ", \"container\": " << JsonString(options.output)
            << ", \"ok\": " << (outcome.status == kExitSuccess ? "true" : "false")
            << ", \"exit_status\": " << outcome.status
            << ", \"error\": " << (outcome.failure ? JsonString(*outcome.failure) : "null")
            << ", \"scanned\": " << state.ScanList.size()
            << ", \"records\": " << (written ? state.LayoutList.size() : 0)
            << ", \"reused\": " << (written ? state.reused_packages : 0)
            << ", \"bytes_in\": " << (written ? channels.BytesPacked() : 0)
            << ", \"bytes_out\": " << (written ? FileBytes(options.output) : 0) << ", \"seconds\": " << seconds
            << ", ";
  PrintProblems(channels.problems());
}

// The exit status and message of a run that ended early.
int StatusOfFailure(const std::string& failure) {
  if (const int signal_number = StopSignal(); signal_number != 0) {
    PrintError(failure);
    return kExitSignalBase + signal_number;
  }
  // A stop because stdout refused the log is reported as that (see
  // FinishStdout); any other failure as itself.
  if (!(stop_requested && !StdoutProblem().empty())) PrintError(failure);
  return kExitFailure;
}

// An output that cannot be created (its folder missing or not writable, a
// folder in its place) fails the run now, as tar and zip do, rather than
// after every file has been compressed: a file is created and removed where
// the run's temporary file will go, which throws the very failure the run
// would end with. The output itself is not touched.
void CheckOutputCanBeCreated(const std::string& output) { const AtomicFile probe(output); }

// A media path or a companion's in a line of the dry run: escaped as
// PrintableText escapes it, and a "*" in front as \x2A, so that no line of a
// record begins like an error line.
std::string ListedPath(std::string_view path) {
  std::string text = PrintableText(path);
  return text.starts_with("*") ? "\\x2A" + text.substr(1) : text;
}

// The paths of a record's companions below the media folder.
std::vector<std::string> CompanionPaths(const ScanRecord& record) {
  const std::string folder = record.relative_path.substr(0, record.relative_path.rfind('/') + 1);
  std::vector<std::string> paths;
  for (const std::string& name : record.companions) paths.push_back(folder + name);
  return paths;
}

// What the scan of a pack or a dry run is given: the operands, the exclusions
// and links, the stop flag, and with --verbose the notes of what it leaves out.
PackRunSettings ScanSettings(const PackOptions& options, TerminalChannels& channels) {
  PackRunSettings settings;
  settings.source_folder = options.media;
  settings.output_file = options.output;
  settings.exclude_patterns = options.excludes;
  settings.confine_links = options.confine;
  settings.stop_requested = &stop_requested;
  if (options.verbose) {
    settings.log_left_out = [&channels](const std::string& text) { channels.Note("left out: " + text); };
  }
  return settings;
}

// kvq pack --dry-run: the run's scan alone. The error lines go where the
// run's go; then one line per record on stdout, or with --json one object.
int DryRun(const PackOptions& options) {
  InstallStopHandler(&stop_requested);
  RunState state;
  TerminalChannels channels(options, state);
  PackRunSettings settings = ScanSettings(options, channels);
  PackOutcome outcome;
  try {
    PerformScanOnly(settings, state, channels);
    outcome.status = channels.problems().empty() ? kExitSuccess : kExitLoggedErrors;
  } catch (const std::exception& failure) {
    outcome.failure = TextWithReason(failure);
    outcome.status = StatusOfFailure(*outcome.failure);
  }
  if (options.json) {
    std::cout << "{\"media\": " << JsonString(options.media) << ", \"container\": " << JsonString(options.output)
              << ", \"dry_run\": true, \"ok\": " << (outcome.status == kExitSuccess ? "true" : "false")
              << ", \"exit_status\": " << outcome.status
              << ", \"error\": " << (outcome.failure ? JsonString(*outcome.failure) : "null")
              << ", \"scanned\": " << state.ScanList.size() << ", \"files\": [";
    size_t index = 0;
    for (const ScanRecord& record : state.ScanList) {
      std::cout << (index++ == 0 ? "\n  {" : ",\n  {") << JsonName("path", record.relative_path) << ", \"companions\": [";
      const std::vector<std::string> companions = CompanionPaths(record);
      for (size_t i = 0; i < companions.size(); ++i) std::cout << (i == 0 ? "{" : ", {") << JsonName("path", companions[i]) << "}";
      std::cout << "]}";
    }
    std::cout << (index == 0 ? "" : "\n") << "], ";
    PrintProblems(channels.problems());
  } else if (!outcome.failure) {
    for (const ScanRecord& record : state.ScanList) {
      if (!StdoutProblem().empty()) break;
      std::cout << ListedPath(record.relative_path);
      for (const std::string& companion : CompanionPaths(record)) std::cout << '\t' << ListedPath(companion);
      std::cout << '\n';
    }
  }
  return outcome.status;
}

// A depfile names the media folder in every prerequisite and the output as
// its target, so a run whose depfile could not name them fails before it
// writes anything.
void CheckDepfileCanNameThem(const PackOptions& options) {
  for (const std::string* path : {&options.media, &options.output}) {
    if (!DepfileName(*path)) throw Failure(*path + " cannot be named in a depfile");
  }
}

// Writes the depfile of a run that wrote its container: the folders the scan
// listed, then every record's media file and companions, as the scan spelled
// them. A folder's path loses its trailing "/" unless that would leave a
// backslash at its end.
void WriteDepfile(const std::string& depfile, const std::string& output, const std::vector<std::string>& folders,
                  const RunState& state) {
  std::vector<std::string> prerequisites;
  prerequisites.reserve(folders.size() + state.ScanList.size());
  for (const std::string& folder : folders) {
    const bool trim = folder.size() > 1 && folder.ends_with('/') && folder[folder.size() - 2] != '\\';
    prerequisites.push_back(trim ? folder.substr(0, folder.size() - 1) : folder);
  }
  for (const ScanRecord& record : state.ScanList) {
    prerequisites.push_back(record.full_path);
    const std::string folder = record.full_path.substr(0, record.full_path.rfind('/') + 1);
    for (const std::string& companion : record.companions) prerequisites.push_back(folder + companion);
  }
  const std::string text = DepfileText(output, prerequisites);
  AtomicFile file(depfile);
  if (!file.Write(text.data(), text.size())) throw Failure(file.WriteErrorText());
  file.Commit();
}

std::string WorkParent(const PackOptions& options) {
  std::string parent = options.work_dir.value_or(TemporaryFolder());
  while (parent.size() > 1 && parent.ends_with('/')) parent.pop_back();
  return parent;
}

// One run; with `watched`, what it did goes there too.
int PackOnce(const PackOptions& options, WatchedPack* watched = nullptr, ReuseMemory* memory = nullptr) {
  const auto started = std::chrono::steady_clock::now();
  RunState state;
  TerminalChannels channels(options, state);
  PackRunSettings settings = ScanSettings(options, channels);
  settings.dll_directory = PlacesOf(ProgramFolder()).module_folder;
  settings.jobs = options.jobs;
  settings.reuse_packages = !options.fresh;
  settings.reuse_memory = memory;
  std::vector<std::string> folders;
  if (options.depfile) settings.log_folder = [&folders](const std::string& folder) { folders.push_back(folder); };
  PackOutcome outcome;
  try {
    if (options.depfile) {
      CheckDepfileCanNameThem(options);
      CheckOutputCanBeCreated(*options.depfile);
    }
    CheckOutputCanBeCreated(options.output);
    const PrivateFolder private_folder(WorkParent(options), kPrivatePrefix);
    settings.work_folder = private_folder.path() + "/_kestrix";
    PerformPackRun(settings, state, channels);
    outcome.written = true;
    outcome.status = channels.problems().empty() ? kExitSuccess : kExitLoggedErrors;
    if (options.depfile) WriteDepfile(*options.depfile, options.output, folders, state);
  } catch (const std::exception& failure) {
    outcome.failure = TextWithReason(failure);
    outcome.status = StatusOfFailure(*outcome.failure);
  }
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (options.json) PrintSummary(options, state, channels, outcome);
  if (watched != nullptr) {
    *watched = {outcome.status, outcome.failure, outcome.seconds, channels.problems().size(), {},
                state.reused_packages};
    for (size_t i = 0; !outcome.failure && i < state.PackageList.size(); ++i) {
      watched->records.emplace_back(state.PackageList.RelativePath(i));
    }
  }
  return outcome.status;
}

int Pack(const PackOptions& options) {
  if (options.dry_run) return DryRun(options);
  InstallStopHandler(&stop_requested);
  if (!options.watch) return PackOnce(options);
  const WatchSettings watch{options.media, options.output, WorkParent(options), kPrivatePrefix, options.excludes,
                            std::chrono::milliseconds(options.debounce_ms.value_or(300)), !options.quiet};
  // The watch's packs remember between them what they found the packages
  // to hold, so that a re-pack compares again only what may have changed.
  ReuseMemory memory;
  return WatchAndPack(watch, [&options, &memory] {
    WatchedPack pack;
    PackOnce(options, &pack, &memory);
    return pack;
  }, stop_requested);
}

}  // namespace

int RunPackCommand(const std::vector<std::string>& arguments) {
  return RunSubcommand(arguments, kPackUsage, ParsePackOptions, Pack);
}

}  // namespace kestrix::cli
