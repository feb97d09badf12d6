// SPDX-License-Identifier: MIT
// The JSON text of kvq's --json output: strings escaped, and names that are no valid UTF-8
// given once more as their bytes in base64.
#include "cli/json_text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "packing/text_escape.hpp"

namespace kestrix::cli {

namespace {

// Turns names of any bytes into JSON text and streams arrays item by item. JsonString escapes or
// copies each character; JsonName adds the exact bytes through Base64 when IsUtf8 says that the
// string alone cannot give them back. JsonArrays has one array open at a time, so a caller adds
// all items of one array before those of the next, and calls Finish last.
void AppendEscaped(std::string& json, uint32_t code) {
  char escaped[8];
  std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(code));
  json += escaped;
}

}  // namespace

std::string JsonString(std::string_view bytes) {
  std::string json = "\"";
  size_t length = 0;
  // Has no step of its own: a UTF-8 sequence moves on by its length, anything else by one byte.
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

bool IsUtf8(std::string_view bytes) {
  for (size_t at = 0; at < bytes.size();) {
    uint32_t code = 0;
    const size_t length = static_cast<uint8_t>(bytes[at]) < 0x80 ? 1 : Utf8SequenceAt(bytes, at, code);
    // Must return before the addition: a length of 0 would loop forever.
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string Base64(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (size_t at = 0; at < bytes.size(); at += 3) {
    const size_t count = std::min<size_t>(3, bytes.size() - at);
    uint32_t group = 0;
    for (size_t i = 0; i < 3; ++i) group = group << 8 | (i < count ? static_cast<uint8_t>(bytes[at + i]) : 0u);
    // `count` bytes give count + 1 digits, then padding: "M" is 0x4D, the group 0x4D0000, the text
    // "TQ==".
    for (size_t i = 0; i < 4; ++i) text += i <= count ? kDigits[(group >> (18 - 6 * i)) & 63] : '=';
  }
  return text;
}

std::string JsonName(const std::string& key, std::string_view bytes) {
  std::string json = "\"" + key + "\": " + JsonString(bytes);
  if (!IsUtf8(bytes)) json += ", \"" + key + "_bytes\": \"" + Base64(bytes) + "\"";
  return json;
}

std::string JsonProblem(std::string_view path, std::string_view reason, std::string_view text) {
  // Built by appending: GCC 12 at -O3 takes "{" + a temporary for an
  // overlapping copy and refuses it (-Wrestrict).
  std::string json = "{";
  json += JsonName("path", path);
  json += ", \"reason\": ";
  json += JsonString(reason);
  json += ", \"text\": ";
  json += JsonString(text);
  json += "}";
  return json;
}

void JsonArrays::Add(std::string_view name, std::string_view item) {
  // Going back to an array closed earlier would write its key a second time.
  if (open_ != name) {
    Close();
    open_ = name;
    begun_.push_back(open_);
    out_ << ", \"" << open_ << "\": [";
  }
  out_ << (items_++ == 0 ? "\n  " : ",\n  ") << item;
}

void JsonArrays::Close() {
  if (open_.empty()) return;
  out_ << (items_ == 0 ? "]" : "\n]");
  open_.clear();
  // Lets the next array begin without a comma.
  items_ = 0;
}

void JsonArrays::Finish(std::initializer_list<std::string_view> names) {
  Close();
  for (const std::string_view name : names) {
    if (std::find(begun_.begin(), begun_.end(), name) == begun_.end()) {
      out_ << ", \"" << name << "\": []";
    }
  }
}

}  // namespace kestrix::cli
