// The window tests run the real window on Qt's offscreen platform. The
// application object is made only when tests run: listing them needs none.

#include <gtest/gtest.h>

#include <QApplication>

#include "shell/window_font.hpp"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  int application_argc = 1;
  QApplication application(application_argc, argv);
  QApplication::setStyle(QStringLiteral("Fusion"));
  kestrix::shell::RegisterWindowFont();
  return RUN_ALL_TESTS();
}
