// SPDX-License-Identifier: MIT
#pragma once

// A little JSON for the --json output of kvq's subcommands.

#include <string>
#include <string_view>

namespace kestrix::cli {

// `bytes` as a JSON string, quotes included. Valid UTF-8 passes through;
// quotes, backslashes and the characters that steer a display (C0 and C1
// controls, direction overrides: see IsHiddenControl) are escaped; a byte that is not
// part of valid UTF-8 (a name in a single-byte code page) is read as
// Latin-1 and written as "\u00XX".
std::string JsonString(std::string_view bytes);

// True when `bytes` are valid UTF-8 throughout.
bool IsUtf8(std::string_view bytes);

// `bytes` in base64 (RFC 4648, with "=" padding).
std::string Base64(std::string_view bytes);

// A name as JSON members: "<key>": <JsonString>, and when the bytes are not
// valid UTF-8 also "<key>_bytes": "<Base64 of the exact bytes>", so that a
// Latin-1 "caf\xE9.png" stays apart from the UTF-8 "café.png" that reads the
// same.
std::string JsonName(const std::string& key, std::string_view bytes);

// One problem as a JSON object: {"path": <the file it concerns>, "reason":
// <what is wrong with it>, "text": <the whole message, as on stderr>}, with
// "path_bytes" as JsonName gives it.
std::string JsonProblem(std::string_view path, std::string_view reason, std::string_view text);

}  // namespace kestrix::cli
