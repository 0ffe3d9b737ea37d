/* The procedures of the setup program, step by step, and the loop that runs them. */
#include "SetupSteps.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KoPath.h"
#include "SetupCmd.h"
#include "main.h"

/* Installed directories and files: readable and executable by everyone, writable by
 * root alone, since root runs what is in them. */
#define INSTALL_DIR_MODE 0755

/* ---- Steps that run no command line ---- */

static int iMakeInstallDir(void)
{
    /* A directory that is there already is used as it is. */
    (void)mkdir(gcDirPath, INSTALL_DIR_MODE);
    return 0;
}

static int iMakeAutostartDirs(void)
{
    (void)mkdir(ROOT_CONFIG_DIR, INSTALL_DIR_MODE);
    (void)mkdir(AUTOSTART_DIR, INSTALL_DIR_MODE);
    return 0;
}

/* The wait for the flag must see only a flag raised by the tool started after it. */
static int iRemoveFlag(void)
{
    char cPath[SETUP_PATH_SIZE];
    if (iPathJoin(cPath, sizeof cPath, gcDirPath, KO_FLAG_NAME) == 0)
        vDeleteFile(cPath);
    return 0;
}

/* The daemon is given time to start and log its start message before the tool reads
 * the log. */
static int iSettle(void)
{
    sleep(SETUP_DAEMON_SETTLE);
    return 0;
}

/* The tool raises its flag once the daemon has reported every controller. */
static int iWaitForFlag(void)
{
    if (iCheckFlgFile(SETUP_FLAG_TIMEOUT) == 1)
        return 0;
    errno = 0;
    return 1;
}

/* A signalled tool may still write beside itself: its directory goes once the tool has
 * ended. A tool that does not run is stopped already. */
static int iStopTool(void)
{
    return iMessBoxToolStop(SETUP_TOOL_STOP_WAIT) == 3;
}

static void vRunQuietly(int (*pfCmd)(char *pcCmd, size_t uiSize))
{
    char cCommand[SETUP_CMD_SIZE];
    (void)iRunCommand(pfCmd(cCommand, sizeof cCommand), cCommand);
}

/* Where systemd is the init system, a script copied into or removed from
 * /etc/init.d is known to it only once it has read them again. Only update-rc.d is
 * known to do that itself on registration; removing the files leaves the unit behind
 * whichever tool unregistered it. */
static int iReloadAfterRegister(void)
{
    if (iSystemdRuns() && iToolOnPath("chkconfig"))
        vRunQuietly(iCmdDaemonReload);
    return 0;
}

static void vReloadAfterRemoval(void)
{
    if (iSystemdRuns())
        vRunQuietly(iCmdDaemonReload);
}

static int iRemoveInstallation(void)
{
    vInitializeFile();
    vReloadAfterRemoval();
    return 0;
}

/* ---- Command lines of the installation in place ---- */

static int iCmdCopyPayloadHere(char *pcCmd, size_t uiSize)
{
    return iCmdCopyPayload(pcCmd, uiSize, gcModulePath, giOSVer, gcDirPath);
}

static int iCmdChmodAllHere(char *pcCmd, size_t uiSize)
{
    return iCmdChmodAll(pcCmd, uiSize, gcDirPath);
}

static int iCmdCopyInitScriptHere(char *pcCmd, size_t uiSize)
{
    return iCmdCopyInitScript(pcCmd, uiSize, gcModulePath);
}

static int iCmdChmodInitScript(char *pcCmd, size_t uiSize)
{
    return iCmdChmod(pcCmd, uiSize, INITD_DIR, KO_DAEMON_NAME);
}

static int iCmdCopyDesktopHere(char *pcCmd, size_t uiSize)
{
    return iCmdCopyDesktop(pcCmd, uiSize, gcModulePath);
}

static int iCmdChmodDesktop(char *pcCmd, size_t uiSize)
{
    return iCmdChmod(pcCmd, uiSize, AUTOSTART_DIR, KO_DESKTOP_NAME);
}

static int iCmdServiceStart(char *pcCmd, size_t uiSize)
{
    return iCmdService(pcCmd, uiSize, "start");
}

static int iCmdServiceStop(char *pcCmd, size_t uiSize)
{
    return iCmdService(pcCmd, uiSize, "stop");
}

static int iCmdRegisterAdd(char *pcCmd, size_t uiSize)
{
    return iCmdRegister(pcCmd, uiSize, 1);
}

static int iCmdRegisterDel(char *pcCmd, size_t uiSize)
{
    return iCmdRegister(pcCmd, uiSize, 0);
}

