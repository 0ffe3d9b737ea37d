/* The address addition dialog: Register further controllers and restart the daemon. */
#include "InputDataAdd.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include "Register.h"
#include "SetupCmd.h"
#include "main.h"

#define MESS_RESTART_STOP "%sデーモンの停止に失敗しました。\nデーモンの再起動を中止します。(errno=%d)"
#define MESS_RESTART_START "%sデーモンの開始に失敗しました。\nデーモンの再起動を中止します。(errno=%d)"
#define MESS_RESTART_TOOL "%sの開始に失敗しました。\nデーモンの再起動を中止します。(errno=%d)"
#define MESS_RESTART_TIMEOUT "%sの疎通確認タイムアウトです。\nデーモンの再起動を中止します。"
#define MESS_RESTART_DONE "%sデーモンを再起動しました。"

InputDataAdd::InputDataAdd(QWidget *parent, const char *name, bool modal, Qt::WindowFlags fl)
    : QDialog(parent, fl)
{
    if (name != nullptr)
        setObjectName(QString::fromUtf8(name));
    setModal(modal);
    /* Creates the widgets, sets the texts and the tab order, and names the dialog
     * "InputDataAdd" when no name was given. */
    setupUi(this);
    resize(QSize(565, 218).expandedTo(minimumSizeHint()));

    connect(TourokuButton, &QPushButton::clicked, this, &InputDataAdd::TourokuButtonClick);
    connect(RestartButton, &QPushButton::clicked, this, &InputDataAdd::RestartButtonClick);
    connect(CancelButton, &QPushButton::clicked, this, &QWidget::close);
}

InputDataAdd::~InputDataAdd() = default;

void InputDataAdd::languageChange()
{
    retranslateUi(this);
}

void InputDataAdd::TourokuButtonClick()
{
    /* The daemon reads the new lines at its next start; nothing else changes here. */
    (void)iRegisterFromEdits(IPA_Edit, IPB_Edit);
}

/* Shows a failure of the restart and ends the program; the service and the installed
 * files stay as they are. */
static void vRestartFailed(const char *pcMess)
{
    vMessageBox(pcMess, MESS_CRITICAL);
    exit(0);
}

void InputDataAdd::RestartButtonClick()
{
    char cDeletePath[SETUP_PATH_SIZE];
    char cCommand[SETUP_CMD_SIZE];
    char cMess[SETUP_MESS_SIZE];
    int iCut;

    /* The wait below must see only a flag raised after this restart. */
    vFmtMess(cDeletePath, sizeof cDeletePath, "%s/%s", gcDirPath, FLAG_FILE_NAME);
    vDeleteFile(cDeletePath);

    iCut = iCmdService(cCommand, sizeof cCommand, "stop");
    if (!iRunCommand(iCut, cCommand)) {
        vFmtMess(cMess, sizeof cMess, MESS_RESTART_STOP, DAEMON_NAME, errno);
        vRestartFailed(cMess);
    }
    iCut = iCmdService(cCommand, sizeof cCommand, "start");
    if (!iRunCommand(iCut, cCommand)) {
        vFmtMess(cMess, sizeof cMess, MESS_RESTART_START, DAEMON_NAME, errno);
        vRestartFailed(cMess);
    }

    sleep(SETUP_DAEMON_SETTLE);

    /* An older tool is not stopped here: the new one stops older copies itself. */
    if (iMessBoxToolStart() != 1) {
        vFmtMess(cMess, sizeof cMess, MESS_RESTART_TOOL, MESSBOX_NAME, errno);
        vRestartFailed(cMess);
    }

    if (iCheckFlgFile(SETUP_FLAG_TIMEOUT) != 1) {
        vFmtMess(cMess, sizeof cMess, MESS_RESTART_TIMEOUT, MESSBOX_NAME);
        vMessageBox(cMess, MESS_CRITICAL);
        (void)iMessBoxToolKill();
        exit(0);
    }

    vFmtMess(cMess, sizeof cMess, MESS_RESTART_DONE, DAEMON_NAME);
    vMessageBox(cMess, MESS_INFO);
    exit(0);
}
