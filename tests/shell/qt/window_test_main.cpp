// SPDX-License-Identifier: MIT
// The window tests' main: they run the real window on Qt's offscreen platform. The
// application object is made only when tests run: listing them needs none.

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontDatabase>
#include <cstdio>
#include <cstdlib>

#include "shell/qt/window_font.hpp"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  int application_argc = 1;
  QApplication application(application_argc, argv);
  QApplication::setStyle(QStringLiteral("Fusion"));
  // KESTRIX_TEST_WITHOUT_TAHOMA: the window as a system without fonts-wine
  // shows it, in the fallback font.
  if (std::getenv("KESTRIX_TEST_WITHOUT_TAHOMA") == nullptr) {
    kestrix::shell::RegisterWindowFont();
  } else if (QFontDatabase::families().contains(QStringLiteral("Tahoma"))) {
    std::fprintf(stderr, "this system has Tahoma: the fallback font cannot be tested\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
