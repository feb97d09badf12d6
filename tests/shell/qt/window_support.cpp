// SPDX-License-Identifier: MIT
// The window tests' fixtures: program folders, the hand that answers boxes and dialogs,
// window helpers and the check of a container's packages with Python's zipfile.
#include "window_support.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTest>
#include <map>
#include <set>

#include "packing/container_format.hpp"
#include "shell/qt/main_window.hpp"
#include "shell/qt/message_boxes.hpp"

namespace kestrix::testing {

// Builds the surroundings the window tests run in and stands in for the user, then checks what
// packing left on disk. A ModalHand polls from a timer, so it keeps working inside the nested
// event loops of modal boxes and dialogs. It must exist, with its dialog actions queued, before
// the call that opens a dialog, because that call blocks until the dialog closes. MakeMedia writes
// a media tree and returns the list that ExpectContainerHolds later compares with the container,
// reading the expected bytes from the same root.
ProgramFolderFixture::ProgramFolderFixture(Module module) {
  if (module == Module::kPresent) {
    const std::string module_file = ProgramDir() + "stravo.dll";
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed link
    // is reported by throwing, and that fails the test.
    if (symlink(module_file.c_str(), (folder_ / "stravo.dll").c_str()) != 0) {
      throw std::runtime_error("cannot link " + module_file);
    }
  }
}

ModalHand::ModalHand() {
  timer_.setInterval(10);
  // The timer is a member, so the connection that captures this ends together with the hand.
  QObject::connect(&timer_, &QTimer::timeout, [this] { Look(); });
  timer_.start();
}

ModalHand::~ModalHand() { timer_.stop(); }

int ModalHand::Count(const QString& text) const {
  return static_cast<int>(
      std::count_if(boxes_.begin(), boxes_.end(), [&](const SeenBox& box) { return box.text == text; }));
}

// A timer does not fire again while its own handler runs, so each answer is
// given from a one-off timer of its own: a box that the answer brings up (in
// a nested event loop) is then still seen by the next tick.
void ModalHand::Look() {
  QWidget* modal = QApplication::activeModalWidget();
  // A modal widget that is not visible yet stays unmarked and is looked at again on the next tick.
  // Once marked in handled_, it is skipped, so a box whose answer is still pending does not get a
  // second one.
  if (modal == nullptr || !modal->isVisible() || handled_.contains(modal)) return;
  handled_.insert(modal);
  // A later box may be made at the same address.
  QObject::connect(modal, &QObject::destroyed, &timer_, [this, modal] { handled_.remove(modal); });
  if (auto* box = qobject_cast<QMessageBox*>(modal)) {
    SeenBox seen{box->windowTitle(), box->text(), box->icon(), {}, box->frameGeometry()};
    for (QAbstractButton* button : box->buttons()) seen.buttons << button->text();
    boxes_.push_back(seen);
    // The observer runs before the click is even queued, so it finds the box still open.
    if (box_observer_) box_observer_(seen);
    // The box has been recorded and marked by now, so later ticks pass it over even if
    // AnswerQuestions is called meanwhile; the test has to close it.
    if (box->icon() == QMessageBox::Question && question_answer_ == QMessageBox::NoButton) return;
    // The answer for questions is looked up on other boxes too. A box with only an OK button has
    // no Yes, so its first button is taken; with no buttons at all, value(0) is null and nothing
    // is clicked.
    QAbstractButton* answer = box->button(question_answer_);
    if (answer == nullptr) answer = box->buttons().value(0);
    if (answer != nullptr) QTimer::singleShot(0, answer, &QAbstractButton::click);
    return;
  }
  if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
    ++dialogs_seen_;
    std::function<void(QFileDialog&)> action = [](QFileDialog& d) { d.reject(); };
    if (!dialog_actions_.empty()) {
      // The action leaves the queue now, not when it runs, so a further dialog opened by it gets
      // the next action in line.
      action = std::move(dialog_actions_.front());
      dialog_actions_.pop_front();
    }
    // The dialog is the timer's context object, so the action is dropped if the dialog is
    // destroyed first. A dialog left open would keep its nested loop running and hang the test,
    // hence the recorded failure followed by a reject.
    QTimer::singleShot(0, dialog, [dialog, action] {
      action(*dialog);
      if (dialog->isVisible()) {
        ADD_FAILURE() << "the dialog action left the dialog open";
        dialog->reject();
      }
    });
  }
}

