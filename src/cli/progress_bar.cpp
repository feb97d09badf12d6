// SPDX-License-Identifier: MIT
// kvq's progress bar line: the bar and its figures, the least important figures given up
// first where the terminal is narrow.
#include "cli/progress_bar.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace kestrix::cli {

namespace {

constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
constexpr size_t kNarrowestBar = 10;

// The unit in which `bytes` shows, as an index into kUnits.
size_t UnitOf(uint64_t bytes) {
  size_t unit = 0;
  for (double value = static_cast<double>(bytes); value >= 1024 && unit + 1 < std::size(kUnits); value /= 1024) ++unit;
  return unit;
}

std::string InUnit(uint64_t bytes, size_t unit) {
  char text[32];
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(bytes));
  } else {
    double value = static_cast<double>(bytes);
    for (size_t i = 0; i < unit; ++i) value /= 1024;
    std::snprintf(text, sizeof text, "%.1f", value);
  }
  return text;
}

std::string DurationText(double seconds) {
  const auto whole = static_cast<unsigned long long>(seconds + 0.5);
  char text[32];
  if (whole >= 3600) {
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", whole / 3600, whole / 60 % 60, whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%llu:%02llu", whole / 60, whole % 60);
  }
  return text;
}

std::string RightAligned(const std::string& text, size_t width) {
  return std::string(width > text.size() ? width - text.size() : 0, ' ') + text;
}

// The figures after the bar, most important first.
std::vector<std::string> Fields(const ProgressFigures& figures) {
  std::vector<std::string> fields;
  // Figures that grow are padded to their final width, so that the bar
  // keeps its length while the run goes on.
  const std::string maximum = std::to_string(figures.maximum);
  fields.push_back(RightAligned(std::to_string(figures.position), maximum.size()) + "/" + maximum + " packages");
  if (figures.bytes_total == 0) return fields;
  const size_t unit = UnitOf(figures.bytes_total);
  const std::string total = InUnit(figures.bytes_total, unit);
  fields.push_back(RightAligned(InUnit(figures.bytes_done, unit), total.size()) + "/" + total + " " + kUnits[unit]);
  if (figures.seconds < 0.5 || figures.bytes_done == 0) return fields;
  const double rate = static_cast<double>(figures.bytes_done) / figures.seconds;
  if (figures.bytes_done < figures.bytes_total) {
    fields.push_back(DurationText(static_cast<double>(figures.bytes_total - figures.bytes_done) / rate) + " left");
  }
  fields.push_back(ByteText(static_cast<uint64_t>(rate)) + "/s");
  return fields;
}

std::string Joined(const std::vector<std::string>& fields, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += (i == 0 ? "" : ", ") + fields[i];
  return text;
}

std::string Bar(const ProgressFigures& figures, size_t width) {
  const int span = std::max(1, figures.maximum);
  const int position = std::clamp(figures.position, 0, span);
  const auto filled = static_cast<size_t>(static_cast<long long>(position) * static_cast<long long>(width) / span);
  std::string bar;
  bar.reserve(width + 3);
  bar += '[';
  bar.append(filled, '#');
  bar.append(width - filled, '.');
  bar += "] ";
  return bar;
}

}  // namespace

std::string ByteText(uint64_t bytes) {
  const size_t unit = UnitOf(bytes);
  return InUnit(bytes, unit) + " " + kUnits[unit];
}

std::string ProgressLine(const ProgressFigures& figures, int columns) {
  const size_t room = columns > 1 ? static_cast<size_t>(columns - 1) : 0;
  const std::vector<std::string> fields = Fields(figures);
  // Fields are given up from the least important until the bar has room.
  for (size_t count = fields.size(); count >= 1; --count) {
    const std::string text = Joined(fields, count);
    if (text.size() + kNarrowestBar + 3 <= room) return Bar(figures, room - text.size() - 3) + text;
  }
  return fields[0].substr(0, room);
}

}  // namespace kestrix::cli
