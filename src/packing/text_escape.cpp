// SPDX-License-Identifier: MIT
// Reading a name as UTF-8 one character at a time, and the control and direction characters
// that must not reach the user's display as they are, and names escaped by one rule.
#include "packing/text_escape.hpp"

#include <algorithm>
#include <cstdio>

namespace kestrix {

size_t Utf8SequenceAt(std::string_view bytes, size_t at, uint32_t& code) {
  const auto lead = static_cast<uint8_t>(bytes[at]);
  size_t length = 0;
  if (lead < 0x80) {
    code = lead;
    return 1;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07u;
  } else {
    return 0;
  }
  if (at + length > bytes.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    const auto next = static_cast<uint8_t>(bytes[at + i]);
    if ((next & 0xC0u) != 0x80u) return 0;
    code = code << 6 | (next & 0x3Fu);
  }
  // Overlong forms, surrogates and code points past U+10FFFF are not valid.
  const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < smallest[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return 0;
  return length;
}

bool IsHiddenControl(uint32_t code) {
  return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x061C || code == 0x200E || code == 0x200F ||
         (code >= 0x2028 && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

std::string PrintableText(std::string_view text) {
  const auto escape = [](std::string& printable, std::string_view bytes) {
    for (const char c : bytes) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<uint8_t>(c));
      printable += escaped;
    }
  };
  // Plain ASCII, the common case, stays as it is.
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F && c != '\\'; })) {
    return std::string(text);
  }
  std::string printable;
  for (size_t at = 0; at < text.size();) {
    uint32_t code = 0;
    const size_t length = Utf8SequenceAt(text, at, code);
    if (text[at] == '\\') {
      printable += "\\\\";
    } else if (length == 0) {
      // A byte outside UTF-8 is read as Latin-1, where 0x80..0x9F are the C1
      // controls that some terminals obey.
      const auto byte = static_cast<uint8_t>(text[at]);
      if (byte <= 0x9F) {
        escape(printable, text.substr(at, 1));
      } else {
        printable += text[at];
      }
    } else if (IsHiddenControl(code)) {
      escape(printable, text.substr(at, length));
    } else {
      printable.append(text.substr(at, length));
    }
    at += length == 0 ? 1 : length;
  }
  return printable;
}

}  // namespace kestrix
