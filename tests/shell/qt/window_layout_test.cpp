// SPDX-License-Identifier: MIT
// The window's look: geometry, texts, fonts and frame against the layout
// table, measured where the user sees it (the frame on the screen, the ink of
// a label's text, the pitch of the log's lines); tab order, the focus at
// first show and how a path field shows that it has the focus.

#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QFontInfo>
#include <QImage>
#include <QTextBlock>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollBar>
#include <QTest>

#include "shell/qt/main_window.hpp"
#include "shell/qt/message_boxes.hpp"
#include "shell/qt/path_field.hpp"
#include "shell/qt/progress_bar.hpp"
#include "shell/qt/speed_button.hpp"
#include "window_support.hpp"

namespace kestrix::testing {
namespace {

using shell::TForm1;

struct ControlCase {
  const char* name;
  QWidget* control;
  QWidget* parent;
  QRect geometry;
  QString text;
};

class WindowLayoutTest : public ::testing::Test {
 protected:
  ProgramFolderFixture program;
  ModalHand hand;
  TForm1 form{program.app_dir(), {}};
};

TEST_F(WindowLayoutTest, ControlsSitWhereTheLayoutTablePutsThem) {
  const ControlCase cases[] = {
      {"Panel1", form.Panel1, &form, {0, 0, 639, 41}, {}},
      {"Label4", form.Label4, form.Panel1, {68, 16, 502, 14},
       "Generate a single compressed and protected AGK media file from your existing media folder"},
      {"Panel2", form.Panel2, &form, {0, 41, 639, 88}, {}},
      {"Label1", form.Label1, form.Panel2, {20, 20, 174, 19}, "Select Media Root Folder"},
      {"SourceFolder", form.SourceFolder, form.Panel2, {202, 20, 360, 21}, ""},
      {"Label2", form.Label2, form.Panel2, {70, 59, 124, 19}, "Select Output File"},
      {"OutputFile", form.OutputFile, form.Panel2, {202, 59, 360, 21}, ""},
      {"Panel4", form.Panel4, &form, {0, 129, 639, 112}, {}},
      {"RxSpeedButton1", form.RxSpeedButton1, form.Panel4, {279, 7, 81, 49}, "PACK!"},
      {"pg1", form.pg1, form.Panel4, {135, 71, 369, 25}, {}},
      {"Label3", form.Label3, &form, {24, 264, 22, 14}, "Info"},
      {"InfoMEM", form.InfoMEM, &form, {23, 280, 593, 177}, ""},
  };
  ShowWindow(form);
  for (const ControlCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.control->parentWidget(), c.parent);
    EXPECT_EQ(c.control->geometry(), c.geometry);
    EXPECT_TRUE(c.control->isVisible());
    if (auto* label = qobject_cast<QLabel*>(c.control)) {
      EXPECT_EQ(label->text(), c.text);
      // Sized to its text in Tahoma: the text fits (a fallback font is wider).
      EXPECT_LE(label->fontMetrics().horizontalAdvance(c.text), c.geometry.width() + 2);
    }
  }
  EXPECT_EQ(form.RxSpeedButton1->text(), "PACK!");
  EXPECT_EQ(form.SourceFolder->text(), "");
  EXPECT_EQ(form.OutputFile->text(), "");
  EXPECT_EQ(form.InfoMEM->toPlainText(), "");

