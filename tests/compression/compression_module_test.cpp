// SPDX-License-Identifier: MIT
// The compression module on its own: loaded from the program folder like the
// archive component loads it, driven through DZ_ZipExec, and its archives
// checked with Info-ZIP's unzip and Python's zipfile.
//
// Files up to the whole-file limit are deflated in memory by libdeflate, larger
// ones streamed through libzip; the tests lower the limit so that small files
// take the streamed path too.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <thread>

#include "archive/archive_component.hpp"
#include "archive/compression_module_loader.hpp"
#include "support/test_support.hpp"

namespace kestrix {
namespace {

using testing::CommandResult;
using testing::Lines;
using testing::ProgramDir;
using testing::ReadFile;
using testing::RunProgram;
using testing::TempFolder;
using testing::WriteFile;

constexpr uint64_t kSmallLimit = 64 * 1024;  // bytes; larger files are streamed
constexpr uint64_t kModuleLimit = 0;         // the module's own limit (16 MiB)

// Bytes that deflate somewhat, like real media: a repeating pattern with noise.
std::string MediaLikeBytes(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    bytes[i] = static_cast<char>((i % 64 < 40) ? "sprite-sheet-row:"[i % 17] : (state >> 24));
  }
  return bytes;
}

// Runs one add through the module. Returns the module's result.
int32_t ZipExec(const std::string& archive, const std::vector<std::string>& files,
                uint64_t whole_file_limit, std::string* message = nullptr,
                uint64_t whole_file_budget = 0) {
  const CompressionModule module(ProgramDir());
  EXPECT_EQ(module.status(), ModuleLoadStatus::kLoaded);
  if (module.status() != ModuleLoadStatus::kLoaded) return KX_RESULT_CALL_FAILED;
  std::vector<const char*> file_pointers;
  for (const std::string& file : files) file_pointers.push_back(file.c_str());
  std::vector<const char*> suffixes;
  for (const std::string& suffix : StoredSuffixes()) suffixes.push_back(suffix.c_str());
  std::string text(4096, '\0');
  KxZipCommand command{};
  command.version = KX_ZIP_COMMAND_VERSION;
  command.archive_path = archive.c_str();
  command.files = file_pointers.data();
  command.file_count = static_cast<uint32_t>(file_pointers.size());
  command.store_suffixes = suffixes.data();
  command.store_suffix_count = static_cast<uint32_t>(suffixes.size());
  command.compression_level = 9;
  command.message = text.data();
  command.message_size = text.size();
  command.whole_file_limit = whole_file_limit;
  command.whole_file_budget = whole_file_budget;
  const int32_t result = module.entry_points().zip_exec(&command);
  if (message != nullptr) *message = text.c_str();
  return result;
}

// One line per entry, from Python's zipfile after its CRC test: name, method,
// general-purpose flags, version made by, version needed, external
// attributes, date and time, CRC-32 and size. The compressed size is left out:
// it is the one field in which the two ways of deflating may differ.
std::vector<std::string> EntryHeaders(const std::string& archive) {
  static const char* kScript =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "for i in z.infolist():\n"
      "    print(i.filename, i.compress_type, hex(i.flag_bits), i.create_system,\n"
      "          i.create_version, i.extract_version, hex(i.external_attr),\n"
      "          '%04d-%02d-%02d %02d:%02d:%02d' % i.date_time, hex(i.CRC), i.file_size)\n";
  const CommandResult result = RunProgram({KESTRIX_PYTHON, "-c", kScript, archive});
  if (result.exit_code != 0) return {"error: " + result.err};
  return Lines(result.out);
}

// The method column of `unzip -v` for each entry: "Stored" or "Defl:X"
// (deflated, flagged as maximum compression).
std::vector<std::string> UnzipMethods(const std::string& archive) {
  std::vector<std::string> methods;
  for (const std::string& line : Lines(RunProgram({"unzip", "-v", archive}).out)) {
    const size_t at = line.find_first_not_of(' ');
    if (at == std::string::npos) continue;
    const size_t method = line.find_first_not_of(' ', line.find(' ', at));
    if (method == std::string::npos) continue;
    const std::string word = line.substr(method, line.find(' ', method) - method);
    if (word == "Stored" || word.starts_with("Defl:")) methods.push_back(word);
  }
  return methods;
}

struct EntryCase {
  const char* name;
  size_t size;
  const char* method;  // as unzip -v shows it
};

// Stored suffixes in any letter case, formats that are deflated although
// they are compressed already, an empty file, sizes on both sides of the
// lowered limit and of the size from which buffers are mapped.
const EntryCase kEntries[] = {
    {"notes.txt", 3000, "Defl:X"},         {"empty.png", 0, "Defl:X"},
    {"anim.GIF", 70000, "Stored"},         {"photo.jpg", 65536, "Defl:X"},
    {"music.mp3", 65537, "Defl:X"},        {"level.dat", 700 * 1024, "Defl:X"},
    {"h\xC3\xA9ros.png", 100, "Defl:X"},   {"clip.wmv", 10, "Stored"},
};

class CompressionModuleTest : public ::testing::Test {
 protected:
  // Writes the entries' files; returns their paths in the table's order.
  std::vector<std::string> WriteEntries() {
    std::vector<std::string> paths;
    unsigned seed = 0;
    for (const EntryCase& entry : kEntries) {
      paths.push_back(temp_ / ("media/" + std::string(entry.name)));
      WriteFile(paths.back(), MediaLikeBytes(entry.size, ++seed));
    }
    return paths;
  }

