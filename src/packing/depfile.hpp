// SPDX-License-Identifier: MIT
#pragma once

// Dependency files ("depfiles") in the Makefile syntax that compilers write
// with -MD -MP and that Ninja, GNU Make and CMake read: one rule naming the
// target and every prerequisite, then an empty rule for each prerequisite so
// that Make does not stop when one of them is deleted.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrix {

// `path` spelled for a depfile: a space or tab gets a backslash, and the
// backslashes right before it are doubled (2N+1 backslashes and a space read
// as N backslashes and a space); "#" and ":" get a backslash; "$" is
// doubled. Other characters, backslashes among them, stay as they are.
// Returns nothing for a path that no depfile can hold: an empty one, one
// with a line break or NUL, or one that ends in a backslash.
std::optional<std::string> DepfileName(std::string_view path);

// The whole depfile: "<target>: \" and one prerequisite a line, then
// "<prerequisite>:" for each that holds no "%" (which Make would take for a
// pattern rule). Prerequisites that no depfile can hold are
// left out (see DepfileName); so are repeats. Throws Failure("<target>
// cannot be named in a depfile") when the target cannot be held.
std::string DepfileText(const std::string& target, const std::vector<std::string>& prerequisites);

}  // namespace kestrix
