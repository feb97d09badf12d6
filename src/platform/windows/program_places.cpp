// SPDX-License-Identifier: MIT
// Where a copy of the programs keeps its module, settings file and work folder on Windows:
// always in its program folder.
#include "platform/program_places.hpp"
#include "platform/settings_file.hpp"

namespace kestrix {

const char kNewSettingsLineBreak[] = "\r\n";

namespace {

constexpr const char* kSettingsFileName = "kestrix.ini";
constexpr const char* kWorkFolderName = "_kestrix";

}  // namespace

// A Windows copy is an unpacked bundle: kvq.exe, stravo.dll, the settings
// file and the work folder all live in the program folder. There is no
// installed form, so no marker is looked for and no user folder is made.
ProgramPlaces PlacesOf(const std::string& program_folder) {
  ProgramPlaces places;
  places.module_folder = program_folder;
  places.settings_file = program_folder + kSettingsFileName;
  places.work_folder = program_folder + kWorkFolderName;
  return places;
}

UserFolders::UserFolders(const ProgramPlaces& places) : work_folder_(places.work_folder) {}

UserFolders::~UserFolders() = default;

}  // namespace kestrix
