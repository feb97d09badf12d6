// SPDX-License-Identifier: MIT
#pragma once

// The texts and rules that every view of the window shares: the title of its
// boxes, the error box's full stop, the warning that ends a run with error
// lines and the question asked when the window is closed during a run.
// Texts are UTF-8.

#include <string>
#include <vector>

namespace kestrix::shell {

// The application's title: the program file's name without its folder, cut
// before its first dot, its first character unchanged and the rest in lower
// case ("/opt/kx/KESTRIX.BIN" gives "Kestrix"). UTF-8; lower case covers
// ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic letters.
std::string ApplicationTitle(const std::string& program_path);

// An error text as the error box shows it: with a full stop appended when its
// last character's code is above that of the full stop.
std::string WithFullStop(const std::string& text);

// The text of the warning that ends a run with `error_lines` error lines.
std::string LoggedErrorsText(int error_lines);

// The arguments of a command line as the system's own programs split it:
// characters with codes 1 to 32 separate arguments; a double quote starts a
// run, ended by the next double quote, in which blanks belong to the
// argument, and both quotes are dropped; a backslash is an ordinary
// character. The first argument is the program. An empty quoted argument is
// kept here as an empty text (the window does not count it).
std::vector<std::string> SplitCommandLine(const std::string& command_line);

// The question asked when the window is closed during a run.
extern const char* const kStopQuestionText;

}  // namespace kestrix::shell
