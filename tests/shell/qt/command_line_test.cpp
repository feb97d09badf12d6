// SPDX-License-Identifier: MIT
// The program itself, started from the command line as a build script would:
// it packs, closes and says so in its exit status.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "platform/settings_file.hpp"
#include "window_support.hpp"

namespace kestrix::testing {
namespace {

// A copy of the program in a program folder of its own, so that its settings
// file and work folder are the test's.
class InstalledProgram {
 public:
  InstalledProgram() {
    std::filesystem::copy_file(ProgramDir() + "kestrix", program_.app_dir() + "kestrix");
  }
  std::string app_dir() const { return program_.app_dir(); }
  CommandResult Run(const std::vector<std::string>& arguments) const {
    std::vector<std::string> command = {"timeout", "120", app_dir() + "kestrix"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return RunProgram(command);
  }
  // Runs the program with `folder` as its working folder.
  CommandResult RunIn(const std::string& folder, const std::vector<std::string>& arguments) const {
    std::vector<std::string> command = {"/bin/sh", "-c", "cd \"$0\" && exec timeout 120 \"$@\"", folder,
                                        app_dir() + "kestrix"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return RunProgram(command);
  }

 private:
  ProgramFolderFixture program_;
};

TEST(CommandLineTest, TwoArgumentsPackUnattendedAndExitWithZero) {
  TempFolder place;
  const std::vector<MediaFile> media = MakeMedia(place / "media");
  const std::string output = place / "game data.wad";
  const InstalledProgram program;
  const CommandResult result = program.Run({place / "media", output});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  ExpectContainerHolds(output, place / "media", media);
  EXPECT_FALSE(Exists(program.app_dir() + "_kestrix"));
  const SettingsFile settings(program.app_dir() + "kestrix.ini");
  EXPECT_EQ(settings.ReadString("main", "lastpath", ""), place / "media");
  EXPECT_EQ(settings.ReadString("main", "lastfile", ""), output);
}

TEST(CommandLineTest, ARunThatPassesFilesOverExitsWith3AsKvqDoes) {
  TempFolder place;
  const std::vector<MediaFile> media = MakeMedia(place / "media");
  WriteFile(place / "media/sounds/boom, loud.wav", "loud");
  const std::string output = place / "game.wad";
  const InstalledProgram program;
  const CommandResult result = program.Run({place / "media", output});
  EXPECT_EQ(result.exit_code, 3) << result.err;
  ExpectContainerHolds(output, place / "media", media);
}

TEST(CommandLineTest, ArgumentsAreThePrograms) {
  // Were Qt given the command line, it would take "-platform" for its own
  // option and fail to load a platform of that name.
  TempFolder place;
  std::filesystem::create_directory(place / "-platform");
  const std::string output = place / "empty.wad";
  const InstalledProgram program;
  const CommandResult result = program.RunIn(place.path(), {"-platform", output});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // The empty folder "-platform" was packed: a container of its header alone.
  EXPECT_EQ(ReadFile(output).size(), 12u);
}

// Relative arguments are remembered as whole paths, so that the window,
// started later from elsewhere (a desktop launcher), still finds them.
TEST(CommandLineTest, RelativeArgumentsAreStoredAsWholePaths) {
  TempFolder place;
  const std::vector<MediaFile> media = MakeMedia(place / "media");
  const InstalledProgram program;
  const CommandResult result = program.RunIn(place.path(), {"media", "./out.wad"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  ExpectContainerHolds(place / "out.wad", place / "media", media);
  const SettingsFile settings(program.app_dir() + "kestrix.ini");
  EXPECT_EQ(settings.ReadString("main", "lastpath", ""), place / "media");
  EXPECT_EQ(settings.ReadString("main", "lastfile", ""), place / "out.wad");
}

// The window's command-line mode and kvq give the same bytes for one tree.
TEST(CommandLineTest, TheSameBytesAsKvq) {
  TempFolder place;
  MakeMedia(place / "media");
  const InstalledProgram program;
  ASSERT_EQ(program.Run({place / "media", place / "window.wad"}).exit_code, 0);
  ASSERT_EQ(RunProgram({ProgramDir() + "kvq", "pack", place / "media", place / "kvq.wad"}).exit_code, 0);
  EXPECT_EQ(ReadFile(place / "window.wad"), ReadFile(place / "kvq.wad"));
}

// The exit statuses that follow ".B" lines in a man page's EXIT STATUS section.
std::set<std::string> ManPageExitStatuses(const std::string& page) {
  std::set<std::string> statuses;
  std::istringstream lines(page);
  bool inside = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(".SH ")) inside = line == ".SH EXIT STATUS";
    if (inside && line.starts_with(".B ") && line.find_first_not_of("0123456789", 3) == std::string::npos) {
      statuses.insert(line.substr(3));
    }
  }
  return statuses;
}

// A lone --help or --version answers without a window (there is no display
// to open one on here), and the help and the man page name every exit
// status the program gives: 0, 1 and 3 (the tests above give each).
TEST(CommandLineTest, HelpAndVersionAnswerWithoutAWindowAndNameEveryExitStatus) {
  const std::vector<std::string> no_display = {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY",
                                               "QT_QPA_PLATFORM=xcb", ProgramDir() + "kestrix"};
  std::vector<std::string> command = no_display;
  command.push_back("--version");
  const CommandResult version = RunProgram(command);
  EXPECT_EQ(version.exit_code, 0) << version.err;
  EXPECT_EQ(version.out, "kestrix " KESTRIX_VERSION "\n");
  command.back() = "--help";
  const CommandResult help = RunProgram(command);
  EXPECT_EQ(help.exit_code, 0) << help.err;
  EXPECT_TRUE(help.out.starts_with("usage: kestrix [MEDIA OUT]\n")) << help.out;
  for (const char* status : {"exit status: 0 done", "; 1 the run did not succeed", "3 done, but the log holds"}) {
    EXPECT_NE(help.out.find(status), std::string::npos) << status << " in\n" << help.out;
  }
  const std::string page = ReadFile(std::string(KESTRIX_SOURCE_DIR) + "/packaging/kestrix.1.in");
  EXPECT_EQ(ManPageExitStatuses(page), (std::set<std::string>{"0", "1", "3"}));
}

}  // namespace
}  // namespace kestrix::testing
