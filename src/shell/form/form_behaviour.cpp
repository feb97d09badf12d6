// SPDX-License-Identifier: MIT
// The main window's behaviour without any toolkit: start-up, command-line mode, the settings,
// "PACK!", the run from its start to its end box, the close rule; and the texts both views share.
#include "shell/form/form_behaviour.hpp"

#include <algorithm>
#include <exception>
#include <iterator>

#include "packing/string_helpers.hpp"
#include "platform/absolute_path.hpp"
#include "platform/failure.hpp"

namespace kestrix::shell {

namespace {

constexpr const char* kSection = "main";
constexpr const char* kFolderKey = "lastpath";
constexpr const char* kFileKey = "lastfile";

}  // namespace

const char* const kStopQuestionText =
    "A pack run is in progress. Stop it and close the window?\n\n"
    "The run stops after the package it is working on; an existing output file is left as it was.";

FormBehaviour::FormBehaviour(FormView& view, std::string program_folder, std::vector<std::string> arguments)
    : view_(view), program_folder_(std::move(program_folder)), arguments_(std::move(arguments)), runner_(view) {}

FormBehaviour::~FormBehaviour() = default;

template <typename Handler>
void FormBehaviour::Guarded(Handler handler) {
  try {
    handler();
  } catch (const std::exception& failure) {
    view_.ShowErrorBox(WithFullStop(failure.what()));
  } catch (...) {
    view_.ShowErrorBox(WithFullStop("Unknown error"));
  }
}

void FormBehaviour::FormShow() {
  Guarded([this] {
    auto_mode_ = 0;
    app_dir_ = program_folder_;
    // Beside the program, or, for an installed copy, in the user's folders.
    places_ = PlacesOf(app_dir_);
    user_folders_ = std::make_unique<UserFolders>(places_);
    settings_file_ = std::make_unique<kestrix::SettingsFile>(places_.settings_file);
    // The compression module is loaded from places_.module_folder (the run's
    // dll_directory): app_dir_ for a copy beside its program.
    ApplyCommandLine();
    if (auto_mode_ == 0) {
      RestoreChoice(Field::kSourceFolder, kFolderKey);
      RestoreChoice(Field::kOutputFile, kFileKey);
    }
    doRunButtonState();
    lists_ = std::make_unique<RunState>();
    if (auto_mode_ == 1) view_.StartTimer1();
  });
}

void FormBehaviour::ApplyCommandLine() {
  std::vector<std::string> paths;
  // An empty argument does not count as an argument.
  std::copy_if(arguments_.begin(), arguments_.end(), std::back_inserter(paths),
               [](const std::string& argument) { return !argument.empty(); });
  if (paths.size() != 2) return;
  // Set before the fields are: their settings writes already belong to the
  // unattended start, where nobody is there to close a box.
  auto_mode_ = 1;
  const std::string folder = CommandLinePath(paths[0]);
  const std::string file = CommandLinePath(paths[1]);
  view_.SetFieldText(Field::kSourceFolder, folder);
  view_.SetFieldInitialDir(Field::kSourceFolder, folder);
  view_.SetFieldText(Field::kOutputFile, file);
  view_.SetFieldInitialDir(Field::kOutputFile, file);
}

// A relative argument is made absolute against the folder the program was
// started in, so that the field, the run and the settings file hold a path
// that still works when the window is later started from elsewhere. A blank
// text stays blank: it counts as no choice at all.
std::string FormBehaviour::CommandLinePath(const std::string& argument) {
  if (Trim(argument).empty()) return argument;
  return AbsolutePath(argument);
}

void FormBehaviour::RestoreChoice(Field field, const char* key) {
  const std::string value = settings_file_->ReadString(kSection, key, "");
  if (value.empty()) return;
  view_.SetFieldText(field, value);
  view_.SetFieldInitialDir(field, value);
}

void FormBehaviour::FieldChanged(Field field) {
  if (field == Field::kSourceFolder) {
    SourceFolderChange();
  } else {
    OutputFileChange();
  }
}

void FormBehaviour::SourceFolderChange() {
  Guarded([this] {
    // A refused write ends the handler before the rule.
    if (StoreChoice(Field::kSourceFolder, kFolderKey)) doRunButtonState();
  });
}

void FormBehaviour::OutputFileChange() {
  Guarded([this] {
    if (StoreChoice(Field::kOutputFile, kFileKey)) doRunButtonState();
  });
}

// A blank text is not stored; any other is stored exactly as it stands.
// False when the settings file refused the write.
bool FormBehaviour::StoreChoice(Field field, const char* key) {
  const std::string text = view_.FieldText(field);
  if (Trim(text).empty() || settings_file_ == nullptr) return true;
  try {
    settings_file_->WriteString(kSection, key, text);
  } catch (const Failure& refused) {
    ReportRefusedWrite(TextWithReason(refused));
    return false;
  }
  return true;
}

// In an interactive start a person is there: each refused write gets its
// box. An unattended run must never wait for a click, so there the text goes
// to stderr, once, and the run goes ahead as if the box had been closed.
void FormBehaviour::ReportRefusedWrite(const std::string& text) {
  if (auto_mode_ == 0) {
    view_.ShowErrorBox(WithFullStop(text));
    return;
  }
  if (refused_write_reported_) return;
  refused_write_reported_ = true;
  view_.WriteToStderr("kestrix: " + text + "\n");
}

void FormBehaviour::doRunButtonState() {
  if (Trim(view_.FieldText(Field::kOutputFile)).empty()) {
    view_.SetPackEnabled(false);
    return;
  }
  // One run at a time: whatever the fields do, "PACK!" stays disabled while
  // a run is in progress.
  view_.SetPackEnabled(!Trim(view_.FieldText(Field::kSourceFolder)).empty() && !RunInProgress());
}

void FormBehaviour::RxSpeedButton1Click() {
  Guarded([this] { StartRun(RunOrigin::kButton); });
}

void FormBehaviour::Timer1Timer() {
  Guarded([this] {
    view_.StopTimer1();
    // A run started from "PACK!" before the tick goes first; the unattended
    // run follows it.
    if (RunInProgress()) {
      timer_run_waiting_ = true;
      return;
    }
    StartRun(RunOrigin::kTimer);
  });
}

void FormBehaviour::StartRun(RunOrigin origin) {
  if (RunInProgress() || lists_ == nullptr) return;
  run_origin_ = origin;
  view_.SetPackEnabled(false);
  PackRunSettings settings;
  settings.source_folder = view_.FieldText(Field::kSourceFolder);
  settings.output_file = view_.FieldText(Field::kOutputFile);
  settings.dll_directory = places_.module_folder;
  settings.work_folder = user_folders_->work_folder();
  // The workers give way to the window's event loop on a machine of few cores.
  settings.worker_priority = ThreadPriority::kBelowNormal;
  runner_.Start(std::move(settings), *lists_, [this](const RunEnd& end) { RunFinished(end); });
}

void FormBehaviour::RunFinished(const RunEnd& end) {
  // The run has ended while the close question is open: the question no
  // longer holds. It is withdrawn, and the end is shown once it has gone.
  if (stop_question_open_) {
    held_end_ = end;
    view_.WithdrawStopQuestion();
    return;
  }
  EndRun(end);
}

void FormBehaviour::EndRun(const RunEnd& end) {
  Guarded([&] {
    const bool unattended = run_origin_ == RunOrigin::kTimer;
    if (unattended && end.succeeded) {
      unattended_run_succeeded_ = true;
      unattended_error_lines_ = end.error_lines;
    }
    if (close_after_run_) {
      view_.CloseWindow();
      return;
    }
    if (!end.succeeded) {
      view_.ShowErrorBox(WithFullStop(end.failure_text));
    } else if (auto_mode_ == 0) {
      // A run that passed files over is not a success.
      if (end.error_lines > 0) {
        view_.ShowLoggedErrorsBox(end.error_lines);
      } else {
        view_.ShowSuccessBox();
      }
    }
    if (unattended && end.succeeded) {
      view_.CloseWindow();
      return;
    }
    if (timer_run_waiting_) {
      timer_run_waiting_ = false;
      StartRun(RunOrigin::kTimer);
    }
  });
}

bool FormBehaviour::CloseRequested() {
  if (!RunInProgress() && !stop_question_open_) {
    FormClose();
    return true;
  }
  // The run holds the lists and the settings file until it has ended: it is
  // stopped at its next package boundary, and the window closes then.
  if (close_after_run_ || stop_question_open_) return false;
  Guarded([this] { AskWhetherToStop(); });
  return false;
}

void FormBehaviour::AskWhetherToStop() {
  stop_question_open_ = true;
  const StopAnswer answer = view_.AskWhetherToStop();
  stop_question_open_ = false;
  if (held_end_) {
    // The run ended while the question was open. Had the user already
    // answered "stop", the window closes as asked; otherwise the end is shown
    // as usual. Either happens after this close request has been turned down.
    if (answer == StopAnswer::kStop) close_after_run_ = true;
    view_.PostToGuiThread([this, end = *held_end_] { EndRun(end); });
    held_end_.reset();
    return;
  }
  if (answer != StopAnswer::kStop) return;
  close_after_run_ = true;
  runner_.RequestStop();
}

void FormBehaviour::FormClose() {
  view_.StopTimer1();
  settings_file_.reset();
  lists_.reset();
  user_folders_.reset();
}

int FormBehaviour::ExitStatus() const {
  if (auto_mode_ == 0) return 0;
  if (!unattended_run_succeeded_) return 1;
  return unattended_error_lines_ > 0 ? 3 : 0;
}

namespace {

// The lower-case form of one character, for the letters of the scripts a
// program's name is likely to use.
char32_t LowerCase(char32_t c) {
  if ((c >= U'A' && c <= U'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 0x20;
  if (c >= 0x100 && c <= 0x137 && c % 2 == 0) return c + 1;
  if (c >= 0x139 && c <= 0x148 && c % 2 == 1) return c + 1;
  if (c >= 0x14A && c <= 0x177 && c % 2 == 0) return c + 1;
  if (c == 0x179 || c == 0x17B || c == 0x17D) return c + 1;
  if ((c >= 0x391 && c <= 0x3A9 && c != 0x3A2) || (c >= 0x410 && c <= 0x42F)) return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  return c;
}

// Decodes the UTF-8 character at `at` and moves `at` behind it; a byte that
// begins no valid character stands for itself.
char32_t NextCharacter(const std::string& text, size_t& at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || at + length > text.size()) length = 1;
  char32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) {
      at += 1;
      return lead;
    }
    c = (c << 6) | (byte(at + i) & 0x3F);
  }
  at += length;
  return c;
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string ApplicationTitle(const std::string& program_path) {
  const size_t folder_end = program_path.find_last_of("/\\");
  std::string name = folder_end == std::string::npos ? program_path : program_path.substr(folder_end + 1);
  name = name.substr(0, name.find('.'));
  std::string title;
  size_t at = 0;
  if (at < name.size()) {
    const size_t first_end = (NextCharacter(name, at), at);
    title = name.substr(0, first_end);
  }
  while (at < name.size()) {
    const size_t begin = at;
    const char32_t c = NextCharacter(name, at);
    const char32_t lower = LowerCase(c);
    if (lower == c) {
      title.append(name, begin, at - begin);
    } else {
      AppendUtf8(title, lower);
    }
  }
  return title;
}

std::string WithFullStop(const std::string& text) {
  // The last byte of a UTF-8 character beyond ASCII is above the full stop
  // too, as is every such character.
  if (!text.empty() && static_cast<unsigned char>(text.back()) > '.') return text + '.';
  return text;
}

std::vector<std::string> SplitCommandLine(const std::string& command_line) {
  std::vector<std::string> arguments;
  size_t at = 0;
  const auto separates = [](char c) { return c != '\0' && static_cast<unsigned char>(c) <= 32; };
  while (at < command_line.size()) {
    while (at < command_line.size() && separates(command_line[at])) ++at;
    if (at >= command_line.size()) break;
    std::string argument;
    bool quoted = false;
    while (at < command_line.size() && (quoted || !separates(command_line[at]))) {
      if (command_line[at] == '"') {
        quoted = !quoted;
      } else {
        argument += command_line[at];
      }
      ++at;
    }
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

std::string LoggedErrorsText(int error_lines) {
  return error_lines == 1 ? "Finished with 1 error; see the log."
                          : "Finished with " + std::to_string(error_lines) + " errors; see the log.";
}

}  // namespace kestrix::shell
