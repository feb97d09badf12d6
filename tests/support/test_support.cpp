// SPDX-License-Identifier: MIT
// Fixtures shared by the tests: temporary folders, file helpers, running programs and
// collecting their output, and the independent checks of containers and zip archives.
#include "support/test_support.hpp"

#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// Gives tests real folders, files and child processes to work with. CheckContainer and ZipEntries
// both run Python through RunProgram, which drains the child's two output pipes before it collects
// the exit status. A program that cannot be started throws, while one that runs and fails is
// reported through its exit code. The environment declared here is handed to each child, so
// variables a test has set reach it.
extern char** environ;

namespace kestrix::testing {

std::string ProgramDir() { return std::string(KESTRIX_PROGRAM_DIR) + "/"; }
std::string ToolsDir() { return KESTRIX_TOOLS_DIR; }
std::string FixtureModuleDir(const std::string& kind) {
  return std::string(KESTRIX_FIXTURE_MODULES_DIR) + "/" + kind;
}

namespace {

std::string SystemTempFolder() {
  const char* tmpdir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  return tmpdir != nullptr && *tmpdir ? tmpdir : "/tmp";
}

}  // namespace

TempFolder::TempFolder() : TempFolder(SystemTempFolder()) {}

TempFolder::TempFolder(const std::string& parent) {
  std::string pattern = parent + "/kxtest-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs the string's own writable buffer, which then
  // holds the real path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  // Tests take rights away to provoke failures; give them back to clean up.
  nftw(
      path_.c_str(),
      [](const char* path, const struct stat* status, int type, struct FTW*) {
        // Deleting an entry needs rights on its folder, not on the entry, so only folders are
        // changed. FTW_PHYS keeps the walk from following symbolic links out of the tree.
        if (type == FTW_D || type == FTW_DNR) chmod(path, 0700);
        (void)status;
        return 0;
      },
      16, FTW_PHYS);
  // With an error code, remove_all reports a failed removal without throwing filesystem_error out
  // of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!file) throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path);
  std::ostringstream bytes;
  // An empty file sets the failbit of bytes here, but str() still returns "".
  bytes << file.rdbuf();
  return bytes.str();
}

bool Exists(const std::string& path) {
  struct stat status {};
  // lstat looks at a link itself, so a dangling symbolic link exists.
  return lstat(path.c_str(), &status) == 0;
}

std::vector<std::string> ListFolder(const std::string& path) {
  std::vector<std::string> names;
  std::error_code error;
  // A folder that cannot be opened sets error and yields an end iterator, so the loop is skipped.
  for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

std::string ReadAll(int descriptor) {
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(descriptor, buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  return text;
}

}  // namespace

CommandResult RunProgram(const std::vector<std::string>& argv) {
  int out_pipe[2];
  int err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  // The argument array must end with a null pointer. The other pointers refer to the caller's
  // strings, which outlive the spawn.
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write ends must be closed before reading, or ReadAll would never see the end of
  // the pipes.
  close(out_pipe[1]);
  close(err_pipe[1]);
  CommandResult result;
  // Both pipes are read at once: if stdout were read to its end first, a child blocked on a full
  // stderr pipe would never finish.
  std::thread err_reader([&] { result.err = ReadAll(err_pipe[0]); });
  result.out = ReadAll(out_pipe[0]);
  err_reader.join();
  close(out_pipe[0]);
  close(err_pipe[0]);
  // Tested only after the join and the closes, so the throw leaves no running thread or open pipe
  // behind. With no child holding the write ends, both reads have ended at once.
  if (spawned != 0) throw std::runtime_error("cannot start " + argv[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by a signal becomes 128 plus its number, as in a shell: signal 9 gives 137.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  // A final line break adds no empty line: "a\n\nb\n" gives "a", "" and "b".
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

}  // namespace kestrix::testing

namespace kestrix::testing {

std::string CheckContainer(const std::string& container, const std::string& media) {
  const CommandResult result =
      RunProgram({KESTRIX_PYTHON, ToolsDir() + "/check_container.py", container, media});
  // Error output is appended, so it also spoils a comparison with the expected "ok" line.
  return result.out + result.err;
}

std::vector<std::string> ZipEntries(const std::string& zip_path) {
  // testzip reads each entry and checks its CRC; a bad one trips the assert, and Python exits with
  // a nonzero status.
  static const char* kScript =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "for i in z.infolist():\n"
      "    m = {0: 'stored', 8: 'deflated'}.get(i.compress_type, str(i.compress_type))\n"
      "    print(i.filename, m, i.file_size)\n";
  const CommandResult result = RunProgram({KESTRIX_PYTHON, "-c", kScript, zip_path});
  // The failure comes back as a single element, so a test comparing entries shows Python's error
  // text.
  if (result.exit_code != 0) return {"error: " + result.err};
  return Lines(result.out);
}

}  // namespace kestrix::testing
