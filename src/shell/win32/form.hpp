// SPDX-License-Identifier: MIT
#pragma once

// The main window as a native Win32 window (kestrix.exe): the same controls
// at the same places as the Qt window, drawn by the system and the common
// controls, as the view of FormBehaviour. The run's calls reach the GUI
// thread as posted window messages.
//
// The window is dpi-aware per monitor: every place, size and font is given
// at 96 pixels per inch and multiplied by the monitor's pixels per inch / 96.

#include <windows.h>

#include <shellapi.h>

#include <memory>
#include <string>
#include <vector>

#include "shell/form/form_behaviour.hpp"
#include "shell/form/progress_range.hpp"

namespace kestrix::shell::win32 {

class Win32Form final : public FormView {
 public:
  Win32Form(HINSTANCE instance, std::string program_folder, std::vector<std::string> arguments);
  ~Win32Form() override;
  Win32Form(const Win32Form&) = delete;
  Win32Form& operator=(const Win32Form&) = delete;

  // Creates and shows the window, runs the message loop until it has
  // closed and returns the program's exit status.
  int Run(int show_command);
  // For the measurements of make bench, as the Qt window has them.
  bool RunInProgress() const { return behaviour_->RunInProgress(); }
  int ExitStatus() const { return behaviour_->ExitStatus(); }

 private:
  struct FieldControls {
    HWND frame = nullptr;
    HWND text = nullptr;
    HWND browse = nullptr;
    std::string shown;        // the text as the change handler last saw it
    std::string initial_dir;  // where the dialog starts
  };

  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT Handle(UINT message, WPARAM wparam, LPARAM lparam);
  void CreateControls();
  void LayOut(UINT dpi);
  void FitLabels(UINT dpi);
  bool DrawLabel(const DRAWITEMSTRUCT& item);
  void OnCommand(int id, int code);
  void SyncField(Field field);
  void Browse(Field field);
  void BrowseFolder();
  void BrowseFile();
  void Drop(HDROP dropped);
  FieldControls& ControlsOf(Field field) { return field == Field::kSourceFolder ? source_folder_ : output_file_; }
  void ShowProgress();
  void ShowBox(const std::string& text, UINT flags);

  // FormView.
  std::string FieldText(Field field) const override;
  void SetFieldText(Field field, const std::string& text) override;
  void SetFieldInitialDir(Field field, const std::string& folder) override;
  void SetPackEnabled(bool enabled) override;
  void AppendLog(const std::string& line) override;
  void ClearLog() override;
  void SetProgressMinimum(int minimum) override;
  void SetProgressMaximum(int maximum) override;
  void SetProgressPosition(int position) override;
  void StepProgress() override;
  void StartTimer1() override;
  void StopTimer1() override;
  void ShowErrorBox(const std::string& text) override;
  void ShowSuccessBox() override;
  void ShowLoggedErrorsBox(int error_lines) override;
  void WriteToStderr(const std::string& text) override;
  void ShowArchiveBox(MessageKind kind, const std::string& text) override;
  StopAnswer AskWhetherToStop() override;
  void WithdrawStopQuestion() override;
  void CloseWindow() override;
  void PostToGuiThread(std::function<void()> call) override;

  HINSTANCE instance_;
  HWND window_ = nullptr;
  HWND label4_ = nullptr, label1_ = nullptr, label2_ = nullptr, label3_ = nullptr;
  FieldControls source_folder_, output_file_;
  HWND pack_ = nullptr, progress_ = nullptr, log_ = nullptr;
  // The window's font; the labels' own, each made small enough for its text
  // where the system's Tahoma draws wider than Windows' (Wine's does).
  HFONT window_font_ = nullptr;
  std::vector<HFONT> label_fonts_;
  // Each label's font and where its text begins, in its client area.
  struct LabelLook {
    HWND label;
    HFONT font;
    int origin;
  };
  std::vector<LabelLook> labels_;
  HWND focus_ = nullptr;  // the control that had the focus when the window was left
  ProgressRange progress_range_;
  // What the progress control was last told.
  bool bar_shown_ = false;
  int shown_minimum_ = 0, shown_maximum_ = 0, shown_position_ = 0;
  bool question_open_ = false, question_withdrawn_ = false;
  std::wstring title_;
  std::unique_ptr<FormBehaviour> behaviour_;
};

}  // namespace kestrix::shell::win32
