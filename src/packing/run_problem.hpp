// SPDX-License-Identifier: MIT
#pragma once

// A problem of a pack run as a value: a file or folder the run could not take
// and must not lose in silence. The run hands problems out as data, and each
// reader makes of them what it shows: the log's "** Error: " line, kvq's
// stderr line and JSON object, the window's count. So no one takes a path
// back out of English text, where a ": " in a name would cut it wrong.

#include <string>
#include <string_view>

namespace kestrix {

// What befell the file or folder a problem names; each kind begins its line
// with its own words ("Passed over ", "Cannot read ", "Cannot list folder ").
enum class ProblemKind {
  kPassedOver,        // left out of the container for the reason given
  kCannotRead,        // it exists but could not be read whole
  kCannotListFolder,  // a folder that could not be opened or listed to its end
  kOther,             // no single path: the reason is the whole text
};

struct RunProblem {
  ProblemKind kind = ProblemKind::kOther;
  // The path as the run saw it, exact bytes: below the media folder for
  // kPassedOver, else the full path. Empty for kOther.
  std::string path;
  // Why, as the line shows it: any name in it is already a ShownPath.
  std::string reason;
};

// The words that begin the log line of a problem.
inline constexpr std::string_view kErrorLinePrefix = "** Error: ";

// A path as a line shows it: escaped as PrintableText escapes names, so a
// name from someone else's tree cannot steer the terminal, the CI log or the
// window's log; written with the system's delimiter (see SystemSpelling),
// which is not doubled where it is a backslash. Thread-safe.
std::string ShownPath(std::string_view path);

// The problem's text, without the prefix: "<kind's words><ShownPath>: <reason>",
// or the reason alone for kOther.
std::string ProblemText(const RunProblem& problem);

}  // namespace kestrix