  // In window coordinates: the two rows, the labels ending 8 pixels left of
  // the fields, the button and the bar centred on the window's width.
  const auto in_window = [&](QWidget* control) { return QRect(control->mapTo(&form, QPoint(0, 0)), control->size()); };
  EXPECT_EQ(in_window(form.SourceFolder).topLeft(), QPoint(202, 61));
  EXPECT_EQ(in_window(form.OutputFile).topLeft(), QPoint(202, 100));
  EXPECT_EQ(in_window(form.Label1).right() + 1, 194);
  EXPECT_EQ(in_window(form.Label2).right() + 1, 194);
  EXPECT_EQ(in_window(form.RxSpeedButton1).topLeft(), QPoint(279, 136));
  EXPECT_EQ(in_window(form.pg1).topLeft(), QPoint(135, 200));
  EXPECT_EQ(in_window(form.InfoMEM), QRect(QPoint(23, 280), QPoint(615, 456)));
}
TEST_F(WindowLayoutTest, WindowHasItsCaptionFixedSizeFrameAndFonts) {
  ShowWindow(form);
  EXPECT_EQ(form.windowTitle(), "Kestrix 0.4 - kvq");
  EXPECT_EQ(form.size(), QSize(639, 466));
  EXPECT_EQ(form.minimumSize(), QSize(639, 466));
  EXPECT_EQ(form.maximumSize(), QSize(639, 466));
  const Qt::WindowFlags flags = form.windowFlags();
  EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
  EXPECT_TRUE(flags.testFlag(Qt::WindowTitleHint));
  EXPECT_FALSE(flags.testFlag(Qt::WindowMinimizeButtonHint));
  EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
  EXPECT_EQ(form.palette().color(QPalette::Window), form.palette().color(QPalette::Button));

  // Tahoma everywhere at 12 pixels, the two field labels at 16.
  const std::pair<QWidget*, int> fonts[] = {
      {&form, 12},       {form.Label4, 12},        {form.Label1, 16}, {form.Label2, 16},
      {form.Label3, 12}, {form.RxSpeedButton1, 12}, {form.InfoMEM, 12}, {form.SourceFolder->editor(), 12},
  };
  for (const auto& [control, pixels] : fonts) {
    SCOPED_TRACE(control->objectName().toStdString() + " " + control->metaObject()->className());
    const QFontInfo font(control->font());
    EXPECT_EQ(font.family(), "Tahoma");
    EXPECT_EQ(font.pixelSize(), pixels);
    EXPECT_FALSE(font.bold());
    EXPECT_FALSE(font.italic());
  }

  // The log: read-only, vertical scroll bar only, wrapping at the right edge.
  EXPECT_TRUE(form.InfoMEM->isReadOnly());
  EXPECT_EQ(form.InfoMEM->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(form.InfoMEM->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_EQ(form.InfoMEM->lineWrapMode(), QPlainTextEdit::WidgetWidth);
  // The bar: 0 to 100, at 0, no text.
  EXPECT_EQ(form.pg1->Minimum(), 0);
  EXPECT_EQ(form.pg1->Maximum(), 100);
  EXPECT_EQ(form.pg1->Position(), 0);
  EXPECT_FALSE(form.pg1->isTextVisible());
}

// The frame, caption bar included, not only the client area.
void ExpectCentredOnTheWorkArea(const QRect& frame, const QScreen* screen) {
  const QRect area = screen->availableGeometry();
  EXPECT_LE(std::abs(frame.center().x() - area.center().x()), 1) << frame.x() << " in " << area.width();
  EXPECT_LE(std::abs(frame.center().y() - area.center().y()), 1) << frame.y() << " in " << area.height();
}

TEST_F(WindowLayoutTest, WindowAndTheEndBoxesAreCentredOnTheScreen) {
  ShowWindow(form);
  QTest::qWait(50);
  ExpectCentredOnTheWorkArea(form.frameGeometry(), form.screen());

  // Each box's frame once a window manager, if any, has framed it.
  std::vector<QRect> frames;
  std::vector<int> widths;
  hand.OnBox([&](const SeenBox&) {
    QWidget* box = QApplication::activeModalWidget();
    // Without a window manager (offscreen) no frame comes.
    const bool framed = QTest::qWaitFor([&] { return box->frameGeometry() != box->geometry(); }, 500);
    if (framed) QTest::qWait(50);
    frames.push_back(box->frameGeometry());
    widths.push_back(box->width());
  });
  shell::ShowSuccessBox();
  shell::ShowLoggedErrorsBox(3);
  ASSERT_EQ(frames.size(), 2u);
  for (const QRect& frame : frames) ExpectCentredOnTheWorkArea(frame, form.screen());
  // Wide enough for the caption's title, in a bold font, beside a window
  // manager's icon and close button: "Success!" alone once made the title
  // show as "K...".
  QFont caption = form.font();
  caption.setBold(true);
  for (const int width : widths) EXPECT_GE(width, QFontMetrics(caption).horizontalAdvance(Title()) + 100);
}

// The columns of `widget` that hold ink: pixels darker than its background.
std::pair<int, int> InkColumns(QWidget* widget) {
  const QImage image = widget->grab().toImage();
  int first = image.width();
  int last = -1;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (qGray(image.pixel(x, y)) < 128) {
        first = std::min(first, x);
        last = std::max(last, x);
      }
    }
  }
  return {first, last};
}

TEST_F(WindowLayoutTest, HeaderTextIsCentredInItsLabelAndLabelsAreAsHighAsTheirText) {
  ShowWindow(form);
  const auto [first, last] = InkColumns(form.Label4);
  ASSERT_LE(first, last) << "the header shows no text";
  const int left_margin = first;
  const int right_margin = form.Label4->width() - 1 - last;
  EXPECT_LE(std::abs(left_margin - right_margin), 2) << left_margin << " left, " << right_margin << " right";
  EXPECT_GT(last - first, 400) << "the whole sentence shows";

  // Each label sized to its text is as high as a line of its font.
  for (QLabel* label : {form.Label4, form.Label3, form.Label1, form.Label2}) {
    SCOPED_TRACE(label->text().toStdString());
    EXPECT_EQ(label->fontMetrics().height(), label->height());
  }
}

TEST_F(WindowLayoutTest, LogLinesArePitchedAsTwelvePixelTahoma) {
  ShowWindow(form);
  for (int i = 0; i < 40; ++i) form.AppendLog(QStringLiteral("line %1").arg(i));
  QApplication::processEvents();
  // The last two lines, which are in view.
  const QTextBlock last = form.InfoMEM->document()->lastBlock();
  const int pitch = form.InfoMEM->cursorRect(QTextCursor(last)).top() -
                    form.InfoMEM->cursorRect(QTextCursor(last.previous())).top();
  EXPECT_GE(pitch, 14);
  EXPECT_LE(pitch, 15);
  // So some 12 lines fit in the log, not 14.
  const double lines_shown = form.InfoMEM->viewport()->height() / static_cast<double>(pitch);
  EXPECT_GE(lines_shown, 11.0);
  EXPECT_LT(lines_shown, 13.0);
}

TEST_F(WindowLayoutTest, LogHasTheFocusAtFirstShowAndTabGoesRoundLogFolderFile) {
  ASSERT_TRUE(ShowActiveWindow(form));
  EXPECT_EQ(QApplication::focusWidget(), form.InfoMEM);

  QWidget* const forward[] = {form.SourceFolder->editor(), form.OutputFile->editor(), form.InfoMEM,
                              form.SourceFolder->editor()};
  for (QWidget* expected : forward) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), expected) << expected->metaObject()->className();
  }
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_EQ(QApplication::focusWidget(), form.InfoMEM);

  // Nothing else takes the focus.
  for (QWidget* control : {static_cast<QWidget*>(form.RxSpeedButton1), static_cast<QWidget*>(form.pg1),
                           static_cast<QWidget*>(form.SourceFolder->button()),
                           static_cast<QWidget*>(form.OutputFile->button())}) {
    EXPECT_EQ(control->focusPolicy(), Qt::NoFocus) << control->metaObject()->className();
  }
}

