/* The main setup dialog and its five actions. Each action that gets past its
 * installation check either hands over to another dialog or ends the program. */
#include "kelvoorvisk_setup.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "InputData.h"
#include "InputDataAdd.h"
#include "SetupCmd.h"
#include "main.h"

#define MESS_INSTALLED "%sデーモンはインストールされています。\nインストールを中止します。"
#define MESS_COPY_PROGRAMS "実行ファイルのコピーに失敗しました。\nインストールを中止します。(errno=%d)"
#define MESS_CHMOD_PROGRAMS "実行ファイルの実行権限付加に失敗しました。\nインストールを中止します。(errno=%d)"
#define MESS_COPY_INIT "デーモン用ファイルのコピーに失敗しました。\nインストールを中止します。(errno=%d)"
#define MESS_CHMOD_INIT "デーモン用ファイルの実行権限付加に失敗しました。\nインストールを中止します。(errno=%d)"
#define MESS_COPY_DESKTOP "自動実行用ファイルのコピーに失敗しました。\nインストールを中止します。(errno=%d)"
#define MESS_CHMOD_DESKTOP "自動実行用ファイルの実行権限付加に失敗しました。\nインストールを中止します。(errno=%d)"

#define MESS_UNINST_NOT_INSTALLED "%sデーモンがインストールされていません。\nアンインストールを中止します。"
#define MESS_UNINST_STOP "%sのデーモン停止に失敗しました。\nアンインストールを中止します。(errno=%d)"
#define MESS_UNINST_DEL "%sのアンインストールに失敗しました。\nアンインストールを中止します。(errno=%d)"
#define MESS_UNINST_TOOL "%sの停止に失敗しました。\nアンインストールを中止します。(errno=%d)"
#define MESS_UNINST_DONE "アンインストールが完了しました。"

#define MESS_VIEW_NOT_INSTALLED "%sデーモンがインストールされていません。\n残日数確認を中止します。"
#define MESS_VIEW_STOP "%sデーモンの停止に失敗しました。\n残日数確認を中止します。(errno=%d)"
#define MESS_VIEW_START "%sデーモンの開始に失敗しました。\n残日数確認を中止します。(errno=%d)"
#define MESS_VIEW_TOOL "%sの開始に失敗しました。\n残日数確認を中止します。(errno=%d)"
#define MESS_VIEW_DONE "残日数確認のため%sのデーモンを再起動しました。"
#define MESS_VIEW_TIMEOUT "%sの疎通確認タイムアウトです。\n残日数確認を中止します。"

#define MESS_ADD_NOT_INSTALLED "%sデーモンがインストールされていません。\nデーモンの再起動を中止します。"

/* Installed directories and files: readable and executable by everyone, writable by
 * root alone, since root runs what is in them. */
#define INSTALL_DIR_MODE 0755

KelvoOrvisk_SETUP::KelvoOrvisk_SETUP(QWidget *parent, const char *name, bool modal,
                                     Qt::WindowFlags fl)
    : QDialog(parent, fl)
{
    if (name != nullptr)
        setObjectName(QString::fromUtf8(name));
    setModal(modal);
    /* Creates the labels and the buttons, sets the size policy, the texts and the tab
     * order, and names the dialog "KelvoOrvisk_SETUP" when no name was given. */
    setupUi(this);
    resize(QSize(612, 154).expandedTo(minimumSizeHint()));

    connect(CancelButton, &QPushButton::clicked, this, &QWidget::close);
    connect(InstallButton, &QPushButton::clicked, this, &KelvoOrvisk_SETUP::InstallButtonClick);
    connect(UnInstallButton, &QPushButton::clicked, this,
            &KelvoOrvisk_SETUP::UnInstallButtonClick);
    connect(IPAddButton, &QPushButton::clicked, this, &KelvoOrvisk_SETUP::IPAddButtonClick);
    connect(ViewButton, &QPushButton::clicked, this, &KelvoOrvisk_SETUP::ViewButtonClick);
}

KelvoOrvisk_SETUP::~KelvoOrvisk_SETUP() = default;

