// SPDX-License-Identifier: MIT
// The run's problems as values, and the one way their paths and lines are shown.
#include "packing/run_problem.hpp"

#include "packing/text_escape.hpp"
#include "platform/absolute_path.hpp"

namespace kestrix {

std::string ShownPath(std::string_view path) {
  // Where the system writes "/" as "\" (Windows), no name can hold a
  // backslash, so each one in a path is a delimiter and stays single; the
  // names between the delimiters are escaped.
  static const bool backslash_delimits = SystemSpelling("/") == "\\";
  std::string shown;
  size_t start = 0;
  for (;;) {
    const size_t delimiter = path.find_first_of(backslash_delimits ? "/\\" : "/", start);
    shown += PrintableText(path.substr(start, delimiter - start));
    if (delimiter == std::string_view::npos) break;
    shown += path[delimiter];
    start = delimiter + 1;
  }
  return SystemSpelling(shown);
}

std::string ProblemText(const RunProblem& problem) {
  const char* words = "";
  switch (problem.kind) {
    case ProblemKind::kPassedOver:
      words = "Passed over ";
      break;
    case ProblemKind::kCannotRead:
      words = "Cannot read ";
      break;
    case ProblemKind::kCannotListFolder:
      words = "Cannot list folder ";
      break;
    case ProblemKind::kOther:
      return problem.reason;
  }
  return words + ShownPath(problem.path) + ": " + problem.reason;
}

}  // namespace kestrix