// The colour of a path field's border, halfway down its left edge.
QRgb BorderColour(shell::PathField* field) { return field->grab().toImage().pixel(0, field->height() / 2); }

TEST_F(WindowLayoutTest, PathFieldWithTheFocusShowsIt) {
  ASSERT_TRUE(ShowActiveWindow(form));
  const QRgb highlight = form.palette().color(QPalette::Active, QPalette::Highlight).rgb();
  EXPECT_NE(BorderColour(form.SourceFolder), highlight);
  EXPECT_NE(BorderColour(form.OutputFile), highlight);

  // After Tab.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), form.SourceFolder->editor());
  EXPECT_TRUE(form.SourceFolder->ShowsFocus());
  EXPECT_EQ(BorderColour(form.SourceFolder), highlight);
  EXPECT_NE(BorderColour(form.OutputFile), highlight);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_NE(BorderColour(form.SourceFolder), highlight);
  EXPECT_EQ(BorderColour(form.OutputFile), highlight);

  // After the dialog of the other field closes.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), form.InfoMEM);
  hand.QueueDialog([](QFileDialog& dialog) { dialog.reject(); });
  Click(form.SourceFolder->button());
  EXPECT_EQ(hand.dialogs_seen(), 1);
  // The window manager gives the window back its activation (the offscreen
  // platform leaves that to us).
  ASSERT_TRUE(ShowActiveWindow(form));
  EXPECT_TRUE(form.SourceFolder->ShowsFocus());
  EXPECT_EQ(BorderColour(form.SourceFolder), highlight);
  EXPECT_NE(BorderColour(form.OutputFile), highlight);
}

// The browse button's edge shows on every side against the white field it
// sits in, its left edge too, as the system's raised edge draws it.
TEST_F(WindowLayoutTest, BrowseButtonsShowTheirLeftEdge) {
  ShowWindow(form);
  for (shell::PathField* field : {form.SourceFolder, form.OutputFile}) {
    const QImage image = field->grab().toImage();
    QWidget* button = field->button();
    const int field_white = qGray(form.palette().color(QPalette::Base).rgb());
    const int middle = button->y() + button->height() / 2;
    const int centre = button->x() + button->width() / 2;
    // Left, top, right, bottom: the outer line of the edge.
    const QPoint edges[] = {{button->x(), middle}, {centre, button->y()},
                            {button->x() + button->width() - 1, middle}, {centre, button->y() + button->height() - 1}};
    for (const QPoint& at : edges) {
      EXPECT_GE(field_white - qGray(image.pixel(at)), 24) << at.x() << "," << at.y();
    }
  }
}

TEST_F(WindowLayoutTest, LogShowsTheNewestLineWhenItOverflows) {
  ShowWindow(form);
  for (int i = 0; i < 200; ++i) form.AppendLog(QStringLiteral("line %1").arg(i));
  QApplication::processEvents();
  const std::vector<std::string> lines = LogLines(form);
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines.front(), "line 0");
  EXPECT_EQ(lines.back(), "line 199");
  QScrollBar* bar = form.InfoMEM->verticalScrollBar();
  EXPECT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_TRUE(form.InfoMEM->textCursor().atEnd());
}

}  // namespace
}  // namespace kestrix::testing
