// SPDX-License-Identifier: MIT
#pragma once

// Names compared without regard to letter case, by the rule of the system's
// home file systems: Windows compares names character by character after
// changing each character of the Basic Multilingual Plane to its simple
// uppercase letter, so "É.png" and "é.atlas" have one stem there.

#include <string>
#include <string_view>

namespace kestrix {

// `name` with every character of U+0000..U+FFFF that has a simple (one
// character) uppercase mapping in Unicode changed to it: "héros" -> "HÉROS",
// "ǆ" -> "Ǆ", "ß" stays. Bytes that are not valid UTF-8, and characters
// beyond U+FFFF, stay as they are. Two names that differ only in letter case
// give the same text; names are compared with it, never shown with it.
// Thread-safe.
std::string CaseFolded(std::string_view name);

}  // namespace kestrix