  TempFolder temp_;
};

TEST_F(CompressionModuleTest, EveryEntryUnpacksToItsOriginalBytesOnBothPaths) {
  const std::vector<std::string> files = WriteEntries();
  for (const uint64_t limit : {kModuleLimit, kSmallLimit}) {
    const std::string archive = temp_ / ("limit-" + std::to_string(limit) + ".zip");
    std::string message;
    ASSERT_EQ(ZipExec(archive, files, limit, &message), static_cast<int32_t>(files.size()));
    EXPECT_EQ(message, "");
    EXPECT_EQ(RunProgram({"unzip", "-tqq", archive}).exit_code, 0) << limit;
    std::vector<std::string> expected_methods;
    for (size_t i = 0; i < files.size(); ++i) {
      const std::string name = kEntries[i].name;
      const CommandResult unpacked = RunProgram({"unzip", "-p", archive, name});
      EXPECT_TRUE(unpacked.out == ReadFile(files[i])) << name << " with limit " << limit;
      expected_methods.push_back(kEntries[i].method);
    }
    EXPECT_EQ(UnzipMethods(archive), expected_methods) << limit;
  }
}

TEST_F(CompressionModuleTest, InMemoryEntriesCarryTheSameHeadersAsStreamedOnes) {
  std::vector<std::string> files = WriteEntries();
  // A date of the file's own, far from the clock, and a read-only file: the
  // entry takes both from the file, whichever path deflates it.
  const timespec dates[2] = {{981173106, 0}, {981173106, 0}};  // 2001-02-03
  ASSERT_EQ(utimensat(AT_FDCWD, files[0].c_str(), dates, 0), 0);
  ASSERT_EQ(chmod(files[1].c_str(), 0444), 0);
  const std::string in_memory = temp_ / "in-memory.zip";
  const std::string streamed = temp_ / "streamed.zip";
  ASSERT_EQ(ZipExec(in_memory, files, kModuleLimit), static_cast<int32_t>(files.size()));
  ASSERT_EQ(ZipExec(streamed, files, 1), static_cast<int32_t>(files.size()));
  const std::vector<std::string> headers = EntryHeaders(in_memory);
  EXPECT_EQ(headers, EntryHeaders(streamed));
  ASSERT_EQ(headers.size(), files.size());

  // The file's time as read in UTC.
  tm utc{};
  const time_t when = dates[1].tv_sec;
  gmtime_r(&when, &utc);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &utc);
  // Zip dates count seconds in steps of two.
  date[18] = static_cast<char>('0' + (utc.tm_sec % 10) / 2 * 2);
  EXPECT_NE(headers[0].find(date), std::string::npos) << headers[0];
  // Fixed Unix permissions in the high half, the DOS archive and read-only
  // bits in the low one; the writable file's bits do not follow the umask.
  EXPECT_NE(headers[1].find(" 0x81240021 "), std::string::npos) << headers[1];
  EXPECT_NE(headers[0].find(" 0x81a40020 "), std::string::npos) << headers[0];
  // Deflated entries flag maximum compression (bit 1); the non-ASCII name
  // is flagged UTF-8 (bit 11).
  EXPECT_NE(headers[0].find(" 8 0x2 "), std::string::npos) << headers[0];
  EXPECT_NE(headers[6].find(" 8 0x802 "), std::string::npos) << headers[6];
}

