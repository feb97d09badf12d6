// SPDX-License-Identifier: MIT
// Every input the fuzzer was seeded with or found a fault with, run through
// the fuzz target's own function: it traps on a disagreement between the
// readers, and the sanitizers catch the rest.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>

#include "support/test_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace kestrix {
namespace {

TEST(FuzzRegressionTest, EverySeedAndEveryFoundInputRunsClean) {
  size_t inputs = 0;
  for (const char* folder : {"corpus", "regressions"}) {
    const std::filesystem::path path = std::filesystem::path(KESTRIX_SOURCE_DIR) / "fuzz" / folder;
    if (!std::filesystem::exists(path)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
      const std::string bytes = testing::ReadFile(entry.path().string());
      SCOPED_TRACE(entry.path().string());
      EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
      ++inputs;
    }
  }
  EXPECT_GT(inputs, 0u);
}

}  // namespace
}  // namespace kestrix
