// SPDX-License-Identifier: MIT
#include "cli/json_text.hpp"

#include <cstdint>
#include <cstdio>

#include "packing/text_escape.hpp"

namespace kestrix::cli {

namespace {

void AppendEscaped(std::string& json, uint32_t code) {
  char escaped[8];
  std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(code));
  json += escaped;
}

}  // namespace

std::string JsonString(std::string_view bytes) {
  std::string json = "\"";
  size_t length = 0;
  for (size_t at = 0; at < bytes.size();) {
    const auto byte = static_cast<uint8_t>(bytes[at]);
    if (byte == '"' || byte == '\\') {
      json += '\\';
      json += static_cast<char>(byte);
    } else if (byte >= 0x20 && byte < 0x7F) {
      json += static_cast<char>(byte);
    } else if (uint32_t code = 0; byte >= 0x80 && (length = Utf8SequenceAt(bytes, at, code)) > 0) {
      if (IsHiddenControl(code)) {
        AppendEscaped(json, code);
      } else {
        json.append(bytes.substr(at, length));
      }
      at += length;
      continue;
    } else {
      AppendEscaped(json, byte);
    }
    ++at;
  }
  return json + "\"";
}

}  // namespace kestrix::cli