TEST_F(CompressionModuleTest, SameFilesGiveTheSameArchiveBytes) {
  const std::vector<std::string> files = WriteEntries();
  for (const uint64_t limit : {kModuleLimit, kSmallLimit}) {
    const std::string first = temp_ / "first.zip";
    const std::string second = temp_ / "second.zip";
    ASSERT_GT(ZipExec(first, files, limit), 0);
    ASSERT_GT(ZipExec(second, files, limit), 0);
    EXPECT_TRUE(ReadFile(first) == ReadFile(second)) << limit;
    std::remove(first.c_str());
    std::remove(second.c_str());
  }
}

// Sets an environment variable for the life of the object.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value, 1);
    tzset();
  }
  ~ScopedEnvironment() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
    tzset();
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// An entry holds its file's time as read in UTC, whatever the machine's time
// zone and its rules: also an hour that Berlin's clocks skip when summer time
// begins (a UTC reading of 02:30 on the day the clocks go from 02:00 to
// 03:00). Times outside the years a zip entry holds (1980 to 2107) are the
// nearest end, never wrapped around. The same for an archive built in memory
// and one written through its file (more than 1 MiB of files).
TEST_F(CompressionModuleTest, EntryTimesAreTheUtcReadingClampedToTheZipYears) {
  const ScopedEnvironment no_epoch("SOURCE_DATE_EPOCH", "");
  struct Case {
    const char* name;
    time_t modified;
    const char* stored;
  };
  const Case cases[] = {
      {"gap.png", 1774751400, "2026-03-29 02:30:00"},        // 2026-03-29 02:30:00 UTC
      {"odd.png", 1774751400 + 3600 + 59, "2026-03-29 03:30:58"},
      {"late.png", 7258118400, "2107-12-31 23:59:58"},       // 2200-01-01
      {"last.png", 4354819199, "2107-12-31 23:59:58"},       // 2107-12-31 23:59:59
      {"after.png", 4354819200, "2107-12-31 23:59:58"},      // 2108-01-01
      {"early.png", 174577500, "1980-01-01 00:00:00"},       // 1975-07-14 13:45
      {"before.png", -86400 * 365, "1980-01-01 00:00:00"},  // 1969
      {"first.png", 315532801, "1980-01-01 00:00:00"},       // 1980-01-01 00:00:01
  };
  std::vector<std::string> files;
  for (const Case& c : cases) {
    files.push_back(temp_ / ("media/" + std::string(c.name)));
    WriteFile(files.back(), c.name);
    const timespec times[2] = {{c.modified, 0}, {c.modified, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, files.back().c_str(), times, 0), 0) << c.name;
  }
  const std::string large = temp_ / "media/large.dat";
  WriteFile(large, MediaLikeBytes(1200 * 1024, 9));
  for (const char* zone : {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "Europe/Berlin", "XST+11:30"}) {
    const ScopedEnvironment time_zone("TZ", zone);
    for (const bool through_file : {false, true}) {
      std::vector<std::string> listed = files;
      if (through_file) listed.push_back(large);
      const std::string archive = temp_ / "times.zip";
      std::remove(archive.c_str());
      ASSERT_EQ(ZipExec(archive, listed, kModuleLimit), static_cast<int32_t>(listed.size()));
      const std::vector<std::string> headers = EntryHeaders(archive);
      ASSERT_EQ(headers.size(), listed.size()) << zone;
      for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_NE(headers[i].find(cases[i].stored), std::string::npos)
            << zone << (through_file ? ", through the file: " : ", in memory: ") << headers[i];
      }
      EXPECT_EQ(RunProgram({"unzip", "-tqq", archive}).exit_code, 0) << zone;
    }
  }
}

