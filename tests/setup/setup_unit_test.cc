// The setup program's dialogs and shared routines, in this process with Qt's offscreen
// platform: the widget tables, the address checks, the command lines, the loop of the
// procedures, Register, the flag wait, the tool's stop, the removal of an installation
// and the message box.

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMetaMethod>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include "InputData.h"
#include "InputDataAdd.h"
#include "KoIpv4.h"
#include "KoStr.h"
#include "Register.h"
#include "SetupCmd.h"
#include "SetupSteps.h"
#include "kelvoorvisk_setup.h"
#include "ko_test.h"
#include "main.h"
#include "setup_world.h"

namespace {

// One QApplication for the whole process, made after the test namespaces exist.
class QtEnvironment : public ::testing::Environment {
 public:
  // Runs once before the first test. The platform and the runtime directory have to be in the
  // environment before the QApplication reads them, which is why the application is made last.
  void SetUp() override {
    // The offscreen platform lets dialogs be created, shown and clicked with no display.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Gives Qt a runtime directory when the environment names none. If mkdir fails because the
    // directory is left from an earlier run, nothing is lost, since only the variable is used.
    if (getenv("XDG_RUNTIME_DIR") == nullptr) {
      mkdir("/tmp/ko-setup-xdg", 0700);
      setenv("XDG_RUNTIME_DIR", "/tmp/ko-setup-xdg", 1);
    }
    app_ = std::make_unique<QApplication>(argc_, argv_);
  }
  // Destroys the application after the last test and before static destruction begins.
  void TearDown() override { app_.reset(); }

 private:
  // argc and argv are members because QApplication keeps a reference to argc and the argv pointer
  // for its whole life, so they must outlive app_. name_ is a writable array because argv entries
  // are char*.
  int argc_ = 1;
  char name_[32] = "setup_unit_test";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> app_;
};

// Registering at static initialization hands ownership of the environment to GoogleTest. The
// returned pointer is kept only so that the call runs.
const auto* const kQtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Answers every message box the code under test shows, as the operator would with OK,
// and keeps what each one showed.
class BoxCatcher : public QObject {
 public:
  // What one box showed, captured before it is answered. Tests check icon, text, modality, buttons
  // and format after the box is gone.
  struct Seen {
    QMessageBox::Icon icon;
    std::string text;
    Qt::WindowModality modality;
    QMessageBox::StandardButtons buttons;
    Qt::TextFormat format;
  };

  // The timer keeps firing inside the nested event loop that a modal box runs. A box shown by the
  // code under test is therefore found and answered while that code is still waiting on it.
  BoxCatcher() {
    connect(&timer_, &QTimer::timeout, this, &BoxCatcher::Answer);
    // Fires every 10 ms. A catcher must exist before code that shows a box runs, or that code
    // blocks with nothing to answer it.
    timer_.start(10);
  }
  // Filled in the order boxes are found, which is the order they were shown when they come one at
  // a time.
  std::vector<Seen> seen;

 private:
  void Answer() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QMessageBox*>(w);
      // Skips hidden boxes and boxes already marked, so a box still listed on a later tick is
      // neither recorded nor clicked twice.
      if (box == nullptr || !box->isVisible() || box->property("koAnswered").toBool()) continue;
      box->setProperty("koAnswered", true);
      seen.push_back({box->icon(), box->text().toStdString(), box->windowModality(),
                      box->standardButtons(), box->textFormat()});
      // Clicking OK closes the box and lets the waiting call return.
      box->button(QMessageBox::Ok)->click();
    }
  }
  QTimer timer_;
};

// ---- The widget tables ----

struct WidgetRow {
  const char* name;
  const char* cls;
  // In the parent's coordinates, as QWidget::geometry reports them.
  QRect geometry;
  const char* text;  // nullptr for a line edit, which starts empty
};

// The widgets in the order the dialog creates them, then its caption, size and tab
// order, exactly.
void ExpectForm(QDialog& dlg, const char* name, const std::vector<WidgetRow>& rows, QSize size,
                const std::vector<const char*>& tabs) {
  EXPECT_EQ(name, dlg.objectName().toStdString());
  EXPECT_EQ("KelvoOrvisk_SETUP", dlg.windowTitle().toStdString());
  // The size the dialog's constructor set, checked before the dialog is ever shown.
  EXPECT_EQ(size, dlg.size());

  // children() lists children in the order they were added, so the filtered list follows the order
  // in which the dialog created its widgets. Non-widget children are left out.
  std::vector<QWidget*> created;
  for (QObject* child : dlg.children()) {
    if (auto* w = qobject_cast<QWidget*>(child)) created.push_back(w);
  }
  // An ASSERT inside a void helper ends only this helper. The calling test goes on with its later
  // checks.
  ASSERT_EQ(rows.size(), created.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const WidgetRow& row = rows[i];
    QWidget* w = created[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.name, w->objectName().toStdString());
    EXPECT_STREQ(row.cls, w->metaObject()->className());
    EXPECT_EQ(row.geometry, w->geometry());
    // Every widget of these forms starts enabled.
    EXPECT_TRUE(w->isEnabled());
    if (auto* label = qobject_cast<QLabel*>(w)) {
      EXPECT_EQ(row.text, label->text().toStdString());
    }
    if (auto* button = qobject_cast<QPushButton*>(w)) {
      EXPECT_EQ(row.text, button->text().toStdString());
    }
    if (auto* edit = qobject_cast<QLineEdit*>(w)) {
      EXPECT_EQ("", edit->text().toStdString());
      // Typing or pasting stops at what the 256-byte working buffers hold.
      EXPECT_EQ(255, edit->maxLength());
      EXPECT_EQ(nullptr, edit->validator());
      EXPECT_EQ("", edit->inputMask().toStdString());
    }
  }

  // Checks each adjacent pair of names. Starting from tabs[i], the next widget in the focus chain
  // that takes tab focus must be tabs[i+1]; labels take no focus and are skipped. In the entry
  // dialog, for example, IPA_Edit must lead to IPB_Edit, then to TourokuButton.
  for (size_t i = 0; i + 1 < tabs.size(); ++i) {
    QWidget* from = dlg.findChild<QWidget*>(tabs[i]);
    ASSERT_NE(nullptr, from) << tabs[i];
    QWidget* next = from->nextInFocusChain();
    while (next != from && !(next->focusPolicy() & Qt::TabFocus)) next = next->nextInFocusChain();
    // If the walk wraps back to from, no other widget takes tab focus, and the comparison fails
    // with from's own name.
    EXPECT_EQ(tabs[i + 1], next->objectName().toStdString()) << "after " << tabs[i];
  }
}

