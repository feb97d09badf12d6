// kestrix: the window program. Started with a media folder and an output file
// it packs by itself and closes; otherwise the user picks both in the window.

#include <QApplication>
#include <string>
#include <vector>

#include "platform/program_folder.hpp"
#include "shell/local_text.hpp"
#include "shell/main_window.hpp"
#include "shell/message_boxes.hpp"
#include "shell/window_font.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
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
