/* Start-up of the setup program and the routines its three dialogs share: the
 * installation check, the tool's start and stop, the wait for the tool's start-up flag,
 * the removal of an installation, the address check and the message box. */
#include "main.h"

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include <QApplication>
#include <QByteArray>
#include <QMessageBox>

#include "KoIpv4.h"
#include "KoOption.h"
#include "KoPath.h"
#include "KoProc.h"
#include "KoStr.h"
#include "SetupCmd.h"
#include "SetupSteps.h"
#include "kelvoorvisk_setup.h"

int giOSVer;
char gcModulePath[512];
char gcDirPath[256];
int giInstallFlg;
static int giHelpFlg;

#define MESS_NO_MODULE_PATH "実行モジュールのパス取得に失敗しました。"
#define MESS_NO_OS_VER "OSのディストリビューション取得に失敗しました。"

int iSetupMain(int argc, char **argv)
{
    giInstallFlg = 0;

    /* Qt takes its own options out of argc and argv; the rest are ours. C strings are
     * read as UTF-8 throughout, which the Japanese texts rely on. */
    QApplication qaApp(argc, argv);

    vOptionAnalys(argc, argv);
    if (giHelpFlg == 1) {
        vHelpDsp();
        return 0;
    }

    if (iGetModulePath("/proc/self/exe", gcModulePath, sizeof gcModulePath) != 1) {
        vMessageBox(MESS_NO_MODULE_PATH, MESS_CRITICAL);
        return 1;
    }

    if (iGetOSVer() != 1) {
        vMessageBox(MESS_NO_OS_VER, MESS_CRITICAL);
        return 1;
    }

    /* Declared after the application, so that it is destroyed before it. */
    KelvoOrvisk_SETUP dlgSetup;
    dlgSetup.show();
    QObject::connect(&qaApp, &QGuiApplication::lastWindowClosed, &qaApp,
                     &QCoreApplication::quit);

    return qaApp.exec();
}

void vOptionAnalys(int argc, char **argv)
{
    giHelpFlg = iHelpRequested(argc, argv);
}

void vHelpDsp(void)
{
    printf("Kelvo Orvisk Installer %s\nDate  : %s\n"
           "Usage : KelvoOrvisk_SETUP [-h] \n\n"
           " Option:\n   -h      : This help message\n"
           " Example:\n   KelvoOrvisk_SETUP\n",
           SETUP_VERSION, SETUP_DATE);
}

int iGetModulePath(const char *pcLink, char *pcDir, size_t uiDirSize)
{
    /* A target of 256 bytes or more may have been cut: refused rather than used. */
    char cExe[SETUP_PATH_SIZE];
    return iProgramDir(pcLink, cExe, sizeof cExe, pcDir, uiDirSize) == 0;
}

int iGetOSVer(void)
{
    char cCommand[SETUP_CMD_SIZE];
    giOSVer = 0;
    if (iCmdOSTest(cCommand, sizeof cCommand) != 0)
        return 0;
    int iRet = system(cCommand);
    if (iRet == -1)
        return 0;
    if (iRet != 0)
        giOSVer = 1;
    return 1;
}

int iDaemonInstCheck(const char *cpDaemonName)
{
    char cPath[SETUP_CMD_SIZE];
    if (iPathJoin(cPath, sizeof cPath, gcDirPath, cpDaemonName) == 0 && access(cPath, F_OK) == 0)
        return 0;
    if (iPathJoin(cPath, sizeof cPath, INITD_DIR, cpDaemonName) == 0 && access(cPath, F_OK) == 0)
        return 0;
    return 1;
}

int iCheckFlgFile(int iTimeOut)
{
    char cPath[SETUP_CMD_SIZE];
    if (iPathJoin(cPath, sizeof cPath, gcDirPath, KO_FLAG_NAME) != 0)
        return 0;

    for (int i = 0; i < iTimeOut; i++) {
        if (access(cPath, F_OK) == 0)
            return 1;
        sleep(1);
    }
    return 0;
}

int iMessBoxToolStart(void)
{
    char cCommand[SETUP_CMD_SIZE];
    int iCut = iCmdToolStart(cCommand, sizeof cCommand, gcDirPath);
    return iRunCommand(iCut, cCommand) ? 1 : 0;
}

pid_t iParsePidText(const char *pcText, size_t uiLen)
{
    /* As fgets reads the file into 16 bytes: up to 15 of them, the first line feed
     * included; a NUL ends the text there. */
    char cPid[SETUP_PID_SIZE];
    size_t uiTake = uiLen < sizeof cPid - 1 ? uiLen : sizeof cPid - 1;
    const char *pcLf = (const char *)memchr(pcText, '\n', uiTake);
    if (pcLf != NULL)
        uiTake = (size_t)(pcLf - pcText) + 1;
    (void)iStrCopyN(cPid, sizeof cPid, pcText, uiTake);

    /* The tool writes its ID with no line end; one written by hand may have one. */
    size_t uiPid = strlen(cPid);
    while (uiPid > 0 && (cPid[uiPid - 1] == '\n' || cPid[uiPid - 1] == '\r'))
        cPid[--uiPid] = '\0';

    if (cPid[0] == '\0' || iStrchkDigi(cPid) != 1)
        return 0;
    errno = 0;
    long lPid = strtol(cPid, NULL, 10);
    if (errno != 0 || lPid <= 0 || lPid > INT_MAX)
        return 0;
    return (pid_t)lPid;
}

