// The atomic output file: bytes gathered in a buffer, the target replaced only
// on Commit, and a write that fails anywhere reported with the path and the reason
// with the previous target kept.

#include "platform/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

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
    for (const size_t size : {size_t{1}, size_t{3}, size_t{61440}, AtomicFile::kBufferSize - 7,
                              size_t{2}, 3 * AtomicFile::kBufferSize + 5, size_t{0}, size_t{9}}) {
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
// comes first; either way the previous target stays and no file is left.
TEST(AtomicFileTest, FailedWriteKeepsThePreviousTarget) {
  TempFolder temp;
  const std::string target = temp / "out.wad";
  WriteFile(target, "previous");
  for (const size_t total : {size_t{50000}, 4 * AtomicFile::kBufferSize}) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit limit = old_limit;
    limit.rlim_cur = 40000;
    setrlimit(RLIMIT_FSIZE, &limit);
    std::string error;
    try {
      AtomicFile file(target);
      const std::string piece(1000, 'x');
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

}  // namespace
}  // namespace kestrix
