// The setup program with an operator robot built in: the real start-up, dialogs and
// routines, driven through their widgets by a list of steps, with every message box
// recorded and answered. Tests run it where the setup program would run, beside its
// payload, and judge the steps' effects on the system.
//
// Environment:
//   KO_DRIVE_STEPS   the steps, one a line:
//                      type <Dialog>.<LineEdit> <text>   set the text of a line edit
//                      click <Dialog>.<Button>           click a button
//                      close <Dialog>                    close the window (its frame)
//                      shot <Dialog> <file.png>          screenshot of the window
//                    A step waits until its dialog is shown and no message box is open.
//   KO_DRIVE_RECORD  file that receives one line per step and per message box:
//                      step<TAB><step>
//                      box<TAB><Information|Warning|Critical|...><TAB><text, \n as \\n>
//   KO_DRIVE_SHOTS   directory for a screenshot of every message box (box-N.png)
// A step whose dialog does not appear within 60 seconds ends the program with status
// 97, after a "stuck" line; a step naming no such widget, with 98 after "bad step".

#include <stdio.h>
#include <stdlib.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include "main.h"

namespace {

constexpr int kTickMs = 20;
constexpr int kStuckTicks = 60 * 1000 / kTickMs;

const char* IconName(QMessageBox::Icon icon) {
  switch (icon) {
    case QMessageBox::Information: return "Information";
    case QMessageBox::Warning: return "Warning";
    case QMessageBox::Critical: return "Critical";
    case QMessageBox::Question: return "Question";
    default: return "NoIcon";
  }
}

class Robot : public QObject {
 public:
  explicit Robot(QObject* parent) : QObject(parent) {
    const QString steps = qEnvironmentVariable("KO_DRIVE_STEPS");
    for (const QString& line : steps.split('\n', Qt::SkipEmptyParts)) steps_ << line;
    record_ = qgetenv("KO_DRIVE_RECORD");
    shots_ = qEnvironmentVariable("KO_DRIVE_SHOTS");
    // Two timers: Qt never delivers a timer again while its handler runs, and a step's
    // click runs the whole action, message boxes included, inside the step timer.
    connect(&step_timer_, &QTimer::timeout, this, &Robot::StepTick);
    connect(&box_timer_, &QTimer::timeout, this, &Robot::AnswerBox);
    step_timer_.start(kTickMs);
    box_timer_.start(kTickMs);
  }

 private:
  void Record(const QString& line) {
    if (record_.isEmpty()) return;
    FILE* f = fopen(record_.constData(), "a");
    if (f == nullptr) return;
    fprintf(f, "%s\n", line.toUtf8().constData());
    fclose(f);
  }

  static bool Exposed(QWidget* w) {
    return w->isVisible() && w->windowHandle() != nullptr && w->windowHandle()->isExposed();
  }

  // A real window is only worth a picture once the server shows it painted.
  bool ReadyForShot(QWidget* w) {
    if (!Exposed(w)) return false;
    if (w->property("koExposedTicks").toInt() < 10) {
      w->setProperty("koExposedTicks", w->property("koExposedTicks").toInt() + 1);
      return false;
    }
    return true;
  }

  void Shot(QWidget* w, const QString& path) {
    QProcess::execute("import", {"-window", QString::number(w->winId()), path});
  }

  static bool OpenBox() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (qobject_cast<QMessageBox*>(w) != nullptr && w->isVisible()) return true;
    }
    return false;
  }

  void AnswerBox() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QMessageBox*>(w);
      if (box == nullptr || !box->isVisible() || box->property("koAnswered").toBool()) continue;
      if (!shots_.isEmpty()) {
        if (!ReadyForShot(box)) return;
        Shot(box, QDir(shots_).filePath(QString("box-%1.png").arg(++boxes_)));
      }
      box->setProperty("koAnswered", true);
      QString text = box->text();
      text.replace('\n', "\\n");
      Record(QString("box\t%1\t%2").arg(IconName(box->icon()), text));
      QAbstractButton* ok = box->button(QMessageBox::Ok);
      if (ok != nullptr) ok->click();
      else box->close();
      return;
    }
  }

  static QWidget* Dialog(const QString& name) {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->objectName() == name && w->isVisible()) return w;
    }
    return nullptr;
  }

  // Performs the next step if its dialog is there; false when it has to wait.
  bool Perform(const QString& step) {
    const QString verb = step.section(' ', 0, 0);
    const QString target = step.section(' ', 1, 1);
    const QString rest = step.section(' ', 2);
    QWidget* dlg = Dialog(target.section('.', 0, 0));
    if (dlg == nullptr) return false;
    const QString child = target.section('.', 1);
    if (verb == "shot") {
      if (!ReadyForShot(dlg)) return false;
      Record("step\t" + step);
      Shot(dlg, rest);
      return true;
    }
    Record("step\t" + step);
    if (verb == "type" && dlg->findChild<QLineEdit*>(child) != nullptr) {
      dlg->findChild<QLineEdit*>(child)->setText(rest);
    } else if (verb == "click" && dlg->findChild<QPushButton*>(child) != nullptr) {
      dlg->findChild<QPushButton*>(child)->click();  // may end the program
    } else if (verb == "close") {
      dlg->close();
    } else {
      Record("bad step\t" + step);
      exit(98);
    }
    return true;
  }

  void StepTick() {
    if (OpenBox() || next_ >= steps_.size()) return;
    if (Perform(steps_[next_])) {
      ++next_;
      waited_ = 0;
    } else if (++waited_ > kStuckTicks) {
      Record("stuck\t" + steps_[next_]);
      exit(97);
    }
  }

  QStringList steps_;
  QByteArray record_;
  QString shots_;
  QTimer step_timer_;
  QTimer box_timer_;
  qsizetype next_ = 0;
  int waited_ = 0;
  int boxes_ = 0;
};

void StartRobot() { new Robot(QCoreApplication::instance()); }

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(StartRobot)

int main(int argc, char** argv) { return iSetupMain(argc, argv); }
