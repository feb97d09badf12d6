#pragma once

// The container stage: lays the packages out, builds and scrambles the
// manifest, writes the container at the output path, copies every package
// file into it (deleting each after its copy) and removes the work folder.

#include <atomic>
#include <functional>
#include <string>

#include "packing/run_channels.hpp"
#include "packing/run_state.hpp"

namespace kestrix {

class OldContainer;

struct ContainerSettings {
  std::string output_file;  // taken unchanged
  std::string work_folder;  // no trailing "/"
  const std::atomic<bool>* stop_requested = nullptr;
  // A re-pack's old container, which the packages in RunState::old_packages
  // are copied from; `release_old_container` lets it go once they are, so that
  // the new container can take its place.
  const OldContainer* old_container = nullptr;
  std::function<void()> release_old_container{};
};

// Fills LayoutList and DataOffset from PackageList. Throws
// Failure("'<size>' is not a valid integer value") for a package of 2 GiB or
// more, and refuses a data area larger than 2147483647 bytes.
void LayOutPackages(RunState& state);

// The whole stage, from "Preparing WAD..." to its last "Stage completed!".
// The container is written to a temporary file beside the output and renamed
// over it once complete, so a failure leaves any previous output untouched.
// Throws Failure: "Cannot create file <output>", "Cannot open file <package>",
// "Stream read error", "Cannot write <output>: <reason>", or the layout's
// failures (before anything is created); the package files of PackageList are
// then removed, copied or not. A package file that cannot be deleted, or a
// work folder that cannot be removed, is logged as a "** Error: " line.
void WriteContainer(const ContainerSettings& settings, RunState& state, RunChannels& channels);

}  // namespace kestrix
