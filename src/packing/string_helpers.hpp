// SPDX-License-Identifier: MIT
#pragma once

// Small text helpers used by the scan, the package builder and the container
// writer. Text is bytes; one character is one byte. All are pure functions.

#include <string>
#include <string_view>

namespace kestrix {

// The first n characters; all of them when n exceeds the length, none when n
// is 0 or less.
std::string LeftChars(std::string_view text, long n);

// The last n characters when n is less than the length (none when n is 0 or
// less), otherwise the whole text.
std::string RightChars(std::string_view text, long n);

// The index-th field (from 0) of text split at separator; empty when there
// are fewer fields or the index is negative. Fields may be empty.
std::string FieldAt(std::string_view text, char separator, long index);

// Text with every occurrence of character replaced by replacement.
std::string ReplaceChar(std::string_view text, char character, std::string_view replacement);

// Text without its leading and trailing characters of codes 0 to 32.
std::string Trim(std::string_view text);

// Text with the ASCII letters a to z changed to A to Z; every other byte kept.
std::string UpperAscii(std::string_view text);

}  // namespace kestrix
