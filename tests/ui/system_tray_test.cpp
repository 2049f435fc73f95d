// Tray menu, history and labels on the offscreen platform, where no system tray is available.
#include "ui/system_tray.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include "tray_test_support.h"
#include "ui_test_support.h"

namespace quillora {
namespace {

using Peer = SystemTrayTestPeer;
using test::action_texts;
using test::app;
using test::FakeMainWindow;
using test::wait_until;

class SystemTrayTest : public ::testing::Test {
 protected:
  void SetUp() override { app(); }

  std::unique_ptr<SystemTray> make(std::function<void()> update_check = {}, QIcon icon = QIcon(),
                                    int mark_ms = 60) {
    return std::make_unique<SystemTray>(&window, QStringLiteral("0.2.1"), icon,
                                        std::move(update_check), mark_ms);
  }

  struct AppFirst {
    AppFirst() { app(); }
  } app_first_;  // the QApplication must exist before the window
  FakeMainWindow window;
};

TEST_F(SystemTrayTest, MenuHoldsItsEntriesInOrder) {
  {
    auto tray = make();
    EXPECT_EQ(action_texts(Peer::menu(*tray)),
              QStringList({"Show main window", "Last Transcriptions", "Exit"}));
    EXPECT_EQ(Peer::menu(*tray)->actions()[1]->menu(), Peer::history_menu(*tray));
  }
  int checks = 0;
  auto tray = make([&] { ++checks; });
  QMenu* menu = Peer::menu(*tray);
  EXPECT_EQ(action_texts(menu),
            QStringList({"Show main window", "Last Transcriptions", "Check for updates", "Exit"}));
  for (QAction* action : menu->actions()) {
    EXPECT_FALSE(action->isSeparator());
    EXPECT_TRUE(action->icon().isNull());
    EXPECT_TRUE(action->shortcut().isEmpty());
    if (action->menu() == nullptr) {
      EXPECT_EQ(action->parent(), &window) << action->text().toStdString();
    }
  }
  EXPECT_EQ(Peer::icon(*tray)->parent(), &window);
  EXPECT_EQ(Peer::icon(*tray)->contextMenu(), menu);
  EXPECT_EQ(Peer::icon(*tray)->toolTip(), "Quillora - 0.2.1");

  menu->actions()[0]->trigger();
  EXPECT_EQ(window.shows, 1);
  menu->actions()[2]->trigger();
  menu->actions()[2]->trigger();
  EXPECT_EQ(checks, 2) << "each choice calls the callback again";
  menu->actions()[3]->trigger();
  EXPECT_EQ(window.quits, 1);
  EXPECT_EQ(window.shows, 1);
}

TEST_F(SystemTrayTest, OnlyADoubleClickShowsTheMainWindow) {
  auto tray = make();
  for (auto reason : {QSystemTrayIcon::Trigger, QSystemTrayIcon::MiddleClick,
                      QSystemTrayIcon::Context, QSystemTrayIcon::Unknown}) {
    emit Peer::icon(*tray)->activated(reason);
  }
  EXPECT_EQ(window.shows, 0);
  emit Peer::icon(*tray)->activated(QSystemTrayIcon::DoubleClick);
  EXPECT_EQ(window.shows, 1);
}

TEST_F(SystemTrayTest, PicksTheCallersIconElseTheFileElseABlueSquare) {
  QPixmap red(16, 16);
  red.fill(Qt::red);
  auto given = make({}, QIcon(red));
  EXPECT_EQ(Peer::icon(*given)->icon().pixmap(16, 16).toImage().pixelColor(8, 8), QColor(Qt::red));

  auto fallback = make({}, QIcon());  // a null icon counts as none
  const QImage square = Peer::icon(*fallback)->icon().pixmap(32, 32).toImage();
  EXPECT_EQ(square.size(), QSize(32, 32));
  EXPECT_EQ(square.pixelColor(0, 0), QColor(Qt::blue));
  EXPECT_EQ(square.pixelColor(31, 31), QColor(Qt::blue));
  EXPECT_EQ(get_system_tray_icon().availableSizes(), QList<QSize>({QSize(32, 32)}))
      << "no picture file beside the tray's sources";

  QTemporaryDir folder;
  QImage green(64, 64, QImage::Format_ARGB32);
  green.fill(Qt::green);
  ASSERT_TRUE(green.save(folder.filePath("quilloralogo-256px.png")));
  const QIcon from_file = get_system_tray_icon(folder.path());
  EXPECT_EQ(from_file.pixmap(64, 64).toImage().pixelColor(10, 10), QColor(Qt::green));
  EXPECT_EQ(get_system_tray_icon(QDir(folder.path()).filePath("missing")).availableSizes(),
            QList<QSize>({QSize(32, 32)}));
}

TEST_F(SystemTrayTest, WithoutATrayHostTheIconIsInNoTray) {
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
  auto tray = make();
  EXPECT_FALSE(tray->is_visible());
  EXPECT_TRUE(Peer::icon(*tray)->isVisible()) << "shown, for a tray that may start later";
  tray->show_message(QStringLiteral("Quillora"), QStringLiteral("still running"));
  QCoreApplication::processEvents();
  EXPECT_EQ(test::visible_balloons(), 0);
  tray->hide();
  tray->hide();
  EXPECT_FALSE(tray->is_visible());
  EXPECT_FALSE(Peer::icon(*tray)->isVisible());
  tray->add_transcription(QStringLiteral("kept all the same"));
  EXPECT_EQ(action_texts(Peer::history_menu(*tray)), QStringList({"1. kept all the same"}));
}

TEST_F(SystemTrayTest, PreviewLabelsCountCodePointsAndCollapseWhiteSpace) {
  const QString thirty = QStringLiteral("abcdefghijklmnopqrstuvwxyz0123");  // 30 characters
  const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");            // one code point, two UTF-16 units
  struct Case {
    int index;
    QString text;
    QString label;
    const char* what;
  };
  const std::vector<Case> cases = {
      {1, QStringLiteral("Hello world"), QStringLiteral("1. Hello world"), "short"},
      {2, thirty, QStringLiteral("2. ") + thirty, "exactly 30: whole, no dots"},
      {3, thirty + QStringLiteral("X"), QStringLiteral("3. ") + thirty + QStringLiteral("..."),
       "31: cut to 30 and dots"},
      {1, QStringLiteral("  a \t\n b\r\n\r\nc  "), QStringLiteral("1. a b c"),
       "runs of white space become one blank"},
      {1, QStringLiteral("first line\n\nsecond line"), QStringLiteral("1. first line second line"),
       "an empty line between two lines"},
      {1, emoji.repeated(30), QStringLiteral("1. ") + emoji.repeated(30),
       "30 emoji are 30 characters"},
      {1, emoji.repeated(31), QStringLiteral("1. ") + emoji.repeated(30) + QStringLiteral("..."),
       "31 emoji: cut between code points"},
      {1, QStringLiteral("a").repeated(29) + emoji + QStringLiteral("bc"),
       QStringLiteral("1. ") + QStringLiteral("a").repeated(29) + emoji + QStringLiteral("..."),
       "the 30th character outside the BMP stays whole"},
      {1, QStringLiteral("a").repeated(29) + QStringLiteral("   b"),
       QStringLiteral("1. ") + QStringLiteral("a").repeated(29) + QStringLiteral(" ..."),
       "a blank in the 30th place stays in front of the dots"},
      {1, QStringLiteral("Tom & Jerry"), QStringLiteral("1. Tom && Jerry"),
       "an ampersand is doubled so the menu shows it"},
      {12, QStringLiteral("x"), QStringLiteral("12. x"), "index in decimal"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SystemTray::_format_transcription_label(c.index, c.text), c.label) << c.what;
  }
}

TEST_F(SystemTrayTest, HistoryKeepsTheLastThreeNewestFirst) {
  auto tray = make();
  QMenu* history = Peer::history_menu(*tray);
  ASSERT_EQ(history->actions().size(), 1);
  EXPECT_EQ(history->actions()[0]->text(), "No transcriptions yet");
  EXPECT_FALSE(history->actions()[0]->isEnabled());
  EXPECT_TRUE(history->isEnabled());
  history->actions()[0]->trigger();  // disabled: nothing happens
  EXPECT_EQ(tray->last_transcriptions().size(), 0);

  QAction* placeholder = history->actions()[0];
  for (const QString& nothing : {QString(), QStringLiteral(""), QStringLiteral(" \n\t ")}) {
    tray->add_transcription(nothing);
  }
  EXPECT_EQ(history->actions().size(), 1);
  EXPECT_EQ(history->actions()[0], placeholder) << "nothing was rebuilt";

  tray->add_transcription(QStringLiteral("  A\n"));
  tray->add_transcription(QStringLiteral("B"));
  tray->add_transcription(QStringLiteral("B"));
  EXPECT_EQ(action_texts(history), QStringList({"1. B", "2. B", "3. A"}));
  tray->add_transcription(QStringLiteral("C"));
  tray->add_transcription(QStringLiteral("D"));
  EXPECT_EQ(action_texts(history), QStringList({"1. D", "2. C", "3. B"}));
  EXPECT_EQ(tray->last_transcriptions(), QList<QString>({"D", "C", "B"}));
  EXPECT_EQ(history->actions()[2]->toolTip(), "B");
}

TEST_F(SystemTrayTest, CopyPutsTheWholeTextOnTheClipboardAndMarksTheEntry) {
  auto tray = make();
  QMenu* history = Peer::history_menu(*tray);
  const QString older = QStringLiteral("first paragraph\n\nsecond paragraph & more");
  tray->add_transcription(older);
  tray->add_transcription(QStringLiteral("newest"));
  QAction* second = history->actions()[1];
  EXPECT_EQ(second->toolTip(), older);

  second->trigger();
  EXPECT_EQ(QApplication::clipboard()->text(), older);
  EXPECT_EQ(second->text(), "Copied: 2. first paragraph second paragra...");
  EXPECT_TRUE(second->font().bold());
  second->trigger();
  EXPECT_EQ(second->text(), "Copied: Copied: 2. first paragraph second paragra...");

  ASSERT_TRUE(wait_until([&] { return history->actions()[1] != second; }));
  EXPECT_EQ(action_texts(history),
            QStringList({"1. newest", "2. first paragraph second paragra..."}));
  EXPECT_FALSE(history->actions()[1]->font().bold());
  EXPECT_EQ(tray->last_transcriptions(), QList<QString>({"newest", older}));
}

TEST_F(SystemTrayTest, NewTextDuringTheMarkRebuildsAtOnce) {
  auto tray = make({}, QIcon(), 300);
  QMenu* history = Peer::history_menu(*tray);
  tray->add_transcription(QStringLiteral("one"));
  history->actions()[0]->trigger();
  EXPECT_EQ(history->actions()[0]->text(), "Copied: 1. one");
  tray->add_transcription(QStringLiteral("two"));
  EXPECT_EQ(action_texts(history), QStringList({"1. two", "2. one"}));
  EXPECT_FALSE(history->actions()[1]->font().bold());
}

TEST_F(SystemTrayTest, PendingRestoreDiesWithTheTray) {
  auto tray = make({}, QIcon(), 30);
  tray->add_transcription(QStringLiteral("one"));
  Peer::history_menu(*tray)->actions()[0]->trigger();
  tray.reset();
  test::spin(80);  // the restore must not run on a destroyed tray
  SUCCEED();
}

TEST_F(SystemTrayTest, IconAndEntriesOutlivingTheTrayCallNothing) {
  auto tray = make([] { FAIL() << "update check after the tray is gone"; });
  tray->add_transcription(QStringLiteral("one"));
  QSystemTrayIcon* icon = Peer::icon(*tray);
  const QList<QAction*> entries = Peer::menu(*tray)->actions();
  QAction* history_entry = Peer::history_menu(*tray)->actions()[0];
  tray.reset();  // the icon and the actions belong to the main window and stay
  emit icon->activated(QSystemTrayIcon::DoubleClick);
  entries[0]->trigger();
  entries[2]->trigger();
  entries[3]->trigger();
  history_entry->trigger();
  EXPECT_EQ(window.shows, 0);
  EXPECT_EQ(window.quits, 0);
}

}  // namespace
}  // namespace quillora
