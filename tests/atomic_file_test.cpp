// SPDX-License-Identifier: MIT
// The atomic output file: bytes gathered in a buffer, the target replaced only
// on Commit, and a write that fails anywhere reported with the path and the reason
// with the previous target kept.

#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>

#include "platform/byte_source.hpp"
#include "platform/content_label.hpp"
#include "platform/failure.hpp"
#include "support/test_support.hpp"

namespace kestrix {
namespace {

using testing::ListFolder;
using testing::ReadFile;
using testing::TempFolder;
using testing::WriteFile;

TEST(AtomicFileTest, WritesOfEverySizeArriveInOrder) {
  TempFolder temp;
  const std::string target = temp / "out.wad";
  std::string expected;
  {
    AtomicFile file(target);
    // Small pieces, pieces that cross the buffer's end, and one larger than it.
    // The 70 MiB go past two of the points at which a growing file is
    // flushed to the disk while the writing goes on.
    for (const size_t size : {size_t{1}, size_t{3}, size_t{61440}, AtomicFile::kBufferSize - 7,
                              size_t{2}, 3 * AtomicFile::kBufferSize + 5, size_t{0}, size_t{9},
                              size_t{70} << 20, size_t{4}}) {
      const std::string piece(size, static_cast<char>('a' + expected.size() % 26));
      ASSERT_TRUE(file.Write(piece.data(), piece.size()));
      expected += piece;
    }
    EXPECT_EQ(ListFolder(temp.path()).size(), 1u);  // the temporary file only
    file.Commit();
  }
  EXPECT_TRUE(ReadFile(target) == expected);
  EXPECT_EQ(ListFolder(temp.path()), std::vector<std::string>{"out.wad"});
}

// A file size limit makes writes fail with EFBIG (SIGXFSZ ignored). The
// failure shows at the write that fills the buffer or at Commit, whichever
// comes first; either way the previous target stays and no file is left,
// also when the file had grown enough to be flushed while written.
TEST(AtomicFileTest, FailedWriteKeepsThePreviousTarget) {
  TempFolder temp;
  const std::string target = temp / "out.wad";
  WriteFile(target, "previous");
  struct Case {
    size_t total;
    rlim_t limit;
  };
  for (const Case c : {Case{50000, 40000}, Case{4 * AtomicFile::kBufferSize, 40000},
                       Case{size_t{100} << 20, rlim_t{80} << 20}}) {
    const size_t total = c.total;
    signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit limit = old_limit;
    limit.rlim_cur = c.limit;
    setrlimit(RLIMIT_FSIZE, &limit);
    std::string error;
    try {
      AtomicFile file(target);
      const std::string piece(c.total > (size_t{1} << 20) ? size_t{1} << 20 : size_t{1000}, 'x');
      bool written = true;
      for (size_t done = 0; done < total && written; done += piece.size()) {
        written = file.Write(piece.data(), piece.size());
      }
      if (!written) throw Failure(file.WriteErrorText());
      file.Commit();
    } catch (const Failure& failure) {
      error = failure.what();
    }
    setrlimit(RLIMIT_FSIZE, &old_limit);
    EXPECT_EQ(error, "Cannot write " + target + ": File too large") << total;
    EXPECT_EQ(ReadFile(target), "previous");
    EXPECT_EQ(ListFolder(temp.path()), std::vector<std::string>{"out.wad"});
  }
}

void WriteWhole(const std::string& target, const std::string& bytes) {
  AtomicFile file(target);
  ASSERT_TRUE(file.Write(bytes.data(), bytes.size()));
  file.Commit();
}

bool IsLink(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

// A target that is a symbolic link stays a link: the file it leads to gets
// the new bytes, written beside that file, also when the link is relative,
// leads to another folder, through another link, or to a file not there yet.
TEST(AtomicFileTest, LinkedTargetKeepsItsLinkAndReplacesWhatItLeadsTo) {
  struct Case {
    const char* name;
    const char* link_text;    // what game.wad links to, from `links`
    const char* destination;  // the file that must get the bytes, below the temp folder
  };
  const Case cases[] = {
      {"relative, same folder", "real.wad", "links/real.wad"},
      {"into another folder", "../builds/real.wad", "builds/real.wad"},
      {"through a second link", "second.wad", "builds/real.wad"},
      {"to a file not there yet", "../builds/new.wad", "builds/new.wad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder temp;
    WriteFile(temp / "links/real.wad", "old");
    WriteFile(temp / "builds/real.wad", "old");
    std::filesystem::create_symlink("../builds/real.wad", temp / "links/second.wad");
    std::filesystem::create_symlink(c.link_text, temp / "links/game.wad");
    WriteWhole(temp / "links/game.wad", "new");
    EXPECT_TRUE(IsLink(temp / "links/game.wad"));
    EXPECT_EQ(ReadFile(temp / c.destination), "new");
    EXPECT_EQ(ReadFile(temp / "links/game.wad"), "new");
    for (const std::string folder : {"links", "builds"}) {
      for (const std::string& name : ListFolder(temp / folder)) EXPECT_EQ(name.find(".kx"), std::string::npos) << name;
    }
  }
}

// The temporary name stays within NAME_MAX, so that a target name of up to
// 255 bytes can be written.
TEST(AtomicFileTest, TargetNamesUpToTheLimitCanBeWritten) {
  TempFolder temp;
  for (const size_t length : {size_t{200}, size_t{250}, size_t{255}}) {
    const std::string target = temp / (std::string(length - 4, 'n') + ".wad");
    WriteWhole(target, "bytes");
    EXPECT_EQ(ReadFile(target), "bytes") << length;
  }
  EXPECT_EQ(ListFolder(temp.path()).size(), 3u);
}

struct TargetState {
  ino_t inode = 0;
  time_t modified = 0;
};

TargetState StateOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
  return {status.st_ino, status.st_mtime};
}

// Sets the modification time of `path` back to the year 2000.
void MakeOld(const std::string& path) {
  const timespec times[2] = {{946684800, 0}, {946684800, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Writing the bytes the target already has leaves the target in place and
// only makes it new; any difference (anywhere, or in the length) replaces it
// with the new bytes, the agreeing start included.
TEST(AtomicFileTest, SameBytesKeepTheTargetAndAnyDifferenceReplacesIt) {
  const size_t big = 3 * AtomicFile::kBufferSize + 5;
  std::string pattern(big, '\0');
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  const auto changed_at = [&pattern](size_t position) {
    std::string bytes = pattern;
    bytes[position] = '#';
    return bytes;
  };
  struct Case {
    const char* what;
    std::string target;
    std::string written;
    bool kept;
  };
  const Case cases[] = {
      {"the same bytes", pattern, pattern, true},
      {"both empty", "", "", true},
      {"first byte differs", pattern, changed_at(0), false},
      {"a byte in the third block differs", pattern, changed_at(2 * AtomicFile::kBufferSize + 17), false},
      {"last byte differs", pattern, changed_at(big - 1), false},
      {"the target is longer", pattern, pattern.substr(0, big - 1), false},
      {"the target is shorter", pattern.substr(0, AtomicFile::kBufferSize), pattern, false},
      {"the target is empty", "", pattern, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder temp;
    const std::string target = temp / "out.wad";
    WriteFile(target, c.target);
    MakeOld(target);
    const TargetState before = StateOf(target);
    AtomicFile file(target);
    file.KeepIfUnchanged();
    file.Reserve(c.written.size());
    // Small writes and large ones, across the buffer's end.
    for (size_t done = 0; done < c.written.size();) {
      const size_t part = std::min(c.written.size() - done, done % 2 == 0 ? size_t{1000} : 2 * AtomicFile::kBufferSize);
      ASSERT_TRUE(file.Write(c.written.data() + done, part));
      done += part;
    }
    file.Commit();
    EXPECT_EQ(file.kept(), c.kept);
    EXPECT_TRUE(ReadFile(target) == c.written);
    const TargetState after = StateOf(target);
    EXPECT_EQ(after.inode == before.inode, c.kept);
    EXPECT_GT(after.modified, before.modified);
    EXPECT_EQ(ListFolder(temp.path()), std::vector<std::string>{"out.wad"});
  }
}

// The end of a file may be written first, after a head of the size expected:
// the file comes out as if written in order also when the head turns out
// larger or smaller (the body moves), and a target is kept or replaced as
// with any write.
TEST(AtomicFileTest, BodyWrittenFirstGivesTheBytesInOrder) {
  std::string body(3 * AtomicFile::kBufferSize + 5, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  const std::string head = "KVQ! the head, forty bytes long, ends.";
  const std::string whole = head + body;
  std::string other_body = body;
  other_body[body.size() / 2] = '#';
  struct Case {
    const char* what;
    std::optional<std::string> target;
    size_t expected_head;
    bool kept;
  };
  const Case cases[] = {
      {"no target, the head as expected", std::nullopt, head.size(), false},
      {"no target, the head larger", std::nullopt, 12, false},
      {"no target, the head smaller", std::nullopt, AtomicFile::kBufferSize + 3, false},
      {"the target's bytes", whole, head.size(), true},
      {"the target's bytes, the head larger", whole, 12, false},
      {"the target's bytes, the head smaller", whole, 400, false},
      {"the target's head differs", "KVQ? " + whole.substr(5), head.size(), false},
      {"the target's body differs", head + other_body, head.size(), false},
      {"the target is longer", whole + "x", head.size(), false},
      {"the target is shorter", whole.substr(0, whole.size() - 1), head.size(), false},
      {"the target is empty", "", head.size(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder temp;
    const std::string target = temp / "out.wad";
    if (c.target) WriteFile(target, *c.target);
    AtomicFile file(target);
    file.KeepIfUnchanged();
    file.WriteBodyFirst(c.expected_head);
    for (size_t done = 0; done < body.size();) {
      const size_t part = std::min(body.size() - done, done % 2 == 0 ? size_t{1000} : 2 * AtomicFile::kBufferSize);
      ASSERT_TRUE(file.Write(body.data() + done, part));
      done += part;
    }
    file.BeginHead(head.size());
    ASSERT_TRUE(file.Write(head.data(), 10));
    ASSERT_TRUE(file.Write(head.data() + 10, head.size() - 10));
    file.Commit();
    EXPECT_EQ(file.kept(), c.kept);
    EXPECT_TRUE(ReadFile(target) == whole);
    EXPECT_EQ(ListFolder(temp.path()), std::vector<std::string>{"out.wad"});
  }
}

// Should the target change after its start agreed with the new bytes, that
// start is not copied: the write fails and the target stays as it now is.
TEST(AtomicFileTest, TargetChangedWhileComparedFailsTheWrite) {
  const std::string old_bytes(2 * AtomicFile::kBufferSize, 'o');
  const std::string changed = "x" + old_bytes.substr(1);
  struct Case {
    const char* what;
    std::function<void(AtomicFile&, const std::string& target)> write;
  };
  const Case cases[] = {
      {"in order, then a difference",
       [&](AtomicFile& file, const std::string& target) {
         ASSERT_TRUE(file.Write(old_bytes.data(), AtomicFile::kBufferSize));
         WriteFile(target, changed);
         const std::string different(AtomicFile::kBufferSize, 'n');
         ASSERT_TRUE(file.Write(different.data(), different.size()));
       }},
      // The body agreed, then the head has another size: the target's body
      // is copied to its new place.
      {"the body first, then a head of another size",
       [&](AtomicFile& file, const std::string& target) {
         file.WriteBodyFirst(8);
         ASSERT_TRUE(file.Write(old_bytes.data() + 8, old_bytes.size() - 8));
         WriteFile(target, changed.substr(0, 100) + "y" + changed.substr(101));
         file.BeginHead(4);
         ASSERT_TRUE(file.Write("head", 4));
       }},
      // Every byte agreed, so the target would be kept; but what is there at
      // the end is no longer what was compared.
      {"all agreed, then another file put in the target's place",
       [&](AtomicFile& file, const std::string& target) {
         ASSERT_TRUE(file.Write(old_bytes.data(), old_bytes.size()));
         WriteFile(target + ".other", "another container");
         ASSERT_EQ(std::rename((target + ".other").c_str(), target.c_str()), 0);
       }},
      {"all agreed, then the target written in place",
       [&](AtomicFile& file, const std::string& target) {
         ASSERT_TRUE(file.Write(old_bytes.data(), old_bytes.size()));
         std::FILE* in_place = std::fopen(target.c_str(), "r+b");
         ASSERT_NE(in_place, nullptr);
         std::fputs("x", in_place);
         std::fclose(in_place);
       }},
      {"the body and head agreed, then another file put in the target's place",
       [&](AtomicFile& file, const std::string& target) {
         file.WriteBodyFirst(8);
         ASSERT_TRUE(file.Write(old_bytes.data() + 8, old_bytes.size() - 8));
         file.BeginHead(8);
         ASSERT_TRUE(file.Write(old_bytes.data(), 8));
         WriteFile(target + ".other", changed);
         ASSERT_EQ(std::rename((target + ".other").c_str(), target.c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder temp;
    const std::string target = temp / "out.wad";
    WriteFile(target, old_bytes);
    std::string error;
    try {
      AtomicFile file(target);
      file.KeepIfUnchanged();
      c.write(file, target);
      file.Commit();
    } catch (const Failure& failure) {
      error = failure.what();
    }
    EXPECT_EQ(error, target + " changed during the run");
    EXPECT_NE(ReadFile(target), old_bytes);
    EXPECT_EQ(ListFolder(temp.path()), std::vector<std::string>{"out.wad"});
  }
}

// A re-pack onto its own output may take a run of the target's bytes as they
// lie, unread: only the target itself, only where the comparison stands, and
// only while the label's digest does not need them. What was taken is still
// checked: at the end when the target is kept, and when it is copied because
// a later byte differs.
TEST(AtomicFileTest, TargetsOwnBytesAreTakenOnlyFromTheTargetAtTheirPlace) {
  const std::string head = "HEAD0123";
  std::string body(3 * AtomicFile::kBufferSize + 5, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  const auto crc = [](std::string_view bytes) {
    return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
  };
  const size_t first = 1000;  // written as usual before the bytes taken
  enum class Source { kTarget, kCopy };
  enum class After { kNothing, kTargetWrittenInPlace, kLaterDifference, kLaterDifferenceAfterAChange };
  struct Case {
    const char* what;
    Source source;
    size_t position;  // where the bytes taken are said to lie in the source
    bool label_running;
    After after;
    bool taken;
    const char* outcome;  // "kept", "replaced" or "changed"
  };
  const size_t right = head.size() + first;
  const Case cases[] = {
      {"the target, where the comparison stands", Source::kTarget, right, false, After::kNothing, true, "kept"},
      {"a copy of the target", Source::kCopy, right, false, After::kNothing, false, "kept"},
      {"the target, a byte further on", Source::kTarget, right + 1, false, After::kNothing, false, "kept"},
      {"the target, while the label's digest needs the bytes", Source::kTarget, right, true, After::kNothing, false,
       "kept"},
      {"taken, then the target written in place", Source::kTarget, right, false, After::kTargetWrittenInPlace, true,
       "changed"},
      {"taken, then a later difference", Source::kTarget, right, false, After::kLaterDifference, true, "replaced"},
      {"taken, the target changed, then a later difference", Source::kTarget, right, false,
       After::kLaterDifferenceAfterAChange, true, "changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder temp;
    const std::string target = temp / "out.wad";
    WriteFile(target, head + body);
    WriteFile(temp / "copy.wad", head + body);
    const std::unique_ptr<ByteSource> source =
        OpenFileByteSource(c.source == Source::kTarget ? target : temp / "copy.wad");
    const std::optional<FileIdentity> identity = source->Identity();
    ASSERT_TRUE(identity);
    const size_t taken_size = body.size() - first - 1;  // the last byte is written as usual
    std::string expected = head + body;
    std::string error;
    try {
      AtomicFile file(target);
      file.KeepIfUnchanged();
      if (c.label_running) file.LabelContent("test-packer");
      file.WriteBodyFirst(head.size());
      ASSERT_TRUE(file.Write(body.data(), first));
      const bool taken = file.TakeTargetsOwn(*identity, c.position, taken_size,
                                             crc(std::string_view(body).substr(first, taken_size)));
      EXPECT_EQ(taken, c.taken);
      if (!taken) {
        ASSERT_TRUE(file.Write(body.data() + first, taken_size));
      }
      std::string last = body.substr(body.size() - 1);
      if (c.after == After::kTargetWrittenInPlace || c.after == After::kLaterDifferenceAfterAChange) {
        std::FILE* in_place = std::fopen(target.c_str(), "r+b");
        ASSERT_NE(in_place, nullptr);
        std::fseek(in_place, static_cast<long>(right + 10), SEEK_SET);
        std::fputs("#", in_place);
        std::fclose(in_place);
      }
      if (c.after == After::kLaterDifference || c.after == After::kLaterDifferenceAfterAChange) {
        last = "#";
        expected.back() = '#';
      }
      ASSERT_TRUE(file.Write(last.data(), last.size()));
      file.BeginHead(head.size());
      ASSERT_TRUE(file.Write(head.data(), head.size()));
      file.Commit();
      EXPECT_STREQ(c.outcome, file.kept() ? "kept" : "replaced");
    } catch (const Failure& failure) {
      error = failure.what();
      EXPECT_STREQ(c.outcome, "changed");
    }
    if (std::string_view(c.outcome) == "changed") {
      EXPECT_EQ(error, target + " changed during the run");
    } else {
      EXPECT_TRUE(ReadFile(target) == expected);
    }
    EXPECT_EQ(ListFolder(temp.path()), (std::vector<std::string>{"copy.wad", "out.wad"}));
  }
}

// The label's text is read back exactly as written; anything else, as
// another program or a damaged attribute may leave, is no label.
TEST(ContentLabelTest, TextReadsBackAndAnythingElseIsNoLabel) {
  Sha256Digest digest{};
  for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>(i * 7 + 3);
  const std::string hex = "030a11181f262d343b424950575e656c737a81888f969da4abb2b9c0c7ced5dc";
  for (const ContentLabel& label : {ContentLabel{"k", 0, 0, {}}, ContentLabel{"kestrix-0.4/x-1", 12, 218653092, digest},
                                    ContentLabel{"p", UINT64_MAX, UINT64_MAX, digest}}) {
    EXPECT_EQ(ParseContentLabel(ContentLabelText(label)), label) << ContentLabelText(label);
  }
  EXPECT_EQ(ContentLabelText({"kestrix-0.4/x-1", 12, 218653092, digest}), "kestrix-0.4/x-1 12 218653092 " + hex);
  const std::string upper = "030A11181F262D343B424950575E656C737A81888F969DA4ABB2B9C0C7CED5DC";
  for (const std::string& text : std::vector<std::string>{
           "", "k 12 218653092", "k 12 218653092 " + hex.substr(1), "k 12 218653092 " + upper,
        "k 012 218653092 " + hex, "k 12  218653092 " + hex, "k 12 218653092 " + hex + " ", " 12 1 " + hex,
        "k 12 -1 " + hex, "k 12 18446744073709551616 " + hex, "k 12 1 " + hex.substr(0, 63) + "g",
        "0012abcf 218653092", "k\x01 12 1 " + hex}) {
    EXPECT_EQ(ParseContentLabel(text), std::nullopt) << text;
  }
}

// A process id that is no longer in use.
pid_t GonePid() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

// Temporary files that killed runs left beside the target are removed by the
// next write, but only those locked by no process whose writer is gone, and
// no other file.
TEST(AtomicFileTest, TemporaryFilesOfKilledRunsAreRemovedByTheNextWrite) {
  TempFolder temp;
  const std::string gone = std::to_string(GonePid());
  const std::string alive = std::to_string(getppid());
  const std::string left = "out.wad.kx" + gone + "-0.tmp";
  const std::string locked = "out.wad.kx" + gone + "-1.tmp";
  const std::string running = "out.wad.kx" + alive + "-0.tmp";
  const std::vector<std::string> others = {"other.wad.kx" + gone + "-0.tmp", "out.wad.kx" + gone + "-0.tmp.keep",
                                           "out.wad.kxabc-0.tmp", "out.wad"};
  for (const std::string& name : others) WriteFile(temp / name, "x");
  for (const std::string& name : {left, locked, running}) WriteFile(temp / name, std::string(1000, 't'));
  const int lock = open((temp / locked).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  WriteWhole(temp / "out.wad", "new");
  close(lock);
  std::vector<std::string> expected = others;
  expected.push_back(locked);
  expected.push_back(running);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ListFolder(temp.path()), expected);
  EXPECT_EQ(ReadFile(temp / "out.wad"), "new");
}

}  // namespace
}  // namespace kestrix