// QFileDialog makes its accept() protected while QDialog's is public. The call is virtual, so
// going through the base still runs the file dialog's own handling of the chosen name.
void AcceptDialog(QFileDialog& dialog) { static_cast<QDialog&>(dialog).accept(); }

void ChooseFolder(QFileDialog& dialog, const QString& folder) {
  dialog.setDirectory(folder);
  AcceptDialog(dialog);
}

void TypeNameAndAccept(QFileDialog& dialog, const QString& name) {
  // This child exists in Qt's own widget dialog, not in a native one. If it is missing, the ASSERT
  // leaves only this function, and the check after the queued action in ModalHand::Look closes the
  // dialog.
  auto* box = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
  ASSERT_NE(box, nullptr);
  box->setText(name);
  AcceptDialog(dialog);
}

int VisibleBoxes(QMessageBox::Icon icon) {
  int count = 0;
  for (QWidget* window : QApplication::topLevelWidgets()) {
    const auto* box = qobject_cast<QMessageBox*>(window);
    if (box != nullptr && box->isVisible() && box->icon() == icon) ++count;
  }
  return count;
}

bool WaitFor(const std::function<bool()>& done, int seconds) { return QTest::qWaitFor(done, seconds * 1000); }

void ShowWindow(shell::TForm1& form) {
  form.show();
  EXPECT_TRUE(QTest::qWaitForWindowExposed(&form));
}

bool ShowActiveWindow(shell::TForm1& form) {
  ShowWindow(form);
  // Waiting comes before asking, so a window that is activated by itself is left alone. Five waits
  // of two seconds give about ten seconds before the result is false.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (QTest::qWaitForWindowActive(&form, 2000)) return true;
    form.raise();
    form.activateWindow();
  }
  return false;
}

void Click(QWidget* widget) { QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center()); }

std::vector<std::string> LogLines(const shell::TForm1& form) {
  const QString text = form.InfoMEM->toPlainText();
  // Splitting an empty text would give one empty line, so an empty log is returned as no lines.
  if (text.isEmpty()) return {};
  std::vector<std::string> lines;
  for (const QString& line : text.split(u'\n')) lines.push_back(line.toStdString());
  return lines;
}

std::vector<MediaFile> MakeMedia(const std::string& root) {
  std::string noise;
  // The bytes are the same on every run and repeat after 251: i = 0, 1, 2 gives 0, 138, 25. They
  // include zero bytes and values above 127, so code that treats the content as text would show
  // up.
  for (int i = 0; i < 5000; ++i) noise += static_cast<char>((i * 7919) % 251);
  WriteFile(root + "/sprites/hero.png", "\x89PNG hero " + noise);
  WriteFile(root + "/sprites/hero subimages.txt", "0 0 16 16\n");
  WriteFile(root + "/sprites/hero.atlas", "hero atlas");
  WriteFile(root + "/sounds/boom.wav", "RIFF boom " + noise + noise);
  WriteFile(root + "/readme.txt", "read me");
  return {{"sprites/hero.png", {"sprites/hero.png", "sprites/hero subimages.txt", "sprites/hero.atlas"}},
          {"sounds/boom.wav", {"sounds/boom.wav"}},
          {"readme.txt", {"readme.txt"}}};
}

namespace {

// Reads four bytes, lowest first: 10 02 00 00 (hex) gives 0x210 = 528. The cast to uint8_t stops
// bytes above 127 from being sign-extended. The offset is not checked here, so the caller must
// check the size first.
int32_t Int32At(const std::string& bytes, size_t offset) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(bytes[offset + static_cast<size_t>(i)]);
  return static_cast<int32_t>(value);
}

