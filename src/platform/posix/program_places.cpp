// SPDX-License-Identifier: MIT
// Where a copy of the programs keeps its module, settings file and work folder on POSIX:
// beside itself, or in the XDG folders when installed.
#include "platform/program_places.hpp"
#include "platform/settings_file.hpp"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace kestrix {

const char kNewSettingsLineBreak[] = "\n";

namespace {

constexpr const char* kSettingsFileName = "kestrix.ini";
constexpr const char* kWorkFolderName = "_kestrix";
constexpr const char* kUserFolderName = "kestrix";

// An XDG base folder: the variable when it holds an absolute path, else
// $HOME followed by `fallback`; empty when neither is there.
std::string BaseFolder(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') return value;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + fallback;
  return "";
}

std::string FolderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Makes `folder` and every missing folder above it, mode 0700.
bool MakeFolders(const std::string& folder) {
  if (folder.empty()) return false;
  for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    const std::string part = folder.substr(0, slash);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
  }
  struct stat status {};
  return stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

ProgramPlaces PlacesOf(const std::string& program_folder) {
  ProgramPlaces places;
  const std::string installed_folder = program_folder + KESTRIX_MODULE_DIR_FROM_PROGRAM;
  struct stat status {};
  if (stat((installed_folder + kInstalledMarkerName).c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    places.module_folder = program_folder;
    places.settings_file = program_folder + kSettingsFileName;
    places.work_folder = program_folder + kWorkFolderName;
    return places;
  }
  places.placement = Placement::kInstalled;
  places.module_folder = installed_folder;
  const std::string config = BaseFolder("XDG_CONFIG_HOME", "/.config");
  const std::string cache = BaseFolder("XDG_CACHE_HOME", "/.cache");
  if (!config.empty()) places.settings_file = config + "/" + kUserFolderName + "/" + kSettingsFileName;
  if (!cache.empty()) places.work_folder = cache + "/" + kUserFolderName + "/" + kWorkFolderName;
  return places;
}

UserFolders::UserFolders(const ProgramPlaces& places) : work_folder_(places.work_folder) {
  if (places.placement != Placement::kInstalled) return;
  if (!places.settings_file.empty()) MakeFolders(FolderOf(places.settings_file));
  if (!work_folder_.empty() && MakeFolders(FolderOf(work_folder_))) return;
  const char* tmpdir = std::getenv("TMPDIR");
  std::string pattern = std::string(tmpdir != nullptr && tmpdir[0] == '/' ? tmpdir : "/tmp") + "/kestrix-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) return;  // the run then fails on the work folder
  private_folder_ = buffer.data();
  work_folder_ = private_folder_ + "/" + kWorkFolderName;
}

UserFolders::~UserFolders() {
  if (private_folder_.empty()) return;
  nftw(
      private_folder_.c_str(),
      [](const char* path, const struct stat*, int, struct FTW*) { return std::remove(path); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

}  // namespace kestrix