static int iCmdToolStartHere(char *pcCmd, size_t uiSize)
{
    return iCmdToolStart(pcCmd, uiSize, gcDirPath);
}

/* ---- Undoing a failed installation; the commands' own failures no longer matter ---- */

static void vUndoCopies(void)
{
    vInitializeFile();
}

static void vUndoRegistration(void)
{
    vRunQuietly(iCmdRegisterDel);
    (void)iRemoveInstallation();
}

static void vUndoStart(void)
{
    vRunQuietly(iCmdServiceStop);
    vUndoRegistration();
}

/* The tool, stopped while it still waits for the daemon's reports, finishes its
 * start-up check and raises its flag file: the files go once it has ended. */
static void vUndoToolStart(void)
{
    vRunQuietly(iCmdServiceStop);
    vRunQuietly(iCmdRegisterDel);
    (void)iMessBoxToolStop(SETUP_TOOL_STOP_WAIT);
    (void)iRemoveInstallation();
}

/* A restart that timed out keeps the daemon running; only the new tool is stopped. */
static void vUndoRestartTool(void)
{
    (void)iMessBoxToolKill();
}

/* ---- The procedures ---- */

static const SetupStep gastInstallCopy[] = {
    {NULL, iMakeInstallDir, SETUP_STEP_QUIET, NULL},
    {iCmdCopyPayloadHere, NULL, 0, vUndoCopies},
    {iCmdChmodAllHere, NULL, 1, vUndoCopies},
    {iCmdCopyInitScriptHere, NULL, 2, vUndoCopies},
    {iCmdChmodInitScript, NULL, 3, vUndoCopies},
    {NULL, iMakeAutostartDirs, SETUP_STEP_QUIET, NULL},
    {iCmdCopyDesktopHere, NULL, 4, vUndoCopies},
    {iCmdChmodDesktop, NULL, 5, vUndoCopies},
};

static const SetupText gastInstallCopyFail[] = {
    {"実行ファイルのコピーに失敗しました。\nインストールを中止します。(errno=%d)", NULL},
    {"実行ファイルの実行権限付加に失敗しました。\nインストールを中止します。(errno=%d)", NULL},
    {"デーモン用ファイルのコピーに失敗しました。\nインストールを中止します。(errno=%d)", NULL},
    {"デーモン用ファイルの実行権限付加に失敗しました。\nインストールを中止します。(errno=%d)",
     NULL},
    {"自動実行用ファイルのコピーに失敗しました。\nインストールを中止します。(errno=%d)", NULL},
    {"自動実行用ファイルの実行権限付加に失敗しました。\nインストールを中止します。(errno=%d)",
     NULL},
};

const SetupProc gstInstallCopy = {gastInstallCopy, sizeof gastInstallCopy / sizeof gastInstallCopy[0],
                                  gastInstallCopyFail, {NULL, NULL}};

/* The daemon's start, its settle time, the tool's start and the wait for its flag:
 * the end of the installation and of both restarts, with their own undos. Their
 * failure texts are the procedure's texts 1 to 3. */
#define START_STEPS(UNDO_START, UNDO_TOOL, UNDO_WAIT)                                       \
    {iCmdServiceStart, NULL, 1, UNDO_START}, {NULL, iSettle, SETUP_STEP_QUIET, NULL},       \
        {iCmdToolStartHere, NULL, 2, UNDO_TOOL}, {NULL, iWaitForFlag, 3, UNDO_WAIT}

/* A flag file already present ends the wait at once: a fresh installation has none,
 * since the copied payload brings none. */
static const SetupStep gastInstallFinish[] = {
    {iCmdRegisterAdd, NULL, 0, vUndoCopies},
    {NULL, iReloadAfterRegister, SETUP_STEP_QUIET, NULL},
    START_STEPS(vUndoRegistration, vUndoStart, vUndoToolStart),
};

/* The failures after the daemon's registration, the same in the installation and in
 * both restarts but for the words that say what is abandoned. */
#define START_FAIL_TEXTS(ABANDONED)                                                       \
    {"%sデーモンの開始に失敗しました。\n" ABANDONED "(errno=%d)", KO_DAEMON_NAME},         \
        {"%sの開始に失敗しました。\n" ABANDONED "(errno=%d)", KO_MESSBOX_NAME},            \
        {"%sの疎通確認タイムアウトです。\n" ABANDONED, KO_MESSBOX_NAME}

static const SetupText gastInstallFinishFail[] = {
    {"%sデーモンのインストールに失敗しました。\nインストールを中止します。(errno=%d)",
     KO_DAEMON_NAME},
    START_FAIL_TEXTS("インストールを中止します。"),
};