// Empty fields are kept: "a,,b" gives "a", "" and "b", and even an empty text gives one field.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> fields;
  size_t begin = 0;
  for (size_t at; (at = text.find(separator, begin)) != std::string::npos; begin = at + 1) {
    fields.push_back(text.substr(begin, at - begin));
  }
  fields.push_back(text.substr(begin));
  return fields;
}

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// archive -> name -> hex of the bytes, as Python's zipfile reads them (one
// interpreter for all archives: starting one can take a second).
std::map<std::string, std::map<std::string, std::string>> ZipEntries(const std::vector<std::string>& archives) {
  // Hex keeps tabs and line breaks in the content from upsetting the tab-separated lines. testzip
  // checks each entry's checksum, and a failed assert ends Python with a non-zero exit code.
  std::vector<std::string> command = {KESTRIX_PYTHON, "-c",
                                      "import sys, zipfile\n"
                                      "for a in sys.argv[1:]:\n"
                                      "  z = zipfile.ZipFile(a)\n"
                                      "  assert z.testzip() is None\n"
                                      "  for i in z.infolist(): print(a + '\\t' + i.filename + '\\t' + z.read(i).hex())\n"};
  command.insert(command.end(), archives.begin(), archives.end());
  const CommandResult result = RunProgram(command);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::map<std::string, std::map<std::string, std::string>> entries;
  for (const std::string& line : Lines(result.out)) {
    const size_t first = line.find('\t');
    const size_t second = line.find('\t', first + 1);
    // For "a.zip\tx.txt\t6869" the tabs are at 5 and 11, so the name is the 5 characters from 6
    // and the hex starts at 12.
    entries[line.substr(0, first)][line.substr(first + 1, second - first - 1)] = line.substr(second + 1);
  }
  return entries;
}

}  // namespace

void ExpectContainerHolds(const std::string& path, const std::string& root,
                          const std::vector<MediaFile>& media) {
  ASSERT_TRUE(Exists(path)) << path;
  const std::string bytes = ReadFile(path);
  ASSERT_GE(bytes.size(), kHeaderSize);
  EXPECT_EQ(bytes.substr(0, 4), "KVQ!");
  EXPECT_EQ(bytes.substr(4, 4), std::string("\x05\x0D\x06\x04", 4));
  const int32_t manifest_length = Int32At(bytes, 8);
  // A negative length would turn into a huge one in the casts to size_t below.
  ASSERT_GE(manifest_length, 0);
  ASSERT_LE(kHeaderSize + static_cast<size_t>(manifest_length), bytes.size());
  std::string manifest = bytes.substr(kHeaderSize, static_cast<size_t>(manifest_length));
  // Undoes the addition of ScrambleAddend to each byte, wrapping at 256. Only after this do the
  // padding blanks at the end read as blanks and can be dropped.
  for (char& c : manifest) c = static_cast<char>(static_cast<uint8_t>(c) - ScrambleAddend);
  while (!manifest.empty() && manifest.back() == ' ') manifest.pop_back();
  const std::vector<std::string> fields = Split(manifest, ',');
  // Each record has four fields: path, package name, size and offset, so record 1 uses fields 4 to
  // 7. The loop below indexes by this count, so it must hold before going on.
  ASSERT_EQ(fields.size(), 4 * media.size()) << manifest;

  // Record offsets count from here. The stored length is used, not manifest.size(), which has lost
  // its padding.
  const size_t data_area = kHeaderSize + static_cast<size_t>(manifest_length);
  TempFolder scratch;
  std::set<std::string> packed;
  std::vector<std::string> archives;
  std::map<std::string, std::map<std::string, std::string>> wanted;
  for (size_t record = 0; record < media.size(); ++record) {
    const std::string& relative_path = fields[4 * record];
    const size_t size = std::stoul(fields[4 * record + 2]);
    const size_t offset = std::stoul(fields[4 * record + 3]);
    EXPECT_EQ(fields[4 * record + 1], "package." + std::to_string(record));
    // substr would silently shorten a package that runs past the end of the file, so the range is
    // checked first.
    ASSERT_LE(data_area + offset + size, bytes.size());
    const auto expected = std::find_if(media.begin(), media.end(),
                                       [&](const MediaFile& file) { return file.relative_path == relative_path; });
    ASSERT_NE(expected, media.end()) << relative_path;
    packed.insert(relative_path);

    const std::string archive = scratch / ("package." + std::to_string(record) + ".zip");
    WriteFile(archive, bytes.substr(data_area + offset, size));
    archives.push_back(archive);
    for (const std::string& file : expected->package_files) {
      // Entries are expected without their folder: "sprites/hero.png" becomes "hero.png". For
      // "readme.txt" rfind returns npos, which wraps to 0 when 1 is added, so the whole name is
      // kept.
      wanted[archive][file.substr(file.rfind('/') + 1)] = Hex(ReadFile(root + "/" + file));
    }
  }
  // Every record's path was found in media and there are as many records as media files, so this
  // many distinct paths means that none is missing or packed twice.
  EXPECT_EQ(packed.size(), media.size());
  EXPECT_EQ(ZipEntries(archives), wanted);
}

QString Title() { return shell::ApplicationTitle(); }

}  // namespace kestrix::testing