// The class's own slots, in the order of its meta-object, with their access; and
// nothing else of its own.
void ExpectSlots(const QMetaObject& mo, const char* name,
                 const std::vector<std::string>& expected) {
  EXPECT_STREQ(name, mo.className());
  // The class derives from QDialog directly, with nothing in between.
  EXPECT_EQ(&QDialog::staticMetaObject, mo.superClass());
  std::vector<std::string> seen;
  // methodOffset is the index of the first method this class declares, so inherited QDialog
  // methods are not listed.
  for (int i = mo.methodOffset(); i < mo.methodCount(); ++i) {
    const QMetaMethod m = mo.method(i);
    // Any signal or invokable method the class declares fails here, because only slots are
    // allowed.
    EXPECT_EQ(QMetaMethod::Slot, m.methodType()) << m.methodSignature().toStdString();
    seen.push_back(m.methodSignature().toStdString() +
                   (m.access() == QMetaMethod::Public ? " public" : " protected"));
  }
  EXPECT_EQ(expected, seen);
  // An offset equal to its count means the class adds no properties, enumerators or class info of
  // its own.
  EXPECT_EQ(mo.propertyOffset(), mo.propertyCount());
  EXPECT_EQ(mo.enumeratorOffset(), mo.enumeratorCount());
  EXPECT_EQ(mo.classInfoOffset(), mo.classInfoCount());
}

TEST(SetupForms, MainDialog) {
  KelvoOrvisk_SETUP dlg;
  ExpectForm(dlg, "KelvoOrvisk_SETUP",
             {
                 {"textLabel1", "QLabel", {10, 0, 400, 20},
                  "インストールの場合は「インストール」をクリックしてください。"},
                 {"textLabel1_2", "QLabel", {10, 20, 444, 20},
                  "アンインストールの場合は「アンインストール」をクリックしてください。"},
                 {"textLabel1_2_2", "QLabel", {10, 40, 470, 20},
                  "監視するコントローラの追加を行う場合は「IP追加」をクリックしてください。"},
                 {"textLabel1_2_2_2", "QLabel", {10, 60, 470, 20},
                  "現在の残日数を確認する場合は「残日数確認」をクリックしてください。"},
                 {"textLabel1_2_2_2_2", "QLabel", {10, 80, 470, 20},
                  "終了の場合は「キャンセル」をクリックしてください。"},
                 {"CancelButton", "QPushButton", {490, 110, 110, 30}, "キャンセル"},
                 {"ViewButton", "QPushButton", {370, 110, 110, 30}, "残日数確認"},
                 {"IPAddButton", "QPushButton", {250, 110, 110, 30}, "IP追加"},
                 {"UnInstallButton", "QPushButton", {130, 110, 110, 30}, "アンインストール"},
                 {"InstallButton", "QPushButton", {10, 110, 110, 30}, "インストール"},
             },
             QSize(612, 154),
             {"InstallButton", "UnInstallButton", "IPAddButton", "ViewButton", "CancelButton"});
  // The main dialog keeps Preferred sizing in both directions, with the horizontal stretch value
  // it sets.
  const QSizePolicy policy = dlg.sizePolicy();
  EXPECT_EQ(QSizePolicy::Preferred, policy.horizontalPolicy());
  EXPECT_EQ(QSizePolicy::Preferred, policy.verticalPolicy());
  EXPECT_EQ(254, policy.horizontalStretch());
  EXPECT_EQ(0, policy.verticalStretch());
  // No icon text was ever set, so the QString is null, not merely empty.
  EXPECT_TRUE(dlg.windowIconText().isNull());
  // The main dialog is modeless. The entry dialogs are not checked for this.
  EXPECT_FALSE(dlg.isModal());
  // The public member pointers that tests and slots use are the same objects as the named
  // children.
  EXPECT_EQ(dlg.InstallButton, dlg.findChild<QPushButton*>("InstallButton"));
  // Five slots of its own: four button handlers as public and languageChange as protected. Cancel
  // has none, yet a later test shows it still closes the dialog.
  ExpectSlots(KelvoOrvisk_SETUP::staticMetaObject, "KelvoOrvisk_SETUP",
              {"InstallButtonClick() public", "UnInstallButtonClick() public",
               "IPAddButtonClick() public", "ViewButtonClick() public",
               "languageChange() protected"});
}

TEST(SetupForms, AddressEntryDialog) {
  InputData dlg;
  ExpectForm(dlg, "InputData",
             {
                 {"CancelButton", "QPushButton", {440, 170, 100, 30}, "キャンセル"},
                 {"InstButton", "QPushButton", {320, 170, 100, 30}, "インストール"},
                 {"TourokuButton", "QPushButton", {200, 170, 100, 30}, "登録"},
                 {"IPB_Edit", "QLineEdit", {260, 130, 250, 21}, nullptr},
                 {"textLabel1", "QLabel", {20, 20, 520, 20},
                  "監視するコントローラのIPアドレスを入力して「登録」ボタンをクリックしてください。"},
                 {"textLabel3", "QLabel", {20, 60, 520, 20},
                  "デーモンをインストールする場合は「インストール」をクリックしてください。"},
                 {"textLabel4", "QLabel", {70, 100, 180, 20}, "コントローラAのIPアドレス："},
                 {"textLabel5", "QLabel", {70, 130, 180, 20}, "コントローラBのIPアドレス："},
                 {"textLabel2", "QLabel", {20, 40, 520, 20},
                  "(IPアドレス記述例：192.168.128.101)"},
                 {"IPA_Edit", "QLineEdit", {260, 100, 250, 21}, nullptr},
             },
             QSize(566, 219),
             {"IPA_Edit", "IPB_Edit", "TourokuButton", "InstButton", "CancelButton"});
  // The entry dialog's cancel button has its own public slot, unlike the main dialog's.
  ExpectSlots(InputData::staticMetaObject, "InputData",
              {"TourokuButtonClick() public", "InstallButtonClick() public",
               "CancelButtonClick() public", "languageChange() protected"});
}

TEST(SetupForms, AddressAdditionDialog) {
  InputDataAdd dlg;
  ExpectForm(dlg, "InputDataAdd",
             {
                 {"textLabel5", "QLabel", {70, 130, 180, 20}, "コントローラBのIPアドレス："},
                 {"IPA_Edit", "QLineEdit", {260, 100, 250, 21}, nullptr},
                 {"CancelButton", "QPushButton", {440, 170, 100, 30}, "キャンセル"},
                 {"IPB_Edit", "QLineEdit", {260, 130, 250, 21}, nullptr},
                 {"textLabel3", "QLabel", {20, 60, 520, 20},
                  "デーモンを再起動する場合は「デーモン再起動」をクリックしてください。"},
                 {"RestartButton", "QPushButton", {320, 170, 100, 30}, "デーモン再起動"},
                 {"TourokuButton", "QPushButton", {200, 170, 100, 30}, "登録"},
                 {"textLabel1", "QLabel", {20, 20, 520, 20},
                  "監視するコントローラのIPアドレスを入力して「登録」ボタンをクリックしてください。"},
                 {"textLabel2", "QLabel", {20, 40, 520, 20},
                  "(IPアドレス記述例：192.168.128.101)"},
                 {"textLabel4", "QLabel", {70, 100, 180, 20}, "コントローラAのIPアドレス："},
             },
             QSize(565, 218),
             {"IPA_Edit", "IPB_Edit", "TourokuButton", "RestartButton", "CancelButton"});
  // None of the addition dialog's three slots belongs to its cancel button.
  ExpectSlots(InputDataAdd::staticMetaObject, "InputDataAdd",
              {"TourokuButtonClick() public", "RestartButtonClick() public",
               "languageChange() protected"});
}

