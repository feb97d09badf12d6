// SPDX-License-Identifier: MIT
// The window's behaviour without any toolkit: a small view that records what
// it is told and keeps the calls posted to the GUI thread until the test
// lets them run. The runs are real: real files in a temporary program
// folder, the real compression module, real containers.
//
// Built for Linux and for Windows (run there under Wine).

#include "shell/form/form_behaviour.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "packing/pack_run.hpp"
#include "packing/run_channels.hpp"

namespace kestrix::shell {
namespace {

namespace fs = std::filesystem;

std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void WriteBytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The path as the core takes it: UTF-8, with the system's delimiter.
std::string Text(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// A program folder in a fresh temporary folder, with a copy of the built
// compression module unless left out, and a small media tree beside it.
class Place {
 public:
  enum class Module { kPresent, kMissing };
  explicit Place(Module module = Module::kPresent) {
    std::random_device random;
    root_ = fs::temp_directory_path() / ("kx-form-" + std::to_string(random()));
    fs::create_directories(program());
    if (module == Module::kPresent) {
      fs::copy_file(fs::path(KESTRIX_PROGRAM_DIR) / "stravo.dll", program() / "stravo.dll");
    }
    WriteBytes(media() / "sprites" / "hero.png", std::string(3000, 'h'));
    WriteBytes(media() / "sprites" / "hero.atlas", "atlas");
    WriteBytes(media() / "sounds" / "boom.wav", std::string(777, 'b'));
  }
  ~Place() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path program() const { return root_ / "program"; }
  fs::path media() const { return root_ / "media"; }
  fs::path output() const { return root_ / "out.wad"; }
  fs::path settings() const { return program() / "kestrix.ini"; }
  // The program folder with its trailing delimiter, as the window gets it.
  std::string app_dir() const { return Text(program() / ""); }

 private:
  fs::path root_;
};

// A view that keeps what it is told. Calls posted to the GUI thread wait
// until Pump or PumpUntil runs them on the test's thread.
class RecordingView : public FormView {
 public:
  FormBehaviour* form = nullptr;

  std::map<Field, std::string> fields;
  std::map<Field, std::string> initial_dirs;
  bool pack_enabled = false;
  std::vector<std::string> log;
  std::vector<std::string> progress;
  bool timer_running = false;
  int timer_starts = 0;
  std::vector<std::string> boxes;  // "error: ...", "success", "warning: ...", "archive: ..."
  std::vector<Field> changes;
  bool closed = false;
  int close_requests = 0;
  // How the close question is answered; `while_asked` runs while it is open.
  StopAnswer answer = StopAnswer::kGoOn;
  std::function<void()> while_asked;
  bool question_withdrawn = false;

  std::string FieldText(Field field) const override {
    const auto found = fields.find(field);
    return found == fields.end() ? "" : found->second;
  }
  void SetFieldText(Field field, const std::string& text) override {
    if (FieldText(field) == text) return;
    fields[field] = text;
    changes.push_back(field);
    form->FieldChanged(field);
  }
  void SetFieldInitialDir(Field field, const std::string& folder) override { initial_dirs[field] = folder; }
  void SetPackEnabled(bool enabled) override { pack_enabled = enabled; }
  void AppendLog(const std::string& line) override { log.push_back(line); }
  void ClearLog() override { log.clear(); }
  void SetProgressMinimum(int value) override { progress.push_back("min " + std::to_string(value)); }
  void SetProgressMaximum(int value) override { progress.push_back("max " + std::to_string(value)); }
  void SetProgressPosition(int value) override { progress.push_back("pos " + std::to_string(value)); }
  void StepProgress() override { progress.push_back("step"); }
  void StartTimer1() override {
    timer_running = true;
    ++timer_starts;
  }
  void StopTimer1() override { timer_running = false; }
  void ShowErrorBox(const std::string& text) override { boxes.push_back("error: " + text); }
  void ShowSuccessBox() override { boxes.push_back("success"); }
  void ShowLoggedErrorsBox(int error_lines) override { boxes.push_back("warning: " + LoggedErrorsText(error_lines)); }
  std::string standard_error;
  void WriteToStderr(const std::string& text) override { standard_error += text; }
  void ShowArchiveBox(MessageKind kind, const std::string& text) override {
    boxes.push_back(std::string(kind == MessageKind::kError ? "archive error: " : "archive notice: ") + text);
  }
  StopAnswer AskWhetherToStop() override {
    boxes.push_back("question");
    question_withdrawn = false;
    if (while_asked) while_asked();
    return question_withdrawn ? StopAnswer::kWithdrawn : answer;
  }
  void WithdrawStopQuestion() override { question_withdrawn = true; }
  void CloseWindow() override {
    ++close_requests;
    if (form->CloseRequested()) closed = true;
  }
  void PostToGuiThread(std::function<void()> call) override {
    const std::lock_guard lock(mutex_);
    ++posts_;
    posted_.push_back(std::move(call));
    arrived_.notify_all();
  }

  // Runs the posted calls, waiting for more, until `done` holds (checked
  // between calls) or a minute has passed.
  bool PumpUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done()) {
      std::unique_lock lock(mutex_);
      if (!arrived_.wait_until(lock, deadline, [&] { return !posted_.empty(); })) return false;
      auto call = std::move(posted_.front());
      posted_.pop_front();
      lock.unlock();
      call();
    }
    return true;
  }
  bool PumpUntilRunEnds() {
    return PumpUntil([&] { return !form->RunInProgress(); });
  }
  // How many calls were posted to the GUI thread so far.
  int posts() {
    const std::lock_guard lock(mutex_);
    return posts_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::function<void()>> posted_;
  int posts_ = 0;
};

// A behaviour over a recording view, shown as the window shows.
struct Form {
  Form(const Place& place, std::vector<std::string> arguments)
      : behaviour(view, place.app_dir(), std::move(arguments)) {
    view.form = &behaviour;
  }
  void Show() { behaviour.FormShow(); }
  RecordingView view;
  FormBehaviour behaviour;
};

// A settings file that a write creates has the system's line breaks.
#ifdef _WIN32
const std::string kBreak = "\r\n";
#else
const std::string kBreak = "\n";
#endif

std::string IniWith(const std::string& lastpath, const std::string& lastfile) {
  return "[main]" + kBreak + "lastpath=" + lastpath + kBreak + "lastfile=" + lastfile + kBreak;
}

// The container that the core writes for `place`'s media, for comparison.
std::string ContainerPackedDirectly(const Place& place) {
  class Quiet : public RunChannels {
    void AppendLog(const std::string&) override {}
    void ClearLog() override {}
    void SetProgressMinimum(int) override {}
    void SetProgressMaximum(int) override {}
    void SetProgressPosition(int) override {}
    void StepProgress() override {}
    void Pump() override {}
    void SetStartControl(StartControl) override {}
    void ShowArchiveMessage(MessageKind, const std::string&) override {}
  } channels;
  const fs::path output = place.program() / "direct.wad";
  PackRunSettings settings;
  settings.source_folder = Text(place.media());
  settings.output_file = Text(output);
  settings.dll_directory = place.app_dir();
  settings.work_folder = Text(place.program() / "_direct");
  RunState state;
  PerformPackRun(settings, state, channels);
  return ReadBytes(output);
}

TEST(FormBehaviourStartTest, ArgumentsDecideTheModeAndTheFields) {
  struct Case {
    std::vector<std::string> arguments;
    int auto_mode;
  };
  const Case cases[] = {
      {{}, 0}, {{"only-one"}, 0}, {{"a", "b", "c"}, 0}, {{"MEDIA", "OUT"}, 1}, {{"MEDIA", "", "OUT"}, 1},
  };
  for (const Case& c : cases) {
    Place place;
    WriteBytes(place.settings(), IniWith("stored-media", "stored.wad"));
    Form form(place, c.arguments);
    form.Show();
    SCOPED_TRACE(c.arguments.size());
    EXPECT_EQ(form.behaviour.AutoMode(), c.auto_mode);
    EXPECT_EQ(form.view.timer_running, c.auto_mode == 1);
    EXPECT_TRUE(form.view.pack_enabled);
    EXPECT_TRUE(form.view.boxes.empty());
    if (c.auto_mode == 1) {
      // The arguments win, made absolute, and are stored as they are applied.
      const std::string media = Text(fs::current_path() / "MEDIA");
      const std::string out = Text(fs::current_path() / "OUT");
      EXPECT_EQ(form.view.fields[Field::kSourceFolder], media);
      EXPECT_EQ(form.view.initial_dirs[Field::kOutputFile], out);
      EXPECT_EQ(ReadBytes(place.settings()), IniWith(media, out));
    } else {
      EXPECT_EQ(form.view.fields[Field::kSourceFolder], "stored-media");
      EXPECT_EQ(form.view.initial_dirs[Field::kOutputFile], "stored.wad");
      EXPECT_EQ(ReadBytes(place.settings()), IniWith("stored-media", "stored.wad"));
    }
  }
}

TEST(FormBehaviourStartTest, RelativeArgumentsAreMadeAbsoluteAgainstTheStartingFolder) {
  Place place;
  const std::string absolute = Text(place.media());
  struct Case {
    std::string argument;
    std::string field;  // what the field and the settings file hold
  };
  const Case cases[] = {
      {"media", Text(fs::current_path() / "media")},
      {"game/out.wad", Text(fs::current_path() / "game" / "out.wad")},
      {absolute, absolute},
      // A blank text is no choice: it stays blank and is not stored.
      {"  ", "  "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    Form form(place, {c.argument, c.argument});
    form.Show();
    for (const Field field : {Field::kSourceFolder, Field::kOutputFile}) {
      EXPECT_EQ(form.view.fields[field], c.field);
      EXPECT_EQ(form.view.initial_dirs[field], c.field);
    }
    if (c.field != "  ") {
      EXPECT_EQ(form.behaviour.SettingsFile()->ReadString("main", "lastfile", ""), c.field);
    }
    form.view.StopTimer1();
  }
}

#ifndef _WIN32
// Started from a folder reached through a link, the field keeps the link's
// spelling, and the run, started after a move elsewhere, still finds both.
TEST(FormBehaviourStartTest, ArgumentsFromAFolderReachedThroughALinkWorkFromAnywhere) {
  Place place;
  const fs::path game = place.program().parent_path();
  const fs::path link = game / "game-link";
  fs::create_directory_symlink(game, link);
  const fs::path before = fs::current_path();
  const char* old_pwd = std::getenv("PWD");
  const std::string saved_pwd = old_pwd != nullptr ? old_pwd : "";
  fs::current_path(link);
  setenv("PWD", Text(link).c_str(), 1);
  Form form(place, {"media", "./out.wad"});
  form.Show();
  fs::current_path(before);
  setenv("PWD", saved_pwd.c_str(), 1);
  EXPECT_EQ(form.view.fields[Field::kSourceFolder], Text(link / "media"));
  EXPECT_EQ(form.view.fields[Field::kOutputFile], Text(link / "out.wad"));
  EXPECT_EQ(ReadBytes(place.settings()), IniWith(Text(link / "media"), Text(link / "out.wad")));
  form.behaviour.Timer1Timer();
  ASSERT_TRUE(form.view.PumpUntil([&] { return form.view.closed; }));
  EXPECT_EQ(form.behaviour.ExitStatus(), 0);
  EXPECT_EQ(ReadBytes(place.output()), ContainerPackedDirectly(place));
}
#endif

TEST(FormBehaviourStartTest, NothingStoredGivesEmptyFieldsAndADisabledButton) {
  Place place;
  Form form(place, {});
  form.Show();
  EXPECT_EQ(form.view.FieldText(Field::kSourceFolder), "");
  EXPECT_EQ(form.view.FieldText(Field::kOutputFile), "");
  EXPECT_FALSE(form.view.pack_enabled);
  EXPECT_FALSE(form.view.timer_running);
  EXPECT_FALSE(fs::exists(place.settings()));
  ASSERT_NE(form.behaviour.Lists(), nullptr);
  ASSERT_NE(form.behaviour.SettingsFile(), nullptr);
  EXPECT_EQ(form.behaviour.AppDir(), place.app_dir());
}

TEST(FormBehaviourFieldsTest, EnablingRuleAndSettingsWrites) {
  struct Case {
    std::string folder, file;
    bool enabled;
    std::string stored;  // the settings file afterwards
  };
  const Case cases[] = {
      {"media", "", false, "[main]" + kBreak + "lastpath=media" + kBreak},
      {"", "out.wad", false, "[main]" + kBreak + "lastfile=out.wad" + kBreak},
      {"media", "out.wad", true, IniWith("media", "out.wad")},
      {" \t", "out.wad", false, "[main]" + kBreak + "lastfile=out.wad" + kBreak},
      {"media", "  ", false, "[main]" + kBreak + "lastpath=media" + kBreak},
      // Blanks around a text are stored; only the rule ignores them.
      {" media ", " out.wad", true, IniWith(" media ", " out.wad")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder + "|" + c.file);
    Place place;
    Form form(place, {});
    form.Show();
    form.view.SetFieldText(Field::kSourceFolder, c.folder);
    form.view.SetFieldText(Field::kOutputFile, c.file);
    EXPECT_EQ(form.view.pack_enabled, c.enabled);
    EXPECT_EQ(ReadBytes(place.settings()), c.stored);
  }
}

// The text of a refused settings write, with the system's reason after it.
void ExpectRefusedWrite(const std::string& said, const std::string& before, const Place& place,
                        const std::string& after) {
  const std::string text = before + "Unable to write to " + Text(place.settings()) + ": ";
  EXPECT_TRUE(said.starts_with(text)) << said;
  EXPECT_TRUE(said.ends_with(after)) << said;
  EXPECT_GT(said.size(), text.size() + after.size()) << "a reason: " << said;
}

TEST(FormBehaviourFieldsTest, RefusedSettingsWriteInAnUnattendedStartWaitsForNobody) {
  Place place;
  // A folder where the settings file should be: every write is refused.
  fs::create_directories(place.settings());
  Form form(place, {Text(place.media()), Text(place.output())});
  form.Show();
  EXPECT_TRUE(form.view.boxes.empty()) << "nobody is there to close a box";
  // Once, although both fields were refused; the system's reason follows.
  ExpectRefusedWrite(form.view.standard_error, "kestrix: ", place, "\n");
  EXPECT_EQ(std::count(form.view.standard_error.begin(), form.view.standard_error.end(), '\n'), 1);
  // The error ends the change handler before the rule: the rule at the end
  // of start-up enables the button; the run uses the two arguments.
  EXPECT_TRUE(form.view.pack_enabled);
  EXPECT_TRUE(form.view.timer_running);
  form.behaviour.Timer1Timer();
  ASSERT_TRUE(form.view.PumpUntil([&] { return form.view.closed; }));
  EXPECT_EQ(form.behaviour.ExitStatus(), 0);
  EXPECT_TRUE(fs::exists(place.output()));
  EXPECT_TRUE(form.view.boxes.empty());
}

TEST(FormBehaviourFieldsTest, RefusedSettingsWriteInAnInteractiveStartGetsOneBoxEach) {
  Place place;
  fs::create_directories(place.settings());
  Form form(place, {});
  form.Show();
  EXPECT_TRUE(form.view.boxes.empty()) << "nothing to write yet";
  form.view.SetFieldText(Field::kSourceFolder, Text(place.media()));
  form.view.SetFieldText(Field::kOutputFile, Text(place.output()));
  ASSERT_EQ(form.view.boxes.size(), 2u);
  for (const std::string& box : form.view.boxes) ExpectRefusedWrite(box, "error: ", place, ".");
  EXPECT_EQ(form.view.standard_error, "");
  EXPECT_FALSE(form.view.pack_enabled) << "the error ends the handler before the rule";
}

// The log of a complete run without error lines, the time stamps left out.
std::vector<std::string> WithoutTimes(std::vector<std::string> lines) {
  for (std::string& line : lines) {
    if (line.starts_with("Started: ")) line = "Started: ";
    if (line.starts_with("Finished: ")) line = "Finished: ";
  }
  return lines;
}

// Shows the form, fills its fields with `place`'s media and output, clicks
// the button and runs the posted calls until the run ends; false when it
// did not end within the minute.
bool PackFromTheButton(Form& form, const Place& place) {
  form.Show();
  form.view.SetFieldText(Field::kSourceFolder, Text(place.media()));
  form.view.SetFieldText(Field::kOutputFile, Text(place.output()));
  form.behaviour.RxSpeedButton1Click();
  return form.view.PumpUntilRunEnds();
}

TEST(FormBehaviourRunTest, PackFromTheButtonLogsTheRunAndEndsWithSuccess) {
  Place place;
  Form form(place, {});
  form.Show();
  form.view.SetFieldText(Field::kSourceFolder, Text(place.media()));
  form.view.SetFieldText(Field::kOutputFile, Text(place.output()));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    form.view.boxes.clear();
    form.behaviour.RxSpeedButton1Click();
    EXPECT_TRUE(form.behaviour.RunInProgress());
    EXPECT_FALSE(form.view.pack_enabled);
    // A second click, and a change of a field, start nothing while it runs.
    form.behaviour.RxSpeedButton1Click();
    form.behaviour.doRunButtonState();
    EXPECT_FALSE(form.view.pack_enabled);
    ASSERT_TRUE(form.view.PumpUntilRunEnds());
    // The root is logged as the system writes paths, as kvq logs it.
#ifdef _WIN32
    const std::string root = Text(place.media()) + "\\";
#else
    const std::string root = Text(place.media()) + "/";
#endif
    std::vector<std::string> expected = {"Started: ", "Scanning folder -> " + root, "Scanned 2 items.",
                                         "Processing Media....", "Stage completed!", "Preparing WAD...",
                                         "Creating Manifest..", "Stage completed!", "Building WAD..",
                                         "Stage completed!", "Finished: "};
    // The second run finds the first one's container and takes its packages
    // over, with the same log.
    EXPECT_EQ(WithoutTimes(form.view.log), expected);
    // The bar ends on the run's last range and position: all packages copied.
    EXPECT_EQ(form.view.progress.back(), "pos 2");
    EXPECT_TRUE(form.view.pack_enabled);
    EXPECT_EQ(form.view.boxes, std::vector<std::string>{"success"});
    EXPECT_FALSE(form.view.closed);
  }
  EXPECT_EQ(ReadBytes(place.output()), ContainerPackedDirectly(place));
}

// The window's log shows names as kvq does, escaped, and its box counts the
// run's problems: one for a companion that two media files of one stem ask
// for, not one per media file.
TEST(FormBehaviourRunTest, ProblemsAreLoggedEscapedAndCountedOnce) {
  Place place;
  // A right-to-left override would turn the rest of the line around.
  WriteBytes(place.media() / fs::path(u8"\u202Egnp,x.png"), "x");
  std::vector<std::string> expected = {
      "** Error: Passed over \\xE2\\x80\\xAEgnp,x.png: a comma or backslash cannot be stored in the container"};
#ifndef _WIN32
  // Only a file system that tells case apart holds both atlases.
  WriteBytes(place.media() / "sprites" / "hero.jpg", "j");
  WriteBytes(place.media() / "sprites" / "HERO.ATLAS", "other atlas");
  expected.push_back(
      "** Error: Passed over sprites/HERO.ATLAS: sprites/hero.atlas is the companion of sprites/hero.jpg, and names "
      "that differ only in letter case cannot both be packed");
#endif
  Form form(place, {});
  ASSERT_TRUE(PackFromTheButton(form, place));
  std::vector<std::string> errors;
  for (const std::string& line : form.view.log) {
    if (line.starts_with("** Error: ")) errors.push_back(line);
  }
  EXPECT_EQ(errors, expected);
  EXPECT_EQ(form.view.boxes, std::vector<std::string>{"warning: " + LoggedErrorsText(static_cast<int>(expected.size()))});
}

TEST(FormBehaviourRunTest, CommandLineModeEndsWithTheExitStatusOfTheRun) {
  struct Case {
    const char* name;
    bool media_missing;
    bool error_line;
    int exit_status;
    bool closes;
  };
  const Case cases[] = {
      {"clean", false, false, 0, true},
      {"error lines", false, true, 3, true},
      {"media missing", true, false, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Place place;
    // A comma cannot be carried in the manifest: an error line names it.
    if (c.error_line) WriteBytes(place.media() / "a,b.png", "x");
    const fs::path media = c.media_missing ? place.media() / "gone" : place.media();
    Form form(place, {Text(media), Text(place.output())});
    form.Show();
    EXPECT_EQ(form.behaviour.ExitStatus(), 1);
    form.behaviour.Timer1Timer();
    EXPECT_FALSE(form.view.timer_running);
    ASSERT_TRUE(form.view.PumpUntilRunEnds());
    EXPECT_EQ(form.view.closed, c.closes);
    EXPECT_EQ(form.behaviour.ExitStatus(), c.exit_status);
    if (c.media_missing) {
      ASSERT_EQ(form.view.boxes.size(), 1u);
      EXPECT_TRUE(form.view.boxes[0].starts_with("error: ")) << form.view.boxes[0];
      EXPECT_FALSE(form.view.pack_enabled);
    } else {
      // No box in command-line mode, not even the warning.
      EXPECT_TRUE(form.view.boxes.empty());
    }
  }
}

TEST(FormBehaviourRunTest, TickDuringAButtonRunStartsTheUnattendedRunAfterIt) {
  Place place;
  Form form(place, {Text(place.media()), Text(place.output())});
  form.Show();
  form.behaviour.RxSpeedButton1Click();
  form.behaviour.Timer1Timer();
  ASSERT_TRUE(form.view.PumpUntil([&] { return form.view.closed; }));
  // The button's run ends without a box (command-line mode); the
  // unattended one follows and closes the window.
  EXPECT_TRUE(form.view.boxes.empty());
  EXPECT_EQ(form.behaviour.ExitStatus(), 0);
}

TEST(FormBehaviourRunTest, ArchiveMessagesAreShownInTurnAndDoNotEndTheRun) {
#ifdef _WIN32
  // The bare module name falls back to the system's search order, which
  // begins with the test program's own folder, where the module is built.
  GTEST_SKIP() << "the module beside the test program is always found";
#endif
  Place place(Place::Module::kMissing);
  Form form(place, {});
  ASSERT_TRUE(PackFromTheButton(form, place));
  // One box per package, each seen before the run went on; the processing
  // stage completes, and the container stage then misses the packages.
  const std::string failed = "archive error: Failed to load stravo.dll";
  ASSERT_EQ(form.view.boxes.size(), 3u);
  EXPECT_EQ(form.view.boxes[0], failed);
  EXPECT_EQ(form.view.boxes[1], failed);
  EXPECT_TRUE(form.view.boxes[2].starts_with("error: Cannot open file ")) << form.view.boxes[2];
  EXPECT_EQ(form.view.log.back(), "Building WAD..");
  EXPECT_FALSE(form.view.pack_enabled);
}

TEST(FormBehaviourCloseTest, CloseDuringARunAsksAndFollowsTheAnswer) {
  struct Case {
    const char* name;
    StopAnswer answer;
    bool run_ends_while_asked;
    std::vector<std::string> boxes;
    bool closed;
  };
  const Case cases[] = {
      {"go on", StopAnswer::kGoOn, false, {"question", "success"}, false},
      {"stop", StopAnswer::kStop, false, {"question"}, true},
      {"run ends while asked", StopAnswer::kGoOn, true, {"question", "success"}, false},
      {"stop, run ends while asked", StopAnswer::kStop, true, {"question"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Place place;
    Form form(place, {});
    form.Show();
    form.view.SetFieldText(Field::kSourceFolder, Text(place.media()));
    form.view.SetFieldText(Field::kOutputFile, Text(place.output()));
    form.view.answer = c.answer;
    if (c.run_ends_while_asked) {
      form.view.while_asked = [&] {
        form.view.PumpUntil([&] { return form.view.question_withdrawn; });
        // The answer the user gave as the question went.
        form.view.question_withdrawn = c.answer != StopAnswer::kStop;
      };
    }
    form.behaviour.RxSpeedButton1Click();
    form.view.CloseWindow();
    EXPECT_FALSE(form.view.closed);
    EXPECT_TRUE(form.view.PumpUntil(
        [&] { return !form.behaviour.RunInProgress() && form.view.boxes == c.boxes && form.view.closed == c.closed; }));
    EXPECT_EQ(form.view.boxes, c.boxes);
    EXPECT_EQ(form.view.closed, c.closed);
    if (!c.closed) {
      form.view.CloseWindow();
      EXPECT_TRUE(form.view.closed);
      EXPECT_EQ(form.behaviour.SettingsFile(), nullptr);
    }
  }
}

TEST(FormBehaviourCloseTest, FormGoneDuringARunStopsItQuietly) {
  Place place;
  auto form = std::make_unique<Form>(place, std::vector<std::string>{});
  form->Show();
  form->view.SetFieldText(Field::kSourceFolder, Text(place.media()));
  form->view.SetFieldText(Field::kOutputFile, Text(place.output()));
  form->behaviour.RxSpeedButton1Click();
  form.reset();
  // Nothing of the run is left: its packages, its own folder and the work
  // folder it left empty are gone.
  EXPECT_FALSE(fs::exists(place.program() / "_kestrix"));
}

// The names of what a folder holds, sorted.
std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    names.push_back(Text(entry.path().filename()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A run of many files steps the bar once per package, twice over; the GUI
// thread gets at most one call that shows the bar at a time, however slow
// it is, so its queue never floods, and the bar ends on the run's last
// values.
TEST(FormRunTest, ProgressCallsWaitOnTheGuiThreadOneAtATime) {
  Place place;
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) WriteBytes(place.media() / "many" / (std::to_string(i) + ".png"), "x");
  Form form(place, {});
  form.Show();
  form.view.SetFieldText(Field::kSourceFolder, Text(place.media()));
  form.view.SetFieldText(Field::kOutputFile, Text(place.output()));
  const int before = form.view.posts();
  form.behaviour.RxSpeedButton1Click();
  // The GUI thread is busy elsewhere: nothing is taken until the output is
  // written and the run has had time to end.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!fs::exists(place.output()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The log's lines, the start control twice, the end, and one progress call.
  EXPECT_LE(form.view.posts() - before, 20);
  ASSERT_TRUE(form.view.PumpUntilRunEnds());
  const int packages = kFiles + 2;
  EXPECT_EQ(form.view.progress,
            (std::vector<std::string>{"min 0", "max " + std::to_string(packages), "pos " + std::to_string(packages)}));
  EXPECT_EQ(form.view.boxes, std::vector<std::string>{"success"});
}

TEST(FormBehaviourWorkFolderTest, WhatKilledRunsLeftIsSweptAndNeverCountsAsAnError) {
  Place place;
  const fs::path work = place.program() / "_kestrix";
  // A run killed outright (its process long gone) left its private folder
  // with a half-written package; an earlier version left its files loose.
  const fs::path killed = work / "kestrix-2147480000-AbCdEf" / "_kestrix";
  WriteBytes(killed / "package.0.Xy12Zq", std::string(5000, 'x'));
  WriteBytes(work / "package.3.AbC123", "half");
  WriteBytes(work / "package.1", "whole");
  WriteBytes(work / "held-packages", "held");
  // What is not a run's own stays, and is nobody's error.
  WriteBytes(work / "notes.txt", "mine");
  WriteBytes(work / "package.x", "mine too");
  Form form(place, {Text(place.media()), Text(place.output())});
  form.Show();
  form.behaviour.Timer1Timer();
  ASSERT_TRUE(form.view.PumpUntil([&] { return form.view.closed; }));
  EXPECT_EQ(form.behaviour.ExitStatus(), 0) << ::testing::PrintToString(form.view.log);
  EXPECT_EQ(ReadBytes(place.output()), ContainerPackedDirectly(place));
  EXPECT_EQ(Names(work), (std::vector<std::string>{"notes.txt", "package.x"}));
}

TEST(FormBehaviourWorkFolderTest, TwoWindowsOfOneProgramFolderPackAtOnce) {
  Place place;
  Form first(place, {});
  Form second(place, {});
  const fs::path outputs[] = {place.program() / "first.wad", place.program() / "second.wad"};
  Form* forms[] = {&first, &second};
  for (int i = 0; i < 2; ++i) {
    forms[i]->Show();
    forms[i]->view.SetFieldText(Field::kSourceFolder, Text(place.media()));
    forms[i]->view.SetFieldText(Field::kOutputFile, Text(outputs[i]));
    forms[i]->behaviour.RxSpeedButton1Click();
  }
  // Each run builds in a folder of its own, locked while it lives: neither
  // finds the work folder in use.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(forms[i]->view.PumpUntilRunEnds());
    ASSERT_TRUE(forms[i]->view.PumpUntil([&] { return !forms[i]->view.boxes.empty(); }));
    EXPECT_EQ(forms[i]->view.boxes, std::vector<std::string>{"success"});
  }
  EXPECT_EQ(ReadBytes(outputs[0]), ReadBytes(outputs[1]));
  EXPECT_FALSE(fs::exists(place.program() / "_kestrix"));
}

TEST(FormBehaviourTextsTest, TitleIsTheProgramNameCutAtItsFirstDotInLowerCaseAfterItsFirstCharacter) {
  const std::pair<std::string, std::string> cases[] = {
      {"/opt/kestrix/kestrix", "kestrix"},
      {"C:\\Tools\\KESTRIX.EXE", "Kestrix"},
      {"/opt/my.tools/pack.er.bin", "pack"},
      {"/opt/x/Window_Tests", "Window_tests"},
      {"/opt/x/\xc3\x89" "DITEUR", "\xc3\x89" "diteur"},
      {"C:\\x\\\xc3\xa9\xc3\x89\xd0\x96\xc5\x81", "\xc3\xa9\xc3\xa9\xd0\xb6\xc5\x82"},
      {"/opt/x/.hidden", ""},
      {"", ""},
  };
  for (const auto& [path, title] : cases) EXPECT_EQ(ApplicationTitle(path), title) << path;
}

TEST(FormBehaviourTextsTest, FullStopAndWarningTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"Stream read error", "Stream read error."}, {"ends in a dot.", "ends in a dot."},
      {"ends in a dash-", "ends in a dash-"},       {"asks?", "asks?."},
      {"caf\xc3\xa9", "caf\xc3\xa9."},              {"", ""},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(WithFullStop(text), shown) << text;
  EXPECT_EQ(LoggedErrorsText(1), "Finished with 1 error; see the log.");
  EXPECT_EQ(LoggedErrorsText(12), "Finished with 12 errors; see the log.");
}

TEST(FormBehaviourTextsTest, CommandLineIsSplitAsTheSystemSplitsIt) {
  using Arguments = std::vector<std::string>;
  const std::pair<std::string, Arguments> cases[] = {
      {"kestrix.exe", {"kestrix.exe"}},
      {"\"C:\\Program Files\\kestrix.exe\" a b", {"C:\\Program Files\\kestrix.exe", "a", "b"}},
      {"k  C:\\media\\\t\"D:\\my game\\out.wad\"  ", {"k", "C:\\media\\", "D:\\my game\\out.wad"}},
      // A backslash does not escape a quote.
      {"k \"C:\\media\\\" out.wad", {"k", "C:\\media\\", "out.wad"}},
      {"k \"\" x", {"k", "", "x"}},
      {"k a\"b c\"d", {"k", "ab cd"}},
      {"k \"open", {"k", "open"}},
  };
  for (const auto& [line, arguments] : cases) EXPECT_EQ(SplitCommandLine(line), arguments) << line;
}

}  // namespace
}  // namespace kestrix::shell
