// SPDX-License-Identifier: MIT
// kestrix: the window program. Started with a media folder and an output file
// it packs by itself and closes; otherwise the user picks both in the window.

#include <QApplication>
#include <iostream>
#include <string>
#include <vector>

#include "platform/local_time.hpp"
#include "platform/program_folder.hpp"
#include "shell/qt/local_text.hpp"
#include "shell/qt/main_window.hpp"
#include "shell/qt/message_boxes.hpp"
#include "shell/qt/window_font.hpp"

namespace {

constexpr const char* kUsage =
    "usage: kestrix [MEDIA OUT]\n"
    "       kestrix --help | --version\n"
    "\n"
    "Opens the Kestrix window. Started with a media folder and an output file,\n"
    "it packs the folder into the file by itself one second after it shows and\n"
    "closes when done; a relative path is taken from the current folder.\n"
    "\n"
    "exit status: 0 done (or the window was closed); 1 the run did not succeed\n"
    "             (the window stays open on the error until it is closed);\n"
    "             3 done, but the log holds \"** Error: \" lines (files were\n"
    "             passed over)\n";

}  // namespace

int main(int argc, char** argv) {
  kestrix::KeepLocalTimeZone();
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  // A sole --help or --version answers without a window: one argument
  // starts the window without using it, so no path is lost by this.
  if (arguments == std::vector<std::string>{"--version"}) {
    std::cout << "kestrix " KESTRIX_VERSION "\n";
    return 0;
  }
  if (arguments == std::vector<std::string>{"--help"}) {
    std::cout << kUsage;
    return 0;
  }
  // The command line belongs to the program: Qt is not given it, so that an
  // argument such as "-style" stays a path.
  int application_argc = 1;
  QApplication application(application_argc, argv);
  QApplication::setStyle(QStringLiteral("Fusion"));
  kestrix::shell::RegisterWindowFont();

  std::string program_folder;
  try {
    program_folder = kestrix::ProgramFolder();
  } catch (const std::exception& failure) {
    kestrix::shell::ShowErrorBox(nullptr, kestrix::shell::FromBytes(failure.what()));
    return 1;
  }
  kestrix::shell::TForm1 form(program_folder, arguments);
  form.show();
  QApplication::exec();
  return form.ExitStatus();
}