TEST(SetupForms, GivenObjectNameWinsAndCancelClosesTheMainDialog) {
  // The two-argument constructor takes a parent and an object name. A name given here replaces the
  // default "KelvoOrvisk_SETUP".
  KelvoOrvisk_SETUP named(nullptr, "other");
  EXPECT_EQ("other", named.objectName().toStdString());

  KelvoOrvisk_SETUP dlg;
  dlg.show();
  ASSERT_TRUE(dlg.isVisible());
  // Cancel hides the shown dialog through a connection the dialog makes itself, without a slot of
  // its own.
  dlg.CancelButton->click();
  EXPECT_FALSE(dlg.isVisible());
}

// ---- Address checks ----

// The setup program accepts what the daemon can dial: the daemon's own reading, within
// the 15 characters of its controller table.
TEST(SetupAddress, CheckAgreesWithTheDaemonsReading) {
  struct Case {
    const char* text;
    int valid;
  } cases[] = {
      {"192.168.128.101", 1},
      {"0.0.0.0", 1},
      {"255.255.255.255", 1},
      {"127.000.000.002", 1},  // leading zeros are decimal, never octal
      {"010.001.000.255", 1},
      {"0010.1.1.1", 1},       // longer than an octet needs, still a number below 256
      {"", 0},
      {"1.2.3", 0},            // no short forms
      {"1.2.3.4.", 0},
      {"1.2.3.4.5", 0},
      {".1.2.3", 0},
      {"1..2.3", 0},
      {" 1.2.3.4", 0},
      {"1.2.3.4 ", 0},
      {"1.2.3.4\n", 0},
      {"0x1.2.3.4", 0},        // no hexadecimal
      {"+1.2.3.4", 0},
      {"-1.2.3.4", 0},
      {"1.2.3.a", 0},
      {"256.1.1.1", 0},
      {"1.2.3.256", 0},
      {"1.2.3.0256", 0},
  };
  // Both routines must agree on every text. iIPAddressCheck answers 1 for valid. iParseIpv4
  // answers 0, and with a null output pointer it only tests the text.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.text << '"');
    EXPECT_EQ(c.valid, iIPAddressCheck(c.text));
    EXPECT_EQ(c.valid == 1, iParseIpv4(c.text, nullptr) == 0);
  }

  // Past the table's 15 characters the daemon could read the text but never holds it.
  struct Long {
    std::string text;
    int valid;
  } longs[] = {
      {"127.000.000.001", 1},
      {"0127.000.000.001", 0},
      {"1.2.3." + std::string(300, '0') + "4", 0},
      {"99999999999999999999.1.1.1", 0},
  };
  for (const Long& c : longs) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.valid, iIPAddressCheck(c.text.c_str()));
  }
}

TEST(SetupAddress, DigitCheck) {
  // An empty string contains no non-digit, so it passes.
  EXPECT_EQ(1, iStrchkDigi(""));
  EXPECT_EQ(1, iStrchkDigi("0123456789"));
  EXPECT_EQ(0, iStrchkDigi("12a"));
  EXPECT_EQ(0, iStrchkDigi(" 1"));
  EXPECT_EQ(0, iStrchkDigi("-1"));
}

TEST(SetupAddress, TextCopyNeverPassesTheBuffer) {
  // 300 three-byte characters: far more than the 256 bytes of the buffer.
  QString text;
  // Each character is three bytes in UTF-8, so the text is 900 bytes.
  for (int i = 0; i < 300; ++i) text += QString::fromUtf8("登");
  char buffer[256 + 8];
  memset(buffer, 'Z', sizeof buffer);
  // The size passed is 256, 8 bytes short of the real buffer, so any write past it would show in
  // the guard bytes.
  vQStringToChar(text, buffer, 256);
  // 255 bytes plus the terminator fill the 256. The 255 bytes are exactly 85 whole three-byte
  // characters.
  EXPECT_EQ(255u, strlen(buffer));
  // The guard bytes past the stated size stay as they were filled.
  EXPECT_EQ(std::string(8, 'Z'), std::string(buffer + 256, 8));

  // A short text is copied whole and terminated, over the earlier contents.
  vQStringToChar(QString::fromUtf8("127.0.0.1"), buffer, 256);
  EXPECT_STREQ("127.0.0.1", buffer);
}

// ---- Command lines ----

TEST(SetupCommands, EveryCommandLineByteForByte) {
  // Large enough that none of these lines is cut.
  char cmd[512];
  // Each builder returns 0 when the whole line fitted. The text is then compared byte for byte
  // with cmd.
  auto check = [&](int cut, const char* expected) {
    EXPECT_EQ(0, cut) << expected;
    EXPECT_STREQ(expected, cmd);
  };
  // Uses uname -i unless it answers unknown, and then uname -m. The exit status of grep is the
  // result of the test.
  check(iCmdOSTest(cmd, sizeof cmd),
        "p=$(uname -i); [ \"$p\" != unknown ] || p=$(uname -m); "
        "echo \"$p\" | grep x86_64 > /dev/null");
  // Platform 0 copies the x64 tree and 1 the x86 tree, the same numbering giOSVer takes later.
  check(iCmdCopyPayload(cmd, sizeof cmd, "/opt/dist", 0, "/usr/sbin/KelvoOrvisk"),
        "cp -dpR /opt/dist/x64/* /usr/sbin/KelvoOrvisk/ > /dev/null");
  check(iCmdCopyPayload(cmd, sizeof cmd, "/opt/dist", 1, "/usr/sbin/KelvoOrvisk"),
        "cp -dpR /opt/dist/x86/* /usr/sbin/KelvoOrvisk/ > /dev/null");
  check(iCmdChmodAll(cmd, sizeof cmd, "/usr/sbin/KelvoOrvisk"),
        "chmod 755 /usr/sbin/KelvoOrvisk/* > /dev/null");
  check(iCmdCopyInitScript(cmd, sizeof cmd, "/opt/dist"),
        "cp -dpR /opt/dist/srv/KelvoOrvisk /etc/init.d > /dev/null");
  check(iCmdChmod(cmd, sizeof cmd, "/etc/init.d", "KelvoOrvisk"),
        "chmod 755 /etc/init.d/KelvoOrvisk > /dev/null");
  check(iCmdCopyDesktop(cmd, sizeof cmd, "/opt/dist"),
        "cp -dpR /opt/dist/KelvoOrviskMessBox.desktop /root/.config/autostart/ > /dev/null");
  check(iCmdChmod(cmd, sizeof cmd, "/root/.config/autostart", "KelvoOrviskMessBox.desktop"),
        "chmod 755 /root/.config/autostart/KelvoOrviskMessBox.desktop > /dev/null");
  check(iCmdService(cmd, sizeof cmd, "stop"), "service KelvoOrvisk stop > /dev/null");
  check(iCmdService(cmd, sizeof cmd, "start"), "service KelvoOrvisk start > /dev/null");
  // The two spaces before the redirection are part of the expected line.
  check(iCmdChkconfig(cmd, sizeof cmd, "add"), "chkconfig --add KelvoOrvisk  > /dev/null");
  check(iCmdChkconfig(cmd, sizeof cmd, "del"), "chkconfig --del KelvoOrvisk  > /dev/null");
  // 1 registers with defaults; 0 removes with -f.
  check(iCmdUpdateRcd(cmd, sizeof cmd, 1), "update-rc.d KelvoOrvisk defaults > /dev/null");
  check(iCmdUpdateRcd(cmd, sizeof cmd, 0), "update-rc.d -f KelvoOrvisk remove > /dev/null");
  check(iCmdDaemonReload(cmd, sizeof cmd), "systemctl daemon-reload > /dev/null");
  // Only standard error is discarded here, unlike the other commands.
  check(iCmdDelete(cmd, sizeof cmd, "/usr/sbin/KelvoOrvisk/KelvoOrvisk.dat"),
        "rm -rf /usr/sbin/KelvoOrvisk/KelvoOrvisk.dat 2> /dev/null");
  // The trailing & lets the shell return without waiting for the tool.
  check(iCmdToolStart(cmd, sizeof cmd, "/usr/sbin/KelvoOrvisk"),
        "/usr/sbin/KelvoOrvisk/KelvoOrviskMessBox &");
}

