// SPDX-License-Identifier: MIT
#pragma once

// Reading names as UTF-8 so that they can be shown safely: a name in a
// container comes from outside, and a control character in it could move the
// cursor, rewrite the user's terminal or turn the rest of a line around.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrix {

// The length of the valid UTF-8 sequence that begins at `at` (below
// bytes.size()), with its code point in `code`; 0 when the byte there does
// not begin one (a lone byte of a single-byte code page, an overlong form, a
// surrogate, a code point past U+10FFFF). ASCII bytes are sequences of 1.
size_t Utf8SequenceAt(std::string_view bytes, size_t at, uint32_t& code);

// True for the code points that steer a display instead of showing a
// character: C0 controls and DEL, C1 controls (U+0080..U+009F), and the
// marks, embeddings, overrides and isolates that change the direction of
// text (U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069), and the
// line and paragraph separators U+2028, U+2029.
bool IsHiddenControl(uint32_t code);

// Text safe to show on a terminal: every byte of a character that steers the
// display (C0 and C1 controls, DEL, direction overrides: see IsHiddenControl)
// as "\xNN", and so a byte 0x80..0x9F outside UTF-8; a backslash doubled;
// every other byte kept.
std::string PrintableText(std::string_view text);

}  // namespace kestrix
