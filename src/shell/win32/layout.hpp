// SPDX-License-Identifier: MIT
#pragma once

// The Win32 window's controls: their ids, their class names and where each
// sits, in client pixels at 96 pixels per inch. Shared with the tests that
// drive the window with messages.
//
// The three panels along the top edge draw nothing (no bevel, no border), so
// the controls are children of the window itself at the panels' offsets
// added: Panel1 at top 0, Panel2 at 41, Panel4 at 129.

namespace kestrix::shell::win32 {

inline constexpr wchar_t kFormClass[] = L"TForm1";
inline constexpr wchar_t kFormCaption[] = L"Kestrix 0.4 - kvq";
inline constexpr wchar_t kSpeedButtonClass[] = L"TRxSpeedButton";
inline constexpr wchar_t kPathFieldClass[] = L"TPathField";

inline constexpr int kClientWidth = 639;
inline constexpr int kClientHeight = 466;

enum ControlId : int {
  kLabel4 = 100,
  kLabel1,
  kSourceFolder,  // the field's frame; the text box and the browse button inside
  kSourceFolderText,
  kSourceFolderBrowse,
  kLabel2,
  kOutputFile,
  kOutputFileText,
  kOutputFileBrowse,
  kRxSpeedButton1,
  kPg1,
  kLabel3,
  kInfoMEM,
};

struct Placement {
  int id;
  int left, top, width, height;  // in the window's client area
};

inline constexpr Placement kPlacements[] = {
    {kLabel4, 68, 16, 502, 14},         {kLabel1, 20, 61, 174, 19},  {kSourceFolder, 202, 61, 360, 21},
    {kLabel2, 70, 100, 124, 19},        {kOutputFile, 202, 100, 360, 21}, {kRxSpeedButton1, 279, 136, 81, 49},
    {kPg1, 135, 200, 369, 25},          {kLabel3, 24, 264, 22, 14},  {kInfoMEM, 23, 280, 593, 177},
};

// The browse button's width inside a path field's border.
inline constexpr int kBrowseButtonWidth = 21;

// The window's font, "Tahoma", 12 pixels high; the two field labels' 16.
inline constexpr int kWindowFontPixels = 12;
inline constexpr int kFieldLabelFontPixels = 16;

}  // namespace kestrix::shell::win32
