#pragma once

// Getting the files back out of a container: every zip entry of package i
// goes to <folder>/<folder of record i's relative path>/<entry name>.
// A container may come from anywhere, so its names are checked before they
// become paths, and nothing is written unless the whole container is sound.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "packing/container_reader.hpp"
#include "platform/confined_folder.hpp"

namespace kestrix {

// The path below the extraction folder that `name` (a manifest path or a zip
// entry name) stands for: "/"-separated, with empty and "." parts dropped.
// Throws Failure with the reason when the name is absolute, holds a ".."
// part, a backslash, a NUL byte or a drive letter ("C:"), or names nothing.
std::string ConfinedRelativePath(std::string_view name);

// Extracts every entry of every package into the folder at `folder_path`,
// which is created when missing (only once the check below has passed). First the whole
// container is checked: every package unpacks with the right CRCs, every
// name is safe, no two entries go to one path with different bytes (the
// same companion in two packages is written once), no file would stand where
// a folder is needed, and, with Overwrite::kNo, nothing exists at any target.
// When anything is wrong nothing is written and the problems come back, one
// text each. Otherwise every file is written to a temporary file beside its
// target and renamed into place, `written` is told its relative path, and the
// result is empty. Throws Failure when a write fails; the files written
// before it stay, and no partial file is left. Throws
// Failure("Cannot create folder <path>: <reason>") when the folder cannot
// be made or opened.
std::vector<std::string> ExtractContainer(const ContainerReader& reader, const std::string& folder_path,
                                          Overwrite overwrite,
                                          const std::function<void(const std::string&)>& written);

}  // namespace kestrix