// chkconfig where it is on PATH, the way the shell finds it; update-rc.d elsewhere.
TEST(SetupCommands, RegistrationToolFollowsPath) {
  // Four search paths decide between chkconfig and update-rc.d. Only an executable file named
  // chkconfig on the path selects chkconfig, and the path is searched from left to right.
  ko::ScopedTempDir dir;
  const std::string with = dir.Path("with");
  const std::string without = dir.Path("without");
  std::filesystem::create_directories(with);
  std::filesystem::create_directories(without + "/chkconfig");  // a directory: no program
  std::filesystem::create_directories(without + "/plain");
  ASSERT_TRUE(ko::WriteFile(with + "/chkconfig", "#!/bin/sh\n"));
  ASSERT_TRUE(ko::WriteFile(without + "/plain/chkconfig", ""));  // not executable
  ASSERT_EQ(0, chmod((with + "/chkconfig").c_str(), 0755));
  // Saved so it can be restored after the cases; later tests depend on PATH.
  const std::string saved = getenv("PATH");
  struct Case {
    std::string path;
    const char* add;
    const char* del;
  } cases[] = {
      {with, "chkconfig --add KelvoOrvisk  > /dev/null", "chkconfig --del KelvoOrvisk  > /dev/null"},
      {without + ":" + with, "chkconfig --add KelvoOrvisk  > /dev/null",
       "chkconfig --del KelvoOrvisk  > /dev/null"},
      {without, "update-rc.d KelvoOrvisk defaults > /dev/null",
       "update-rc.d -f KelvoOrvisk remove > /dev/null"},
      {without + "/plain:" + without, "update-rc.d KelvoOrvisk defaults > /dev/null",
       "update-rc.d -f KelvoOrvisk remove > /dev/null"},
  };
  char cmd[512];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Set in this process because iCmdRegister consults PATH when it builds the line.
    setenv("PATH", c.path.c_str(), 1);
    // 1 asks for the registering line, 0 for the removing one. Both fit the buffer.
    EXPECT_EQ(0, iCmdRegister(cmd, sizeof cmd, 1));
    EXPECT_STREQ(c.add, cmd);
    EXPECT_EQ(0, iCmdRegister(cmd, sizeof cmd, 0));
    EXPECT_STREQ(c.del, cmd);
  }
  // Restored after the cases, so later tests see the original search path.
  setenv("PATH", saved.c_str(), 1);
}

TEST(SetupCommands, ACutCommandIsNeverRun) {
  // The path is 605 characters, so the rm line cannot fit in 512 bytes.
  const std::string dir = "/tmp/" + std::string(600, 'd');
  char cmd[512];
  // 1 reports that the line was cut; cmd then holds only part of the command.
  EXPECT_EQ(1, iCmdDelete(cmd, sizeof cmd, dir.c_str()));
  errno = 0;
  // Given the cut flag, iRunCommand runs nothing, answers 0 and sets errno to ENAMETOOLONG.
  EXPECT_EQ(0, iRunCommand(1, cmd));
  EXPECT_EQ(ENAMETOOLONG, errno);
  // A command that exits with 0 answers 1.
  EXPECT_EQ(1, iRunCommand(0, "true"));
  // A command that ran and failed set no errno: none left over is reported.
  errno = ENOENT;
  // A command that exits nonzero answers 0. errno is cleared instead of keeping the stale ENOENT.
  EXPECT_EQ(0, iRunCommand(0, "false"));
  EXPECT_EQ(0, errno);
}

// ---- The loop of the procedures ----

int g_undone = 0;
// Succeeds but leaves ENOENT behind, to show that the loop does not report it for a later step.
int SucceedsLeavingErrno() { errno = ENOENT; return 0; }
// Fails with EACCES, which is 13 on Linux.
int FailsWithErrno() { errno = EACCES; return 1; }
// Fails and leaves errno as it found it.
int FailsWithoutErrno() { return 1; }
// Counts undo calls, to show that the loop itself never runs an undo.
void CountUndo() { ++g_undone; }

