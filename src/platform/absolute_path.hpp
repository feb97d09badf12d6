// SPDX-License-Identifier: MIT
// Making a path absolute against the working folder, its links kept as the user spelled them,
// and writing a path as the system writes paths.
#pragma once

#include <string>

namespace kestrix {

// `path` made absolute against the current working folder, without asking
// the file system what its parts are: the links the user named stay as they
// were spelled. An absolute path, and the empty text, are returned as they
// are.
//
// On POSIX the working folder is $PWD when that is an absolute path naming
// the very folder the process is in (so "~/game" through a link stays that,
// not the link's target), else getcwd's; the relative path follows it after
// one "/", its "." parts and doubled delimiters dropped. ".." stays: a
// folder reached through a link has another parent than its spelling shows,
// and only the system can tell which. On Windows the system's own rule does
// it (GetFullPathNameW), which also completes "\media" and "D:media" and
// resolves "." and ".." by spelling, as every Windows program does.
//
// Throws nothing: when the working folder cannot be found the path is
// returned unchanged. Thread-safe as long as nobody changes the working
// folder or $PWD.
std::string AbsolutePath(const std::string& path);

// `path` as the system writes paths, for the log: on Windows every "/" becomes
// "\" (no name there can hold either); elsewhere it stays as it is.
std::string SystemSpelling(const std::string& path);

}  // namespace kestrix
