// SPDX-License-Identifier: MIT
// The settings file: Windows profile format, values byte for byte, other
// lines untouched, atomic writes, the 2047-byte read limit.

#include "platform/settings_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/failure.hpp"
#include "support/test_support.hpp"

namespace kestrix {
namespace {

using testing::Exists;
using testing::ReadFile;
using testing::TempFolder;
using testing::WriteFile;

// Pins down how SettingsFile looks up a key and how it rewrites the file around it. Each test gets
// its own temporary folder, puts raw bytes in place with WriteFile and then calls ReadString or
// WriteString. The write tests compare the whole file, not just the value, so damage to
// neighbouring lines shows as well. Several tests rewrite the file under one SettingsFile object,
// so a read has to see what is on disk at the time of the call.
class SettingsFileTest : public ::testing::Test {
 protected:
  TempFolder folder;
  // Built from folder, so it must stay declared after it: members are initialised in order of
  // declaration.
  std::string path = folder / "kestrix.ini";
};

TEST_F(SettingsFileTest, MissingFileSectionOrKeyReadsAsTheFallback) {
  const SettingsFile settings(path);
  EXPECT_EQ(settings.ReadString("main", "lastpath", ""), "");
  EXPECT_EQ(settings.ReadString("main", "lastpath", "fallback"), "fallback");
  // In turn: an empty file, the key in another section, another key in the right section, the key
  // above its section's header, and the key without an equals sign.
  for (const char* text : {"", "[other]\nlastpath=x\n", "[main]\nlastfile=x\n", "lastpath=x\n[main]\n",
                           "[main]\nlastpath\n"}) {
    WriteFile(path, text);
    EXPECT_EQ(settings.ReadString("main", "lastpath", "fallback"), "fallback") << text;
  }
  EXPECT_FALSE(Exists(folder / "other.ini"));
}

TEST_F(SettingsFileTest, ReadsMatchNamesLooselyAndKeepValuesByteForByte) {
  // Case and surrounding blanks are ignored in section and key names, but blanks after the equals
  // sign belong to the value. A carriage return ending the line does not, further equals signs do,
  // and the first matching section and key win.
  const std::pair<const char*, const char*> cases[] = {
      {"[main]\nlastpath=/m\n", "/m"},
      {"[MAIN]\nLastPath=/m", "/m"},
      {"  [ main ]  \n  lastpath  =/m\r\n", "/m"},
      {"[main]\nlastpath=  /m with blanks\t \n", "  /m with blanks\t "},
      {"[main]\nlastpath=a=b;c\n", "a=b;c"},
      {"[main]\nlastpath=\n", ""},
      {"[main]\nlastpath=first\nlastpath=second\n", "first"},
      {"[other]\nlastpath=no\n[main]\nlastpath=yes\n[main]\nlastpath=later\n", "yes"},
      {"[main]\nlastpath=\xC3\xA9t\xC3\xA9\n", "\xC3\xA9t\xC3\xA9"},
  };
  const SettingsFile settings(path);
  for (const auto& [text, value] : cases) {
    WriteFile(path, text);
    EXPECT_EQ(settings.ReadString("main", "lastpath", "?"), value) << text;
  }
}

TEST_F(SettingsFileTest, ReadsAreCutTo2047BytesButNeverInsideACharacter) {
  const std::string e_acute = "\xC3\xA9";
  // With 2046 x's and a two-byte character, a cut at 2047 would leave half of it, so 2046 bytes
  // remain. With 2045 x's the character ends exactly at 2047 and stays, and only the "y" goes.
  const std::pair<std::string, std::string> cases[] = {
      {std::string(3000, 'x'), std::string(2047, 'x')},
      {std::string(2047, 'x'), std::string(2047, 'x')},
      {std::string(2046, 'x') + e_acute, std::string(2046, 'x')},
      {std::string(2045, 'x') + e_acute + "y", std::string(2045, 'x') + e_acute},
  };
  const SettingsFile settings(path);
  for (const auto& [stored, read] : cases) {
    WriteFile(path, "[main]\nlastpath=" + stored + "\n");
    EXPECT_EQ(settings.ReadString("main", "lastpath", ""), read) << stored.size();
  }
  // The limit applies to the fallback too.
  EXPECT_EQ(settings.ReadString("main", "missing", std::string(2100, 'f')), std::string(2047, 'f'));
}

TEST_F(SettingsFileTest, WritesChangeOnlyTheLineOfTheirKey) {
  // A replaced line takes the caller's spelling of the key and loses its indentation, but keeps
  // the file's line ending. A new key goes after the section's last entry, ahead of the blank line
  // before the next section. A missing section is added at the end, after completing an unfinished
  // last line.
  struct Case {
    const char* before;  // nullptr: no file
    const char* after;
  } cases[] = {
      {nullptr, "[main]\nlastpath= /v \n"},
      {"", "[main]\nlastpath= /v \n"},
      {"[main]\nlastpath=old\nlastfile=f\n", "[main]\nlastpath= /v \nlastfile=f\n"},
      {"; keep\r\n[Main]\r\n  LastPath = old\r\nlastfile=f\r\n", "; keep\r\n[Main]\r\nlastpath= /v \r\nlastfile=f\r\n"},
      {"[main]\na=1\n\n[other]\nx=y\n", "[main]\na=1\nlastpath= /v \n\n[other]\nx=y\n"},
      {"[main]", "[main]\nlastpath= /v \n"},
      {"[other]\nlastpath=keep", "[other]\nlastpath=keep\n[main]\nlastpath= /v \n"},
      {"odd line\n  ; note  \n[main]\n\tx = 1  \nlastpath=old\n\n", "odd line\n  ; note  \n[main]\n\tx = 1  \nlastpath= /v \n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before == nullptr ? "no file" : c.before);
    // Each case starts without a file, so the nullptr case does not depend on its place in the
    // table.
    std::remove(path.c_str());
    if (c.before != nullptr) WriteFile(path, c.before);
    SettingsFile settings(path);
    settings.WriteString("main", "lastpath", " /v ");
    EXPECT_EQ(ReadFile(path), c.after);
    EXPECT_EQ(settings.ReadString("main", "lastpath", ""), " /v ");
  }
  // Nothing is left beside the file.
  EXPECT_EQ(testing::ListFolder(folder.path()), std::vector<std::string>({"kestrix.ini"}));
}

TEST_F(SettingsFileTest, WritingTheValueTheFileHoldsLeavesTheFileAlone) {
  WriteFile(path, "[main]\nlastpath=/m\n");
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  // The key matches whatever its case, so LASTPATH already holds this value and its spelling in
  // the file is no reason to write.
  SettingsFile(path).WriteString("main", "LASTPATH", "/m");
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "an atomic rewrite would give a new file";

  // The counterpart: a real change must give a new inode, otherwise the check above would prove
  // nothing.
  SettingsFile(path).WriteString("main", "lastpath", "/n");
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
}

TEST_F(SettingsFileTest, RefusedWritesSayUnableToWriteAndChangeNothing) {
  // A line break would end the entry early and the rest would be read back as lines of their own,
  // here a second [main] with a lastfile key. Such values are refused with the same message as a
  // path that cannot be written.
  struct Case {
    const char* name;
    std::string path;
    std::string value;
  } cases[] = {
      {"a folder in the file's place", folder / "taken.ini", "/v"},
      {"a missing folder", folder / "missing/kestrix.ini", "/v"},
      {"a value with a line break", path, "/v\n[main]\nlastfile=/evil"},
      {"a value with a carriage return", path, "/v\r"},
  };
  // Writing a file below taken.ini makes taken.ini a folder.
  WriteFile(folder / "taken.ini/keep", "");
  WriteFile(path, "[main]\nlastpath=/old\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsFile settings(c.path);
    try {
      settings.WriteString("main", "lastpath", c.value);
      ADD_FAILURE() << "no error";
    } catch (const Failure& failure) {
      EXPECT_EQ(std::string(failure.what()), "Unable to write to " + c.path);
    }
  }
  EXPECT_EQ(ReadFile(path), "[main]\nlastpath=/old\n");
  EXPECT_FALSE(Exists(folder / "missing"));
}

TEST_F(SettingsFileTest, AFileThatCannotBeReadIsNotWrittenOver) {
  WriteFile(path, "[main]\nlastpath=/old\n[other]\nkeep=me\n");
  // Root reads every file, so the settings are read and written by the
  // unprivileged user nobody, in a child process of its own.
  constexpr uid_t kNobody = 65534;
  // Replacing a file by renaming needs write access to its folder, not to the file. With the
  // folder open to everyone, permissions alone would not stop the rewrite, so the refusal must
  // come from the failed read.
  ASSERT_EQ(chmod(folder.path().c_str(), 0777), 0);
  ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chmod(path.c_str(), 0200), 0);
  // The user is changed only in the child, so the test process keeps its rights. The group goes
  // first, since it can no longer be changed once root is given up. Exit code 10 means the user
  // could not be changed, 11 that the read did not give the fallback, 12 that the write went
  // through.
  EXPECT_EXIT(
      {
        if (geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(10);
        SettingsFile settings(path);
        if (settings.ReadString("main", "lastpath", "fallback") != "fallback") _exit(11);
        try {
          settings.WriteString("main", "lastpath", "/v");
          _exit(12);
        } catch (const Failure&) {
        }
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  EXPECT_EQ(ReadFile(path), "[main]\nlastpath=/old\n[other]\nkeep=me\n");
}

}  // namespace
}  // namespace kestrix
