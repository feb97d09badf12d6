// SPDX-License-Identifier: MIT
#pragma once

// Where a copy of the programs finds its compression module and keeps its
// settings file and work folder.
//
// A copy run from its build folder or from an unpacked bundle keeps all three
// beside the program, in its program folder. An installed copy is told so by a
// marker file that the install puts beside the module, in
// <program folder>/../lib/kestrix/installed (the folder is fixed at build
// time): it loads the module from that folder and writes nothing beside
// itself. Its settings file is $XDG_CONFIG_HOME/kestrix/kestrix.ini and its
// work folder $XDG_CACHE_HOME/kestrix/_kestrix (~/.config and ~/.cache when
// the variables are unset or not absolute), so every user has their own. The
// marker, not a guess from write permissions, decides: root can write
// anywhere, and a user must be able to predict where the files go.

#include <memory>
#include <string>

namespace kestrix {

inline constexpr const char* kInstalledMarkerName = "installed";

enum class Placement { kBesideProgram, kInstalled };

struct ProgramPlaces {
  Placement placement = Placement::kBesideProgram;
  std::string module_folder;  // with a trailing "/"
  std::string settings_file;  // full path of "kestrix.ini"
  std::string work_folder;    // no trailing "/"
};

// The places of the copy whose program folder is `program_folder` (with a
// trailing "/"). Reads the environment and looks for the marker; creates
// nothing. An installed copy without HOME and without the XDG variables gets
// empty user paths, which later fail to be written with their own error.
// Thread-safe as long as nobody changes the environment.
ProgramPlaces PlacesOf(const std::string& program_folder);

// Makes the folders an installed copy's settings file and work folder live
// in, each missing folder private to the user (mode 0700). A copy beside its
// program needs none. Returns the work folder to use: `places.work_folder`,
// or, when its folder cannot be made, "_kestrix" in a fresh private folder
// under $TMPDIR (default /tmp) that lives as long as the returned holder.
// Never throws: a settings folder that cannot be made shows later as the
// settings file's own write error.
class UserFolders {
 public:
  explicit UserFolders(const ProgramPlaces& places);
  ~UserFolders();
  UserFolders(const UserFolders&) = delete;
  UserFolders& operator=(const UserFolders&) = delete;

  const std::string& work_folder() const { return work_folder_; }

 private:
  std::string work_folder_;
  std::string private_folder_;  // removed with the object when not empty
};

}  // namespace kestrix