TEST_F(CompressionModuleTest, MissingFilesArePassedOverAndOnlyAddedOnesCount) {
  WriteFile(temp_ / "media/hero.png", "hero");
  const std::vector<std::string> files = {temp_ / "media/hero.png", temp_ / "media/hero subimages.txt",
                                          temp_ / "media/hero.atlas"};
  std::string message;
  EXPECT_EQ(ZipExec(temp_ / "one.zip", files, kModuleLimit, &message), 1);
  EXPECT_EQ(message, "");
  EXPECT_EQ(ZipExec(temp_ / "none.zip", {temp_ / "media/gone.png"}, kModuleLimit), 0);
}

// A budget only makes an add wait until its buffers fit, never changes how a
// file is deflated: in-memory and streamed deflating give other bytes, and the
// package must depend on the file alone, not on the memory a run has left.
TEST_F(CompressionModuleTest, TheBudgetNeverChangesTheBytes) {
  const std::string big = temp_ / "media/big.png";
  const std::string medium = temp_ / "media/medium.png";
  WriteFile(big, MediaLikeBytes(3u << 20, 1));
  WriteFile(medium, MediaLikeBytes(1u << 20, 2));
  for (const std::string& file : {big, medium}) {
    const std::string whole = temp_ / "whole.zip";
    const std::string streamed = temp_ / "streamed.zip";
    ASSERT_EQ(ZipExec(whole, {file}, kModuleLimit), 1);
    ASSERT_EQ(ZipExec(streamed, {file}, kSmallLimit), 1);
    ASSERT_FALSE(ReadFile(whole) == ReadFile(streamed)) << "the two paths should differ in bytes";
    for (const uint64_t budget : {uint64_t{1}, uint64_t{8} << 20, uint64_t{9} << 20, uint64_t{12} << 20}) {
      const std::string budgeted = temp_ / "budgeted.zip";
      ASSERT_EQ(ZipExec(budgeted, {file}, kModuleLimit, nullptr, budget), 1);
      EXPECT_TRUE(ReadFile(budgeted) == ReadFile(whole)) << file << " under a budget of " << budget;
      std::remove(budgeted.c_str());
    }
    for (const std::string& archive : {whole, streamed}) std::remove(archive.c_str());
  }
}

// Adds of large files on many threads at once share one memory budget, which
// lets only some of them deflate at a time; every add must still finish, also
// when one add holds several large entries, under the module's budget and
// under the smallest one.
TEST_F(CompressionModuleTest, ConcurrentAddsOfLargeFilesAllFinish) {
  constexpr int kThreads = 6;
  struct Case {
    uint64_t budget;
    size_t sizes[3];  // the media file, its sub-image list, its atlas
  };
  const Case cases[] = {{0, {5u << 20, 2u << 20, 4u << 20}},
                        {8u << 20, {3u << 19, 1u << 20, 3u << 19}}};
  for (const Case& c : cases) {
    std::vector<std::vector<std::string>> lists(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      const std::string stem = temp_ / ("media/big" + std::to_string(t));
      WriteFile(stem + ".png", MediaLikeBytes(c.sizes[0] + static_cast<size_t>(t), static_cast<unsigned>(t)));
      WriteFile(stem + " subimages.txt", MediaLikeBytes(c.sizes[1], 100));
      WriteFile(stem + ".atlas", MediaLikeBytes(c.sizes[2], 200));
      lists[t] = {stem + ".png", stem + " subimages.txt", stem + ".atlas"};
    }
    std::vector<int32_t> results(kThreads, -100);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const std::string archive = temp_ / ("big" + std::to_string(t) + ".zip");
        std::remove(archive.c_str());
        results[t] = ZipExec(archive, lists[t], kModuleLimit, nullptr, c.budget);
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(results[t], 3) << t << " under a budget of " << c.budget;
      const std::string archive = temp_ / ("big" + std::to_string(t) + ".zip");
      EXPECT_EQ(RunProgram({"unzip", "-tqq", archive}).exit_code, 0) << t;
    }
  }
}

}  // namespace
}  // namespace kestrix