const SetupProc gstInstallFinish = {
    gastInstallFinish, sizeof gastInstallFinish / sizeof gastInstallFinish[0],
    gastInstallFinishFail, {"%sデーモンをインストールしました。", KO_DAEMON_NAME}};

/* A failure leaves the state it reached: the daemon stopped, or stopped and
 * unregistered, with the files in place for another try. */
static const SetupStep gastUninstall[] = {
    {iCmdServiceStop, NULL, 0, NULL},
    {iCmdRegisterDel, NULL, 1, NULL},
    {NULL, iStopTool, 2, NULL},
    {NULL, iRemoveInstallation, SETUP_STEP_QUIET, NULL},
};

static const SetupText gastUninstallFail[] = {
    {"%sのデーモン停止に失敗しました。\nアンインストールを中止します。(errno=%d)",
     KO_DAEMON_NAME},
    {"%sのアンインストールに失敗しました。\nアンインストールを中止します。(errno=%d)",
     KO_DAEMON_NAME},
    {"%sの停止に失敗しました。\nアンインストールを中止します。(errno=%d)", KO_MESSBOX_NAME},
};

const SetupProc gstUninstall = {gastUninstall, sizeof gastUninstall / sizeof gastUninstall[0],
                                gastUninstallFail, {"アンインストールが完了しました。", NULL}};

/* An older tool is not stopped here: the new one stops older copies itself. A failed
 * restart leaves the daemon as it is. */
static const SetupStep gastRestart[] = {
    {NULL, iRemoveFlag, SETUP_STEP_QUIET, NULL},
    {iCmdServiceStop, NULL, 0, NULL},
    START_STEPS(NULL, NULL, vUndoRestartTool),
};

#define RESTART_FAIL_TEXTS(ABANDONED)                                                     \
    {"%sデーモンの停止に失敗しました。\n" ABANDONED "(errno=%d)", KO_DAEMON_NAME},         \
        START_FAIL_TEXTS(ABANDONED)

static const SetupText gastRestartViewFail[] = {RESTART_FAIL_TEXTS("残日数確認を中止します。")};
static const SetupText gastRestartAddFail[] = {
    RESTART_FAIL_TEXTS("デーモンの再起動を中止します。")};

const SetupProc gstRestartView = {
    gastRestart, sizeof gastRestart / sizeof gastRestart[0], gastRestartViewFail,
    {"残日数確認のため%sのデーモンを再起動しました。", KO_DAEMON_NAME}};

const SetupProc gstRestartAdd = {gastRestart, sizeof gastRestart / sizeof gastRestart[0],
                                 gastRestartAddFail, {"%sデーモンを再起動しました。", KO_DAEMON_NAME}};

/* ---- The loop ---- */

/* 0 when the step was done, otherwise failed with errno set. */
static int iRunStep(const SetupStep *pstStep)
{
    if (pstStep->pfCmd == NULL)
        return pstStep->pfAct();
    char cCommand[SETUP_CMD_SIZE];
    int iCut = pstStep->pfCmd(cCommand, sizeof cCommand);
    return iRunCommand(iCut, cCommand) ? 0 : 1;
}

int iRunProc(const SetupProc *pstProc, char *pcMess, size_t uiMessSize, SetupUndo *ppfUndo)
{
    *ppfUndo = NULL;
    for (size_t i = 0; i < pstProc->uiSteps; i++) {
        const SetupStep *pstStep = &pstProc->pstSteps[i];
        errno = 0;
        if (iRunStep(pstStep) == 0 || pstStep->iFail == SETUP_STEP_QUIET)
            continue;
        int iErr = errno;
        *ppfUndo = pstStep->pfUndo;
        const SetupText *pstText = &pstProc->pstFail[pstStep->iFail];
        if (pstText->pcName != NULL)
            vFmtMess(pcMess, uiMessSize, pstText->pcFmt, pstText->pcName, iErr);
        else
            vFmtMess(pcMess, uiMessSize, pstText->pcFmt, iErr);
        return SETUP_FAILED;
    }
    const SetupText *pstDone = &pstProc->stDone;
    if (pstDone->pcFmt == NULL)
        vFmtMess(pcMess, uiMessSize, "%s", "");
    else if (pstDone->pcName != NULL)
        vFmtMess(pcMess, uiMessSize, pstDone->pcFmt, pstDone->pcName);
    else
        vFmtMess(pcMess, uiMessSize, "%s", pstDone->pcFmt);
    return SETUP_DONE;
}
