#pragma once

// Checks of a container beyond its structure: that every package is a sound
// zip archive, and that the container holds what packing a media folder
// would give. The structure itself is checked by ContainerReader.

#include <memory>
#include <string>
#include <vector>

#include "packing/container_reader.hpp"
#include "platform/zip_package.hpp"

namespace kestrix {

// Opens the zip archive in `stream`, package `index` of `reader`; the stream
// must outlive the result. Throws Failure
// ("<container>: record <i> (<path>): <reason>") when it is not a sound one.
std::unique_ptr<ZipPackage> OpenPackageArchive(const ContainerReader& reader, size_t index,
                                               const PackageStream& stream);

// Opens package `index` as a zip archive and unpacks every entry, checking
// its size and CRC. Returns the entries. Throws Failure
// ("<container>: record <i> (<path>): <reason>") at the first fault.
std::vector<ZipEntry> CheckPackage(const ContainerReader& reader, size_t index);

// Compares the container with what packing `media_folder` would give now: the
// same records in the same scan order, and in each package exactly the media
// file and its companions that exist, under their bare names, in that order,
// byte for byte. The container file itself is passed over when it lies in
// the media folder, as packing does. Returns one text per difference, empty
// when there is none. Throws Failure("<media_folder>: not a folder") when the
// folder cannot be listed, and the package faults of CheckPackage.
std::vector<std::string> CompareWithMedia(const ContainerReader& reader, const std::string& media_folder);

}  // namespace kestrix