// A failure shows the errno of the step that failed (0 where it set none), never one
// left over from an earlier step; the undo is handed back, not run.
TEST(SetupProcLoop, MessageCarriesTheFailedStepsErrnoAndTheUndoIsTheCallers) {
  // Each text pairs a printf format with an optional argument. The format takes the argument, if
  // there is one, and then errno.
  const SetupText texts[] = {{"%s failed (errno=%d)", "A"}, {"plain (errno=%d)", nullptr}};
  struct Case {
    int (*fail)();
    int text;
    const char* message;
  } cases[] = {
      {FailsWithErrno, 0, "A failed (errno=13)"},
      {FailsWithoutErrno, 1, "plain (errno=0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The first field of each step is unused here. The third is the index of the text shown on
    // failure, and the fourth is the step's undo.
    const SetupStep steps[] = {
        {nullptr, SucceedsLeavingErrno, 1, nullptr},
        {nullptr, c.fail, c.text, CountUndo},
        {nullptr, FailsWithErrno, 0, nullptr},  // never reached
    };
    // Three steps, the texts, and the report of success.
    const SetupProc proc = {steps, 3, texts, {"done", nullptr}};
    char mess[256];
    SetupUndo undo = nullptr;
    g_undone = 0;
    // The second step fails. Case one gives "A failed (errno=13)" from text 0, with "A" and
    // EACCES. Case two gives "plain (errno=0)" from text 1: errno was reset, even though the first
    // step left ENOENT.
    EXPECT_EQ(SETUP_FAILED, iRunProc(&proc, mess, sizeof mess, &undo));
    EXPECT_STREQ(c.message, mess);
    // The loop does not run the undo itself.
    EXPECT_EQ(0, g_undone);
    // The failed step's own undo is returned through undo, for the caller to run.
    ASSERT_EQ(CountUndo, undo);
  }

  // A quiet step's failure is none; the report of success names its program.
  const SetupStep quiet[] = {{nullptr, FailsWithErrno, SETUP_STEP_QUIET, CountUndo}};
  // The success text "%s done" takes "B", giving "B done".
  const SetupProc proc = {quiet, 1, texts, {"%s done", "B"}};
  char mess[256];
  // undo starts non-null, to show that the loop overwrites it on success as well.
  SetupUndo undo = CountUndo;
  EXPECT_EQ(SETUP_DONE, iRunProc(&proc, mess, sizeof mess, &undo));
  EXPECT_STREQ("B done", mess);
  // On success no undo is handed back.
  EXPECT_EQ(nullptr, undo);
}

// ---- Register ----

class SetupRegister : public ::testing::Test {
 protected:
  // The file that iRegisterAddresses reads and appends to, inside the directory it is given.
  std::string Ini() const { return dir_.Path("KelvoOrvisk.ini"); }
  // Registers and returns the message, or "" when the lines were written.
  std::string Register(const char* a, const char* b) {
    // Filled with 'Z', so a message without its terminator would show as trailing garbage in the
    // compared string.
    char mess[256];
    memset(mess, 'Z', sizeof mess);
    // 0 means the lines were written; any other result leaves a message in mess.
    if (iRegisterAddresses(dir_.path().c_str(), a, b, mess, sizeof mess) == 0) return "";
    return mess;
  }
  // A fresh directory for each test, removed along with the test.
  ko::ScopedTempDir dir_;
};

// One message per refusal. The cases show the order of the checks: A invalid, B invalid, no
// address, A equal to B, A duplicate, then B duplicate.
constexpr char kAInvalid[] = "コントローラAのIPアドレスが不正です。\n入力値を確認してください。";
constexpr char kBInvalid[] = "コントローラBのIPアドレスが不正です。\n入力値を確認してください。";
constexpr char kNoAddress[] = "IPアドレスが入力されていません。\n入力値を確認してください。";
constexpr char kSame[] =
    "コントローラAとコントローラBのIPアドレスが一致しています。\n入力値を確認してください。";
constexpr char kADuplicate[] = "コントローラAのIPアドレスが重複しています。\n入力値を確認してください。";
constexpr char kBDuplicate[] = "コントローラBのIPアドレスが重複しています。\n入力値を確認してください。";

TEST_F(SetupRegister, WritesTheKeysAfterTheFileAndKeepsItOnRefusal) {
  struct Case {
    const char* what;
    const char* before;  // nullptr: no file
    const char* a;
    const char* b;
    const char* message;  // "" when registered
    const char* after;    // nullptr: unchanged
  } cases[] = {
      {"only B", "[IPADDRESS]\n", "", "127.0.0.3", "", "[IPADDRESS]\nIPADD_B=127.0.0.3\n"},
      {"only A", "[IPADDRESS]\n", "127.0.0.2", "", "", "[IPADDRESS]\nIPADD_A=127.0.0.2\n"},
      {"A before B", "[IPADDRESS]\n", "127.0.0.2", "127.0.0.3", "",
       "[IPADDRESS]\nIPADD_A=127.0.0.2\nIPADD_B=127.0.0.3\n"},
      {"last line without line feed", "[IPADDRESS]", "127.0.0.2", "", "",
       "[IPADDRESS]\nIPADD_A=127.0.0.2\n"},
      {"missing file", nullptr, "127.0.0.2", "", "", "IPADD_A=127.0.0.2\n"},
      {"empty file", "", "", "127.0.0.3", "", "IPADD_B=127.0.0.3\n"},
      {"texts compared as typed", "", "127.0.0.1", "127.000.0.1", "",
       "IPADD_A=127.0.0.1\nIPADD_B=127.000.0.1\n"},
      {"15 characters fit the daemon's table", "", "127.000.000.001", "", "",
       "IPADD_A=127.000.000.001\n"},
      {"16 characters do not", "", "0127.000.000.001", "", kAInvalid, nullptr},
      {"16 characters as B", "", "", "0127.000.000.001", kBInvalid, nullptr},
      {"A invalid first", "", "1.2.3", "1.2", kAInvalid, nullptr},
      {"B invalid", "", "127.0.0.2", "1.2.3.4.5", kBInvalid, nullptr},
      {"nothing entered", "", "", "", kNoAddress, nullptr},
      {"A equals B", "", "127.0.0.2", "127.0.0.2", kSame, nullptr},
      {"A registered before", "IPADD_A=127.0.0.2\n", "127.0.0.2", "", kADuplicate, nullptr},
      {"A stored under B", "IPADD_B=127.0.0.2\n", "127.0.0.2", "", kADuplicate, nullptr},
      {"B stored under A", "IPADD_A=127.0.0.3\n", "", "127.0.0.3", kBDuplicate, nullptr},
      {"substring of a longer address", "IPADD_A=127.0.0.10\n", "127.0.0.1", "", kADuplicate,
       nullptr},
      {"behind a comment mark", "#IPADD_B=127.0.0.3\n", "", "127.0.0.3", kBDuplicate, nullptr},
      {"A wins within a line", "IPADD_A=127.0.0.2 IPADD_B=127.0.0.3\n", "127.0.0.3",
       "127.0.0.2", kADuplicate, nullptr},
      {"the earlier line wins", "IPADD_A=127.0.0.3\nIPADD_A=127.0.0.2\n", "127.0.0.2",
       "127.0.0.3", kBDuplicate, nullptr},
      {"a prefix is no duplicate", "IPADD_A=127.0.0.2\n", "127.0.0.20", "", "",
       "IPADD_A=127.0.0.2\nIPADD_A=127.0.0.20\n"},
  };
  // Each case starts from its own file contents, or from no file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removed first, so a case with no before text starts without a file.
    std::filesystem::remove(Ini());
    if (c.before != nullptr) {
      ASSERT_TRUE(ko::WriteFile(Ini(), c.before));
    }
    EXPECT_EQ(c.message, Register(c.a, c.b));
    // A refusal must leave the file exactly as it was, including absent.
    const char* expected = c.after != nullptr ? c.after : c.before;
    if (expected == nullptr) {
      EXPECT_FALSE(std::filesystem::exists(Ini()));
    } else {
      EXPECT_EQ(expected, ko::ReadFile(Ini()).value_or("<missing>"));
    }
  }
}