void KelvoOrvisk_SETUP::languageChange()
{
    retranslateUi(this);
}

/* Every action works on the installation directory under /usr/sbin. */
static void vSetInstallDir(void)
{
    memset(gcDirPath, 0, sizeof gcDirPath);
    (void)snprintf(gcDirPath, sizeof gcDirPath, "%s/%s", INSTALL_PARENT, DAEMON_NAME);
}

/* Shows a failure whose text carries the errno of the step and ends the program. */
static void vFailAndExit(const char *pcMess)
{
    vMessageBox(pcMess, MESS_CRITICAL);
    exit(0);
}

/* Shows the failure of an install step, removes what was copied and ends the program. */
static void vInstallFailed(const char *pcFmt, int iErr)
{
    char cMess[SETUP_MESS_SIZE];
    vFmtMess(cMess, sizeof cMess, pcFmt, iErr);
    vMessageBox(cMess, MESS_CRITICAL);
    vInitializeFile();
    exit(0);
}

/* Copies the platform's programs, the init script and the autostart entry into place.
 * Returns only when every step succeeded. */
static void vCopyPayload(void)
{
    char cCommand[SETUP_CMD_SIZE];
    int iCut;

    (void)mkdir(gcDirPath, INSTALL_DIR_MODE);

    iCut = iCmdCopyPayload(cCommand, sizeof cCommand, gcModulePath, giOSVer, gcDirPath);
    if (!iRunCommand(iCut, cCommand))
        vInstallFailed(MESS_COPY_PROGRAMS, errno);
    iCut = iCmdChmodAll(cCommand, sizeof cCommand, gcDirPath);
    if (!iRunCommand(iCut, cCommand))
        vInstallFailed(MESS_CHMOD_PROGRAMS, errno);

    iCut = iCmdCopyInitScript(cCommand, sizeof cCommand, gcModulePath);
    if (!iRunCommand(iCut, cCommand))
        vInstallFailed(MESS_COPY_INIT, errno);
    iCut = iCmdChmod(cCommand, sizeof cCommand, INITD_DIR, DAEMON_NAME);
    if (!iRunCommand(iCut, cCommand))
        vInstallFailed(MESS_CHMOD_INIT, errno);

    (void)mkdir(ROOT_CONFIG_DIR, INSTALL_DIR_MODE);
    (void)mkdir(AUTOSTART_DIR, INSTALL_DIR_MODE);
    iCut = iCmdCopyDesktop(cCommand, sizeof cCommand, gcModulePath);
    if (!iRunCommand(iCut, cCommand))
        vInstallFailed(MESS_COPY_DESKTOP, errno);
    iCut = iCmdChmod(cCommand, sizeof cCommand, AUTOSTART_DIR, DESKTOP_NAME);
    if (!iRunCommand(iCut, cCommand))
        vInstallFailed(MESS_CHMOD_DESKTOP, errno);
}

void KelvoOrvisk_SETUP::InstallButtonClick()
{
    char cMess[SETUP_MESS_SIZE];

    vSetInstallDir();
    if (iDaemonInstCheck(DAEMON_NAME) != 1) {
        vFmtMess(cMess, sizeof cMess, MESS_INSTALLED, DAEMON_NAME);
        vMessageBox(cMess, MESS_CRITICAL);
        return;
    }

    vCopyPayload();

    /* The address dialog is shown before this one closes, so that the program does not
     * end with its last window. It lives until the program ends. */
    InputData *pdlgInput = new InputData(nullptr, nullptr, false, Qt::WindowFlags());
    pdlgInput->show();
    close();
}

