/* The address entry dialog: Register, Install and Cancel of a fresh installation. */
#include "InputData.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include "Register.h"
#include "SetupCmd.h"
#include "main.h"

#define MESS_NO_IP_SET "IPアドレスを設定していません。\nIPアドレスを登録してからインストールしてください。"
#define MESS_INST_ADD "%sデーモンのインストールに失敗しました。\nインストールを中止します。(errno=%d)"
#define MESS_INST_START "%sデーモンの開始に失敗しました。\nインストールを中止します。(errno=%d)"
#define MESS_INST_TOOL "%sの開始に失敗しました。\nインストールを中止します。(errno=%d)"
#define MESS_INST_TIMEOUT "%sの疎通確認タイムアウトです。\nインストールを中止します。"
#define MESS_INST_DONE "%sデーモンをインストールしました。"

InputData::InputData(QWidget *parent, const char *name, bool modal, Qt::WindowFlags fl)
    : QDialog(parent, fl)
{
    if (name != nullptr)
        setObjectName(QString::fromUtf8(name));
    setModal(modal);
    /* Creates the widgets, sets the texts and the tab order, and names the dialog
     * "InputData" when no name was given. */
    setupUi(this);
    resize(QSize(566, 219).expandedTo(minimumSizeHint()));

    connect(TourokuButton, &QPushButton::clicked, this, &InputData::TourokuButtonClick);
    connect(InstButton, &QPushButton::clicked, this, &InputData::InstallButtonClick);
    connect(CancelButton, &QPushButton::clicked, this, &InputData::CancelButtonClick);
}

InputData::~InputData() = default;

void InputData::languageChange()
{
    retranslateUi(this);
}

void InputData::TourokuButtonClick()
{
    if (iRegisterFromEdits(IPA_Edit, IPB_Edit) == 0)
        giInstallFlg = 1;
}

/* Undoes a failed installation: the commands' own failures no longer matter. */
static void vUndoInstall(int iStopService, int iUnregister, int iStopTool)
{
    char cCommand[SETUP_CMD_SIZE];
    if (iStopService)
        (void)iRunCommand(iCmdService(cCommand, sizeof cCommand, "stop"), cCommand);
    if (iUnregister)
        (void)iRunCommand(iCmdChkconfig(cCommand, sizeof cCommand, "del"), cCommand);
    /* The tool, stopped while it still waits for the daemon's reports, finishes its
     * start-up check and raises its flag file: the files go once it has ended. */
    if (iStopTool)
        (void)iMessBoxToolStop(SETUP_TOOL_STOP_WAIT);
    vInitializeFile();
}

void InputData::InstallButtonClick()
{
    char cCommand[SETUP_CMD_SIZE];
    char cMess[SETUP_MESS_SIZE];
    int iCut;

    if (giInstallFlg != 1) {
        vMessageBox(MESS_NO_IP_SET, MESS_CRITICAL);
        return;
    }

    iCut = iCmdChkconfig(cCommand, sizeof cCommand, "add");
    if (!iRunCommand(iCut, cCommand)) {
        vFmtMess(cMess, sizeof cMess, MESS_INST_ADD, DAEMON_NAME, errno);
        vMessageBox(cMess, MESS_CRITICAL);
        vUndoInstall(0, 0, 0);
        exit(0);
    }

    iCut = iCmdService(cCommand, sizeof cCommand, "start");
    if (!iRunCommand(iCut, cCommand)) {
        vFmtMess(cMess, sizeof cMess, MESS_INST_START, DAEMON_NAME, errno);
        vMessageBox(cMess, MESS_CRITICAL);
        vUndoInstall(0, 1, 0);
        exit(0);
    }

    sleep(SETUP_DAEMON_SETTLE);

    if (iMessBoxToolStart() != 1) {
        vFmtMess(cMess, sizeof cMess, MESS_INST_TOOL, MESSBOX_NAME, errno);
        vMessageBox(cMess, MESS_CRITICAL);
        vUndoInstall(1, 1, 0);
        exit(0);
    }

    /* A flag file already present ends the wait at once: a fresh installation has
     * none, since the copied payload brings none. */
    if (iCheckFlgFile(SETUP_FLAG_TIMEOUT) != 1) {
        vFmtMess(cMess, sizeof cMess, MESS_INST_TIMEOUT, MESSBOX_NAME);
        vMessageBox(cMess, MESS_CRITICAL);
        vUndoInstall(1, 1, 1);
        exit(0);
    }

    vFmtMess(cMess, sizeof cMess, MESS_INST_DONE, DAEMON_NAME);
    vMessageBox(cMess, MESS_INFO);
    exit(0);
}

void InputData::CancelButtonClick()
{
    /* Nothing is registered with the init system yet: removing the files undoes all. */
    vInitializeFile();
    exit(0);
}