TEST_F(SetupRegister, SameAddressTwiceIsRefusedTheSecondTime) {
  ASSERT_TRUE(ko::WriteFile(Ini(), "[IPADDRESS]\n"));
  EXPECT_EQ("", Register("127.0.0.2", "127.0.0.3"));
  const std::string once = ko::ReadFile(Ini()).value_or("");
  // On the second attempt each address is found in the file, and the file keeps the contents of
  // the first registration.
  EXPECT_EQ(kADuplicate, Register("127.0.0.2", ""));
  EXPECT_EQ(kBDuplicate, Register("", "127.0.0.3"));
  EXPECT_EQ(once, ko::ReadFile(Ini()).value_or(""));
}

TEST_F(SetupRegister, FileThatCannotBeOpenedOrWritten) {
  // The directory does not exist, so the file cannot be opened.
  const std::string missing_dir = dir_.Path("gone");
  char mess[256];
  EXPECT_EQ(1, iRegisterAddresses(missing_dir.c_str(), "127.0.0.2", "", mess, sizeof mess));
  // The message starts with the directory and the file name.
  EXPECT_EQ(missing_dir + "/KelvoOrvisk.iniファイルのオープンに失敗しました。", mess);

  // A full disk: the lines do not reach the file, and that is not reported as done.
  const std::string full = dir_.Path("full");
  // A mount point inside the test's own directory.
  ASSERT_EQ(0, mkdir(full.c_str(), 0755));
  // A tmpfs limited to 4 KiB, a single page.
  ASSERT_EQ(0, mount("ko-full", full.c_str(), "tmpfs", 0, "size=4k"));
  // The file fills the one page the file system has.
  const std::string section = "[IPADDRESS]\n";
  // The comment line is 4084 bytes: '#', 4082 dashes and a line feed. With the 12-byte section
  // line the file is 4096 bytes, the whole page.
  const std::string comment = "#" + std::string(4096 - section.size() - 2, '-') + "\n";
  ASSERT_TRUE(ko::WriteFile(full + "/KelvoOrvisk.ini", comment + section));
  // The appended IPADD_A line finds no space. The write failure must be reported, not an open
  // failure or success.
  EXPECT_EQ(1, iRegisterAddresses(full.c_str(), "127.0.0.2", "", mess, sizeof mess));
  EXPECT_EQ(full + "/KelvoOrvisk.iniファイルの書き込みに失敗しました。", mess);
  // A lazy detach, which takes the mount away even if something still uses it.
  umount2(full.c_str(), MNT_DETACH);
}

// Register through the dialogs: success clears both fields, a refusal keeps them as
// typed and shows its message with the critical icon.
TEST_F(SetupRegister, DialogsClearTheFieldsOnlyOnSuccess) {
  // The dialogs read the directory from gcDirPath, so it is pointed at the test directory first.
  ASSERT_TRUE(ko::WriteFile(Ini(), "[IPADDRESS]\n"));
  ASSERT_EQ(0, iStrCopy(gcDirPath, sizeof gcDirPath, dir_.path().c_str()));
  // Cleared, so it shows whether the entry dialog sets it.
  giInstallFlg = 0;

  InputData entry;
  entry.IPA_Edit->setText("127.0.0.2");
  entry.IPB_Edit->setText("127.0.0.3");
  // Both addresses are valid and new, so they are appended, both fields are cleared and
  // giInstallFlg becomes 1.
  entry.TourokuButton->click();
  EXPECT_EQ("", entry.IPA_Edit->text().toStdString());
  EXPECT_EQ("", entry.IPB_Edit->text().toStdString());
  EXPECT_EQ(1, giInstallFlg);

  // Made only now, because the refusal below shows a box that would otherwise block the click.
  BoxCatcher catcher;
  // Pasted text longer than any address: cut at the field's limit and refused.
  entry.IPA_Edit->setText(QString(300, '1'));
  entry.IPB_Edit->setText("127.0.0.4");
  entry.TourokuButton->click();
  // The 300 ones are cut to 255 by the field and are still invalid, so a single critical box shows
  // A's message.
  ASSERT_EQ(1u, catcher.seen.size());
  EXPECT_EQ(QMessageBox::Critical, catcher.seen[0].icon);
  EXPECT_EQ(kAInvalid, catcher.seen[0].text);
  // The field keeps what the paste left, and B keeps its valid text.
  EXPECT_EQ(255, entry.IPA_Edit->text().size());
  EXPECT_EQ("127.0.0.4", entry.IPB_Edit->text().toStdString());

  // The addition dialog registers the same way but leaves the install flag alone.
  giInstallFlg = 0;
  // Writes to the same file, since it uses the same gcDirPath.
  InputDataAdd add;
  add.IPA_Edit->setText("127.0.0.5");
  add.TourokuButton->click();
  EXPECT_EQ("", add.IPA_Edit->text().toStdString());
  // The addition dialog does not touch giInstallFlg.
  EXPECT_EQ(0, giInstallFlg);
  add.IPB_Edit->setText("127.0.0.5");
  add.TourokuButton->click();
  ASSERT_EQ(2u, catcher.seen.size());
  EXPECT_EQ(kBDuplicate, catcher.seen[1].text);
  // The file holds exactly the three successful registrations, in order.
  EXPECT_EQ("[IPADDRESS]\nIPADD_A=127.0.0.2\nIPADD_B=127.0.0.3\nIPADD_A=127.0.0.5\n",
            ko::ReadFile(Ini()).value_or(""));
}

// ---- The start-up flag ----

TEST(SetupFlagWait, PresentFlagEndsTheWaitAtOnceAndZeroMeansNoTest) {
  ko::ScopedTempDir dir;
  // iCheckFlgFile looks for KelvoOrvisk.dat in gcDirPath.
  ASSERT_EQ(0, iStrCopy(gcDirPath, sizeof gcDirPath, dir.path().c_str()));
  // A wait of 0 or less tests nothing and answers 0, whether the flag exists or not.
  EXPECT_EQ(0, iCheckFlgFile(0));
  EXPECT_EQ(0, iCheckFlgFile(-1));
  ASSERT_TRUE(ko::WriteFile(dir.Path("KelvoOrvisk.dat"), ""));
  EXPECT_EQ(0, iCheckFlgFile(0));
  const double start = ko::Now();
  // With the flag present, a wait of 1000 answers 1 at once instead of polling.
  EXPECT_EQ(1, iCheckFlgFile(1000));
  EXPECT_LT(ko::Now() - start, 0.5);
}

TEST(SetupFlagWait, FlagThatNeverComesTimesOutAfter1000Seconds) {
  // The 1000-second wait runs only on a sped-up clock.
  if (ko::FaketimeLib().empty()) GTEST_SKIP() << "libfaketime is needed to pass 1000 seconds";
  ko::ScopedTempDir dir;
  const std::string out = dir.Path("out.txt");
  const double start = ko::Now();
  // A separate probe process, so libfaketime is preloaded into it alone. At x500, 1000 faked
  // seconds take about 2 real seconds.
  ko::Child probe({KO_FLAGWAIT_PROBE_BIN, dir.path(), "1000"},
                  {"LD_PRELOAD=" + ko::FaketimeLib(), "FAKETIME=+0 x500"}, out);
  // Allows 60 real seconds before giving up on the probe.
  std::optional<int> status = probe.Wait(60);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << ko::DescribeStatus(status);
  int result = -1;
  long seconds = -1;
  // The probe writes its result and the number of faked seconds that passed.
  ASSERT_EQ(2, sscanf(ko::ReadFile(out).value_or("").c_str(), "%d %ld", &result, &seconds));
  // The flag never appears, so the wait answers 0.
  EXPECT_EQ(0, result);
  // 1000 polls a second apart on the faked clock, in a few real seconds. The faked
  // clock runs from the real one, so a loaded machine makes it pass more, never less.
  EXPECT_GE(seconds, 1000);
  EXPECT_LT(ko::Now() - start, 30);
}