void KelvoOrvisk_SETUP::UnInstallButtonClick()
{
    char cCommand[SETUP_CMD_SIZE];
    char cMess[SETUP_MESS_SIZE];
    int iCut;

    vSetInstallDir();
    if (iDaemonInstCheck(DAEMON_NAME) == 1) {
        vFmtMess(cMess, sizeof cMess, MESS_UNINST_NOT_INSTALLED, DAEMON_NAME);
        vMessageBox(cMess, MESS_CRITICAL);
        return;
    }

    iCut = iCmdService(cCommand, sizeof cCommand, "stop");
    if (!iRunCommand(iCut, cCommand)) {
        vFmtMess(cMess, sizeof cMess, MESS_UNINST_STOP, DAEMON_NAME, errno);
        vFailAndExit(cMess);
    }

    iCut = iCmdChkconfig(cCommand, sizeof cCommand, "del");
    if (!iRunCommand(iCut, cCommand)) {
        vFmtMess(cMess, sizeof cMess, MESS_UNINST_DEL, DAEMON_NAME, errno);
        vFailAndExit(cMess);
    }

    /* Without ProcessID.txt no tool is known to run, and the uninstallation goes on.
     * A signalled tool may still write beside itself: its directory goes once the tool
     * has ended. */
    if (iMessBoxToolStop(SETUP_TOOL_STOP_WAIT) == 3) {
        vFmtMess(cMess, sizeof cMess, MESS_UNINST_TOOL, MESSBOX_NAME, errno);
        vFailAndExit(cMess);
    }

    vInitializeFile();
    vMessageBox(MESS_UNINST_DONE, MESS_INFO);
    exit(0);
}

void KelvoOrvisk_SETUP::IPAddButtonClick()
{
    char cMess[SETUP_MESS_SIZE];

    vSetInstallDir();
    if (iDaemonInstCheck(DAEMON_NAME) == 1) {
        vFmtMess(cMess, sizeof cMess, MESS_ADD_NOT_INSTALLED, DAEMON_NAME);
        vMessageBox(cMess, MESS_CRITICAL);
        return;
    }

    InputDataAdd *pdlgAdd = new InputDataAdd(nullptr, nullptr, false, Qt::WindowFlags());
    pdlgAdd->show();
    close();
}

void KelvoOrvisk_SETUP::ViewButtonClick()
{
    char cCommand[SETUP_CMD_SIZE];
    char cMess[SETUP_MESS_SIZE];
    char cDeletePath[SETUP_PATH_SIZE];
    int iCut;

    vSetInstallDir();
    if (iDaemonInstCheck(DAEMON_NAME) == 1) {
        vFmtMess(cMess, sizeof cMess, MESS_VIEW_NOT_INSTALLED, DAEMON_NAME);
        vMessageBox(cMess, MESS_CRITICAL);
        return;
    }

    /* The wait below must see a flag raised by the tool started after this restart. */
    vFmtMess(cDeletePath, sizeof cDeletePath, "%s/%s", gcDirPath, FLAG_FILE_NAME);
    vDeleteFile(cDeletePath);

    iCut = iCmdService(cCommand, sizeof cCommand, "stop");
    if (!iRunCommand(iCut, cCommand)) {
        vFmtMess(cMess, sizeof cMess, MESS_VIEW_STOP, DAEMON_NAME, errno);
        vFailAndExit(cMess);
    }
    iCut = iCmdService(cCommand, sizeof cCommand, "start");
    if (!iRunCommand(iCut, cCommand)) {
        vFmtMess(cMess, sizeof cMess, MESS_VIEW_START, DAEMON_NAME, errno);
        vFailAndExit(cMess);
    }

    sleep(SETUP_DAEMON_SETTLE);

    if (iMessBoxToolStart() != 1) {
        vFmtMess(cMess, sizeof cMess, MESS_VIEW_TOOL, MESSBOX_NAME, errno);
        vFailAndExit(cMess);
    }

    if (iCheckFlgFile(SETUP_FLAG_TIMEOUT) == 1) {
        vFmtMess(cMess, sizeof cMess, MESS_VIEW_DONE, DAEMON_NAME);
        vMessageBox(cMess, MESS_INFO);
    } else {
        vFmtMess(cMess, sizeof cMess, MESS_VIEW_TIMEOUT, MESSBOX_NAME);
        vMessageBox(cMess, MESS_CRITICAL);
        (void)iMessBoxToolKill();
    }
    exit(0);
}
