// SPDX-License-Identifier: MIT
#pragma once

// Fixtures shared by the tests: real temporary folders and files, a recording
// set of run channels, and a way to run programs and collect their output.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "packing/run_channels.hpp"

namespace kestrix::testing {

// The folder that holds kvq, kestrix and stravo.dll, with a trailing "/".
std::string ProgramDir();
// The folder of the test tools (the independent container checker).
std::string ToolsDir();
// A folder holding a stravo.dll that must be refused: "incomplete" lacks an
// entry point, "old" reports a version below the accepted range.
std::string FixtureModuleDir(const std::string& kind);

// Runs the independent container checker on `container` against `media`;
// returns its output, which is "ok: <container>\n" when all is well.
std::string CheckContainer(const std::string& container, const std::string& media);

// The entries of a zip file as the independent client sees them: one line
// per entry, "<name> <stored|deflated> <size>", in archive order.
std::vector<std::string> ZipEntries(const std::string& zip_path);

// A fresh folder under the system's temporary folder, removed with everything
// in it (permissions restored first) when the object goes.
class TempFolder {
 public:
  TempFolder();
  // A fresh folder under `parent` (such as /dev/shm, for a tree on tmpfs).
  explicit TempFolder(const std::string& parent);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

// Writes `bytes` to `path`, creating the folders on the way.
void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);
// The names in a folder, sorted; empty when it does not exist.
std::vector<std::string> ListFolder(const std::string& path);

struct CommandResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};
// Runs `argv` (no shell), with stdin from /dev/null, and waits for it.
CommandResult RunProgram(const std::vector<std::string>& argv);

// Lines of text, without their line breaks.
std::vector<std::string> Lines(const std::string& text);

// Channels that record everything a run says.
class RecordingChannels : public RunChannels {
 public:
  std::vector<std::string> log;
  std::vector<std::pair<MessageKind, std::string>> messages;
  std::vector<std::string> progress;  // "min 0", "max 3", "pos 0", "step"
  int pumps = 0;
  std::vector<StartControl> start_control;

  void AppendLog(const std::string& line) override { log.push_back(line); }
  void ClearLog() override { log.clear(); }
  void SetProgressMinimum(int value) override { progress.push_back("min " + std::to_string(value)); }
  void SetProgressMaximum(int value) override { progress.push_back("max " + std::to_string(value)); }
  void SetProgressPosition(int value) override { progress.push_back("pos " + std::to_string(value)); }
  void StepProgress() override { progress.push_back("step"); }
  void Pump() override { ++pumps; }
  void SetStartControl(StartControl state) override { start_control.push_back(state); }
  void ShowArchiveMessage(MessageKind kind, const std::string& text) override {
    messages.emplace_back(kind, text);
  }
};

// Sets an environment variable for the scope, then restores it (TZ is
// taken up again at once).
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    Set(value);
  }
  ~ScopedEnvironment() { Set(old_ ? old_->c_str() : nullptr); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  void Set(const char* value) {
    if (value != nullptr) {
      setenv(name_, value, 1);
    } else {
      unsetenv(name_);
    }
    tzset();
  }
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace kestrix::testing