/* The process ID in ProcessID.txt, or 0 when there is none to be read. */
static pid_t iToolPidFromFile(void)
{
    char cPath[SETUP_CMD_SIZE];
    if (iPathJoin(cPath, sizeof cPath, gcDirPath, KO_PID_NAME) != 0)
        return 0;
    FILE *fpPid = fopen(cPath, "r");
    if (fpPid == NULL)
        return 0;
    char cText[SETUP_PID_SIZE];
    size_t uiLen = fread(cText, 1, sizeof cText, fpPid);
    fclose(fpPid);
    return iParsePidText(cText, uiLen);
}

/* The copies of the tool that run: the one named in ProcessID.txt, and every process
 * that runs a program of the tool's name, as the tool's own single-instance check
 * finds them. The ID comes from a file that outlives the tool: after a reboot or a
 * crash it may name any process, init among them, and only the tool may ever be
 * signalled. Returns how many were stored in piPids (at most iMax). */
static int iRunningTools(pid_t *piPids, int iMax)
{
    int iCount = 0;
    pid_t iNamed = iToolPidFromFile();
    if (iNamed > 0 && iProcRunsName(iNamed, KO_MESSBOX_NAME))
        piPids[iCount++] = iNamed;

    pid_t aiFound[SETUP_TOOL_MAX];
    int iFound = iFindProgramPids(KO_MESSBOX_NAME, aiFound, SETUP_TOOL_MAX);
    if (iFound > SETUP_TOOL_MAX)
        iFound = SETUP_TOOL_MAX;
    for (int i = 0; i < iFound && iCount < iMax; i++) {
        if (aiFound[i] != iNamed)
            piPids[iCount++] = aiFound[i];
    }
    return iCount;
}

int iMessBoxToolKill(void)
{
    return iMessBoxToolStop(0);
}

int iMessBoxToolStop(int iWaitSec)
{
    pid_t aiPids[SETUP_TOOL_MAX + 1];
    int iCount = iRunningTools(aiPids, SETUP_TOOL_MAX + 1);
    int iRet = 1;
    int iErr = 0;
    for (int i = 0; i < iCount; i++) {
        /* One that has ended meanwhile is stopped as well. */
        if (kill(aiPids[i], SIGINT) != 0 && errno != ESRCH) {
            iRet = 3;
            iErr = errno;
        }
    }
    /* An ended tool that its parent has not yet collected has no program any more, so
     * it no longer counts as the tool. */
    for (int iPoll = 0; iPoll < iWaitSec * SETUP_STOP_POLLS_PER_SEC; iPoll++) {
        int iLeft = 0;
        for (int i = 0; i < iCount; i++)
            iLeft |= iProcRunsName(aiPids[i], KO_MESSBOX_NAME);
        if (!iLeft)
            break;
        usleep(1000000 / SETUP_STOP_POLLS_PER_SEC);
    }
    errno = iErr;
    return iRet;
}

void vDeleteFile(const char *cFilePath)
{
    char cCommand[SETUP_CMD_SIZE];
    /* A cut rm -rf line could name a parent of the path: it is never run. */
    int iCut = iCmdDelete(cCommand, sizeof cCommand, cFilePath);
    (void)iRunCommand(iCut, cCommand);
}

void vInitializeFile(void)
{
    static const char *const apcDir[] = {KO_INSTALL_PARENT, INITD_DIR, AUTOSTART_DIR};
    static const char *const apcName[] = {KO_DAEMON_NAME, KO_DAEMON_NAME, KO_DESKTOP_NAME};

    for (size_t i = 0; i < sizeof apcDir / sizeof apcDir[0]; i++) {
        char cPath[SETUP_PATH_SIZE];
        if (iPathJoin(cPath, sizeof cPath, apcDir[i], apcName[i]) == 0)
            vDeleteFile(cPath);
    }
}

int iStrchkDigi(const char *str)
{
    for (; *str != '\0'; str++) {
        if (*str < '0' || *str > '9')
            return 0;
    }
    return 1;
}

int iIPAddressCheck(const char *cIPAddress)
{
    return strnlen(cIPAddress, SETUP_IPADDR_MAX + 1) <= SETUP_IPADDR_MAX &&
           iParseIpv4(cIPAddress, NULL) == 0;
}

void vMessageBox(const char *cMess, int iStyle)
{
    QMessageBox mbBox;
    mbBox.setWindowModality(Qt::ApplicationModal);
    /* Paths and typed text appear in messages: never read them as markup. */
    mbBox.setTextFormat(Qt::PlainText);
    mbBox.setText(QString::fromUtf8(cMess));
    switch (iStyle) {
    case MESS_INFO:
        mbBox.setIcon(QMessageBox::Information);
        break;
    case MESS_WARNING:
        mbBox.setIcon(QMessageBox::Warning);
        break;
    default:
        mbBox.setIcon(QMessageBox::Critical);
        break;
    }
    mbBox.setStandardButtons(QMessageBox::Ok);
    mbBox.exec();
}

void vRunProcAndShow(const SetupProc *pstProc)
{
    char cMess[SETUP_MESS_SIZE];
    SetupUndo pfUndo = NULL;
    int iStatus = iRunProc(pstProc, cMess, sizeof cMess, &pfUndo);
    if (iStatus == SETUP_DONE && cMess[0] == '\0')
        return;
    vMessageBox(cMess, iStatus == SETUP_DONE ? MESS_INFO : MESS_CRITICAL);
    if (pfUndo != NULL)
        pfUndo();
    exit(0);
}

void vQStringToChar(const QString &qsData, char *cpData, size_t uiSize)
{
    const QByteArray qbUtf8 = qsData.toUtf8();
    (void)iStrCopyN(cpData, uiSize, qbUtf8.constData(), (size_t)qbUtf8.size());
}