// ---- Stopping the tool ----

// The program a process runs, once it has been started (exec done).
std::string ExeOf(pid_t pid) {
  char buf[512] = {};
  // Before exec, /proc/<pid>/exe still names the parent's program, which is why callers wait for
  // it to show the tool. readlink writes no terminator, so n bounds the string.
  ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
  // A failed readlink, for example once the process is gone, gives an empty string.
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST(SetupToolKill, ProcessIdTextAsTheToolWritesIt) {
  struct Case {
    std::string text;
    pid_t pid;
  } cases[] = {
      {"1234", 1234},
      {"1234\n", 1234},
      {"1234\r\n", 1234},
      {"1234\nrest", 1234},  // the first line only
      {std::string("12\0" "34", 5), 12},
      {"2147483647", 2147483647},
      // 0 and negative IDs would reach a whole process group, this test's own among them.
      {"", 0},
      {"\n", 0},
      {"0", 0},
      {"-1", 0},
      {"-2", 0},
      {"abc", 0},
      {"12abc", 0},
      {" 12", 0},
      {"+12", 0},
      {"1 2", 0},
      {"2147483648", 0},
      {"99999999999999", 0},
      {"000000000000001", 1},    // 15 bytes: what is read
      {"0000000000000001", 0},   // 16: read as 15 digits, 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.text << '"');
    // The text is passed with its length, so an embedded NUL is part of it: "12\0" "34" reads as
    // 12.
    EXPECT_EQ(c.pid, iParsePidText(c.text.data(), c.text.size()));
  }
}

// A tool that does not run is already stopped; any tool that runs is stopped, whatever
// ProcessID.txt says; no other program is ever signalled.
TEST(SetupToolKill, StopsEveryRunningToolAndNothingElse) {
  ko::ScopedTempDir dir;
  ASSERT_EQ(0, iStrCopy(gcDirPath, sizeof gcDirPath, dir.path().c_str()));
  // The ID file that iMessBoxToolKill may read in gcDirPath.
  const std::string pid_file = dir.Path("ProcessID.txt");
  // A stand-in for the tool: any program, under the tool's name.
  const std::string tool_bin = dir.Path("KelvoOrviskMessBox");
  // A copy of sleep under the tool's name in gcDirPath, so the running process's executable is
  // tool_bin.
  ASSERT_TRUE(ko::WriteFile(tool_bin, ko::ReadFile("/bin/sleep").value_or("")));
  ASSERT_EQ(0, chmod(tool_bin.c_str(), 0755));
  // Runs the same program from another path. It must survive every case.
  ko::Child other({"/bin/sleep", "60"});
  ASSERT_TRUE(other.started());
  // Started and reaped, so its ID names no running process.
  ko::Child ended({"/bin/true"});
  ASSERT_TRUE(ended.Wait(5).has_value());

  struct Case {
    const char* what;
    bool tool_runs;
    std::string pid_file;  // "tool": the running tool's ID; empty: no file
  } cases[] = {
      {"nothing runs, no file", false, ""},
      {"nothing runs, an ended process named", false, std::to_string(ended.pid())},
      {"nothing runs, another program named", false, std::to_string(other.pid())},
      {"nothing runs, init named", false, "1"},
      {"nothing runs, this test named", false, std::to_string(getpid())},
      {"nothing runs, beyond any ID", false, "4194304"},
      {"nothing runs, garbage", false, "abc"},
      {"the tool named", true, "tool"},
      {"the tool runs, no file", true, ""},
      {"the tool runs, another program named", true, std::to_string(other.pid())},
      {"the tool runs, an ended process named", true, std::to_string(ended.pid())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with no ID file.
    std::filesystem::remove(pid_file);
    std::unique_ptr<ko::Child> tool;
    if (c.tool_runs) {
      tool = std::make_unique<ko::Child>(std::vector<std::string>{tool_bin, "60"});
      ASSERT_TRUE(tool->started());
      // Waits until exec is done, so the process already runs tool_bin when the kill is called.
      ASSERT_TRUE(ko::WaitUntil([&] { return ExeOf(tool->pid()) == tool_bin; }, 5));
    }
    if (!c.pid_file.empty()) {
      // "tool" is replaced by the ID of the running copy.
      const std::string text = c.pid_file == "tool" ? std::to_string(tool->pid()) : c.pid_file;
      ASSERT_TRUE(ko::WriteFile(pid_file, text));
    }
    // Answers 1 in every case, whether or not a tool ran.
    EXPECT_EQ(1, iMessBoxToolKill());
    if (tool) {
      std::optional<int> status = tool->Wait(5);
      ASSERT_TRUE(status.has_value());
      // In every case where it runs, the tool ends from SIGINT, whatever the file named.
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT)
          << ko::DescribeStatus(status);
    }
    // The other sleep is never signalled, even when the file names it.
    EXPECT_TRUE(other.Running());
  }

  // Stop waits until the signalled tool has ended.
  ko::Child tool({tool_bin, "60"});
  // The same wait for exec as in the cases above.
  ASSERT_TRUE(ko::WaitUntil([&] { return ExeOf(tool.pid()) == tool_bin; }, 5));
  // With a limit of 10, Stop signals the tool and returns only after it has ended.
  EXPECT_EQ(1, iMessBoxToolStop(10));
  // After Stop, the ID no longer runs the tool's program.
  EXPECT_NE(tool_bin, ExeOf(tool.pid()));
}

// ---- Installation check and removal, in private system directories ----

class SetupSystem : public ::testing::Test {
 protected:
  // Every case needs the world's private system directories; its error is empty when they were
  // made.
  void SetUp() override {
    ASSERT_EQ("", world_.error());
    // The routines under test take the installation directory from gcDirPath.
    ASSERT_EQ(0, iStrCopy(gcDirPath, sizeof gcDirPath, ks::kInstallDir));
  }
  ks::World world_;
};

TEST_F(SetupSystem, EitherFileCountsAsInstalled) {
  const std::string program = std::string(ks::kInstallDir) + "/KelvoOrvisk";
  struct Case {
    bool program;
    bool script;
    int result;
  } cases[] = {{false, false, 1}, {true, false, 0}, {false, true, 0}, {true, true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "program " << c.program << " script " << c.script);
    // Both files are removed before each case, so only that case's files exist.
    std::filesystem::remove_all(ks::kInstallDir);
    std::filesystem::remove(ks::kInitScript);
    if (c.program) {
      std::filesystem::create_directories(ks::kInstallDir);
      ASSERT_TRUE(ko::WriteFile(program, ""));
    }
    if (c.script) {
      ASSERT_TRUE(ko::WriteFile(ks::kInitScript, ""));
    }
    // Answers 1 only when neither the program nor the init script exists. Either one alone gives
    // 0.
    EXPECT_EQ(c.result, iDaemonInstCheck("KelvoOrvisk"));
  }
}

TEST_F(SetupSystem, RemovalTakesTheThreeInstalledPlacesOnly) {
  std::filesystem::create_directories(ks::kAutostartDir);
  std::filesystem::create_directories(ks::kInstallDir);
  for (const std::string& path :
       {std::string(ks::kInstallDir) + "/KelvoOrvisk.log", std::string(ks::kInitScript),
        std::string(ks::kDesktopEntry), std::string(ks::kAutostartDir) + "/other.desktop",
        std::string("/etc/init.d/KelvoOrviskOther")})
    ASSERT_TRUE(ko::WriteFile(path, "x"));
  // Removes the installation directory with all its contents, the init script and the desktop
  // entry.
  vInitializeFile();
  EXPECT_FALSE(ks::Exists(ks::kInstallDir));
  EXPECT_FALSE(ks::Exists(ks::kInitScript));
  EXPECT_FALSE(ks::Exists(ks::kDesktopEntry));
  // Other files beside them, in the autostart directory and in init.d, stay.
  EXPECT_TRUE(ks::Exists(std::string(ks::kAutostartDir) + "/other.desktop"));
  EXPECT_TRUE(ks::Exists("/etc/init.d/KelvoOrviskOther"));
  // Nothing is there any more: removing again is quiet.
  vInitializeFile();
}

TEST_F(SetupSystem, PlatformTestReadsTheHardwarePlatformName) {
  const std::string saved = getenv("PATH");
  // The world's bin directory comes first, so its uname is found before the system's.
  setenv("PATH", (world_.bin_dir() + ":" + saved).c_str(), 1);
  struct Case {
    const char* platform;  // uname -i
    const char* machine;   // uname -m
    int os_ver;
  } cases[] = {
      {"x86_64", "x86_64", 0},
      {"x86_64", "i686", 0},  // the platform decides where it names one
      {"i686", "x86_64", 1},
      {"i386", "i386", 1},
      // Debian-family hosts name no platform: the machine decides.
      {"unknown", "x86_64", 0},
      {"unknown", "i686", 1},
      {"unknown", "unknown", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.platform << " " << c.machine);
    // Makes that uname answer platform for -i and machine for -m.
    ASSERT_TRUE(world_.UseUname(c.platform, c.machine));
    // Reset, so each case shows the value iGetOSVer wrote.
    giOSVer = -1;
    // Answers 1 on every host. giOSVer is 0 when the chosen name contains x86_64, else 1. For
    // example, "unknown" from -i falls back to -m, and "i686" then gives 1.
    EXPECT_EQ(1, iGetOSVer());
    EXPECT_EQ(c.os_ver, giOSVer);
  }
  // Restores PATH for later tests.
  setenv("PATH", saved.c_str(), 1);
}

TEST_F(SetupSystem, ToolStartRunsTheInstalledToolInTheBackground) {
  std::filesystem::create_directories(ks::kInstallDir);
  const std::string tool = std::string(ks::kInstallDir) + "/KelvoOrviskMessBox";
  // The script writes a marker, then keeps running for two seconds.
  ASSERT_TRUE(ko::WriteFile(tool, "#!/bin/sh\necho started > /run/ko-standins/tool-ran\nsleep 2\n"));
  ASSERT_EQ(0, chmod(tool.c_str(), 0755));
  const double start = ko::Now();
  // Answers 1 and returns while the script is still sleeping.
  EXPECT_EQ(1, iMessBoxToolStart());
  EXPECT_LT(ko::Now() - start, 1.5);  // not waited for
  // The marker shows that the tool was actually run.
  EXPECT_TRUE(ko::WaitUntil([] { return ks::Exists("/run/ko-standins/tool-ran"); }, 5));
}

// ---- Own path ----

TEST(SetupStartUp, ModulePathIsTheDirectoryOfTheLinkTarget) {
  ko::ScopedTempDir dir;
  // The symlink whose target iGetModulePath reads.
  const std::string link = dir.Path("exe");
  struct Case {
    std::string target;
    int result;
    std::string module;
  } cases[] = {
      {"/opt/dist/KelvoOrvisk_SETUP", 1, "/opt/dist"},
      {"/KelvoOrvisk_SETUP", 1, ""},
      {"/" + std::string(254, 'p'), 1, ""},                   // 255 bytes: fits
      {"/" + std::string(200, 'd') + "/" + std::string(54, 'p'), 0, ""},  // 256 bytes
      {"/" + std::string(400, 'd') + "/p", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target.size());
    unlink(link.c_str());
    // The link is made again for each case, with that case's target.
    ASSERT_EQ(0, symlink(c.target.c_str(), link.c_str()));
    char module[512];
    // Filled with 'Z', so a missing terminator fails the comparison.
    memset(module, 'Z', sizeof module);
    // Answers 1 with the target's directory, or "" for a file in the root directory. Targets of
    // 256 bytes or more answer 0; 255 bytes still fit.
    EXPECT_EQ(c.result, iGetModulePath(link.c_str(), module, sizeof module));
    if (c.result == 1) {
      EXPECT_EQ(c.module, module);
    }
  }
  char module[512];
  // A path that is not a link answers 0.
  EXPECT_EQ(0, iGetModulePath(dir.Path("no-link").c_str(), module, sizeof module));
}

// ---- Message box ----

TEST(SetupMessageBox, StyleSelectsTheIcon) {
  BoxCatcher catcher;
  // 7 stands for any style other than 0, 1 and 2.
  const int styles[] = {0, 1, 2, 7};
  // Each call blocks until the catcher clicks OK, so the four boxes are seen in order.
  for (int style : styles) vMessageBox("テスト <b>&amp;</b>\n二行目", style);
  ASSERT_EQ(4u, catcher.seen.size());
  // 0 gives information, 1 warning, 2 critical, and any other value critical.
  const QMessageBox::Icon icons[] = {QMessageBox::Information, QMessageBox::Warning,
                                     QMessageBox::Critical, QMessageBox::Critical};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(styles[i]);
    EXPECT_EQ(icons[i], catcher.seen[i].icon);
    EXPECT_EQ("テスト <b>&amp;</b>\n二行目", catcher.seen[i].text);
    // Shown as plain text: the markup and the entity stay literal, and the line feed breaks the
    // line.
    EXPECT_EQ(Qt::PlainText, catcher.seen[i].format);
    // Application modal, with OK as its only button.
    EXPECT_EQ(Qt::ApplicationModal, catcher.seen[i].modality);
    EXPECT_EQ(QMessageBox::StandardButtons(QMessageBox::Ok), catcher.seen[i].buttons);
  }
}

}  // namespace
