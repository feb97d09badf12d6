// SPDX-License-Identifier: MIT
#pragma once

// Two containers compared by what a game reads from them (kvq diff): the
// media files and their companions, by path and by their unpacked bytes.

#include <functional>
#include <vector>

#include "packing/container_check.hpp"
#include "packing/container_reader.hpp"

namespace kestrix {

// Compares the containers `old_container` and `new_container` record by
// record, matched by relative path (a path that a manifest holds twice is
// matched occurrence by occurrence). A record is "changed" when its package
// holds other entry names or an entry whose unpacked bytes differ (compared
// by size and SHA-256; every entry of both is unpacked and its CRC checked);
// its detail says "content" (the media file's own entry), "companions" (the
// other entries) or "content and companions". Entry times, attributes,
// compression, package names and sizes, and the order of the records are
// not compared: containers that give a game the same files are the same.
// "removed" records are only in the old container, "added" ones only in the
// new one; their packages are checked as well. The differences come in the
// old container's order, each added record before the first record that the
// new container puts after it; each goes to `difference` as it is found.
// Holds one package of each at a time, and 12 bytes a record besides the
// records. `step(bytes)` is called after each package checked, with its size.
// Throws Failure ("<container>: record <i> (<path>): <reason>") at the first
// package that is not a sound zip archive, declares sizes that no sound one
// can, or cannot be unpacked; the differences found before it have been told.
void CompareContainers(const ContainerReader& old_container, const ContainerReader& new_container,
                       const DifferenceSink& difference, const std::function<void(uint64_t)>& step = {});

}  // namespace kestrix
