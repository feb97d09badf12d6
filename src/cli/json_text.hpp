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

}  // namespace kestrix::cli
