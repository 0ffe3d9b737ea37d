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

#include "KoOption.h"
#include "KoStr.h"
#include "SetupCmd.h"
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

    char cProcPath[SETUP_PATH_SIZE] = {0};
    if (iFmtCut(snprintf(cProcPath, sizeof cProcPath, "/proc/%d/exe", (int)getpid()),
                sizeof cProcPath) ||
        iGetModulePath(cProcPath, gcModulePath, sizeof gcModulePath) != 1) {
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
    printf("Kelvo Orvisk Installer %s\n", SETUP_VERSION);
    printf("Date  : %s\n", SETUP_DATE);
    puts("Usage : KelvoOrvisk_SETUP [-h] \n");
    puts(" Option:");
    puts("   -h      : This help message");
    puts(" Example:");
    puts("   KelvoOrvisk_SETUP");
}

int iGetModulePath(const char *pcLink, char *pcDir, size_t uiDirSize)
{
    /* A target of 256 bytes or more fills the buffer without its terminator and may have
     * been cut: that is refused rather than used. */
    char cWork[SETUP_PATH_SIZE] = {0};
    ssize_t iLen = readlink(pcLink, cWork, sizeof cWork);
    if (iLen <= 0 || (size_t)iLen >= sizeof cWork)
        return 0;

    char *pcSlash = strrchr(cWork, '/');
    if (pcSlash != NULL)
        *pcSlash = '\0';

    memset(pcDir, 0, uiDirSize);
    return iStrCopy(pcDir, uiDirSize, cWork) == 0;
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
    char cPath[SETUP_CMD_SIZE] = {0};
    if (!iFmtCut(snprintf(cPath, sizeof cPath, "%s/%s", gcDirPath, cpDaemonName), sizeof cPath) &&
        access(cPath, F_OK) == 0)
        return 0;

    memset(cPath, 0, sizeof cPath);
    if (!iFmtCut(snprintf(cPath, sizeof cPath, "%s/%s", INITD_DIR, cpDaemonName), sizeof cPath) &&
        access(cPath, F_OK) == 0)
        return 0;
    return 1;
}

int iCheckFlgFile(int iTimeOut)
{
    char cPath[SETUP_CMD_SIZE] = {0};
    if (iFmtCut(snprintf(cPath, sizeof cPath, "%s/%s", gcDirPath, FLAG_FILE_NAME), sizeof cPath))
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

/* Reads a process ID written as decimal digits. Anything else, and the IDs 0 and below,
 * which kill() would take for a whole process group, give 0. */
static pid_t iParsePid(const char *pcText)
{
    if (pcText[0] == '\0' || iStrchkDigi(pcText) != 1)
        return 0;
    errno = 0;
    long lPid = strtol(pcText, NULL, 10);
    if (errno != 0 || lPid <= 0 || lPid > INT_MAX)
        return 0;
    return (pid_t)lPid;
}

/* Whether the process is a copy of the tool, by the name of the program it runs. The
 * ID comes from a file that outlives the tool: after a reboot or a crash it may name
 * any process, init among them, and only the tool may ever be signalled. */
static int iIsMessBoxTool(pid_t iPid)
{
    char cLink[64];
    char cExe[SETUP_CMD_SIZE] = {0};
    if (iFmtCut(snprintf(cLink, sizeof cLink, "/proc/%d/exe", (int)iPid), sizeof cLink))
        return 0;
    ssize_t lLen = readlink(cLink, cExe, sizeof cExe - 1);
    if (lLen <= 0)
        return 0;
    cExe[lLen] = '\0';
    /* A tool whose file was replaced since it started still counts. */
    static const char cDeleted[] = " (deleted)";
    size_t uiLen = (size_t)lLen;
    if (uiLen > sizeof cDeleted - 1 && strcmp(cExe + uiLen - (sizeof cDeleted - 1), cDeleted) == 0)
        cExe[uiLen - (sizeof cDeleted - 1)] = '\0';
    const char *pcBase = strrchr(cExe, '/');
    return pcBase != NULL && strcmp(pcBase + 1, MESSBOX_NAME) == 0;
}

/* iMessBoxToolKill, which also gives the process ID it signalled in *piPid. */
static int iSignalTool(pid_t *piPid)
{
    char cPath[SETUP_CMD_SIZE] = {0};
    if (iFmtCut(snprintf(cPath, sizeof cPath, "%s/%s", gcDirPath, PID_FILE_NAME), sizeof cPath))
        return 2;

    FILE *fpPid = fopen(cPath, "r");
    if (fpPid == NULL)
        return 2;

    char cPid[SETUP_PID_SIZE] = {0};
    if (fgets(cPid, sizeof cPid, fpPid) == NULL)
        cPid[0] = '\0';
    fclose(fpPid);

    /* The tool writes its ID with no line end; one written by hand may have one. */
    size_t uiLen = strlen(cPid);
    while (uiLen > 0 && (cPid[uiLen - 1] == '\n' || cPid[uiLen - 1] == '\r'))
        cPid[--uiLen] = '\0';

    pid_t iPid = iParsePid(cPid);
    if (iPid <= 0)
        return 2;
    /* Another program under the tool's old ID: the tool is gone, as if it had ended. */
    if (!iIsMessBoxTool(iPid)) {
        errno = ESRCH;
        return 3;
    }
    if (kill(iPid, SIGINT) != 0)
        return 3;
    *piPid = iPid;
    return 1;
}

int iMessBoxToolKill(void)
{
    pid_t iPid = 0;
    return iSignalTool(&iPid);
}

int iMessBoxToolStop(int iWaitSec)
{
    pid_t iPid = 0;
    int iRet = iSignalTool(&iPid);
    if (iRet != 1)
        return iRet;
    /* An ended tool that its parent has not yet collected has no program any more, so
     * it no longer counts as the tool. */
    for (int i = 0; i < iWaitSec * SETUP_STOP_POLLS_PER_SEC && iIsMessBoxTool(iPid); i++)
        usleep(1000000 / SETUP_STOP_POLLS_PER_SEC);
    return 1;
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
    static const char *const apcDir[] = {INSTALL_PARENT, INITD_DIR, AUTOSTART_DIR};
    static const char *const apcName[] = {DAEMON_NAME, DAEMON_NAME, DESKTOP_NAME};

    for (size_t i = 0; i < sizeof apcDir / sizeof apcDir[0]; i++) {
        char cPath[SETUP_PATH_SIZE] = {0};
        if (!iFmtCut(snprintf(cPath, sizeof cPath, "%s/%s", apcDir[i], apcName[i]), sizeof cPath))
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
    char cWork[SETUP_PATH_SIZE] = {0};
    if (iStrCopy(cWork, sizeof cWork, cIPAddress) != 0)
        return 0;

    size_t uiLen = strlen(cWork);
    int iDots = 0;
    for (size_t i = 0; i < uiLen; i++) {
        if (cWork[i] != '.')
            continue;
        if (i == 0 || cWork[i - 1] == '.')
            return 0;
        iDots++;
    }
    if (uiLen == 0 || cWork[uiLen - 1] == '.' || iDots != 3)
        return 0;

    char *pcSave = NULL;
    for (char *pcPart = strtok_r(cWork, ".", &pcSave); pcPart != NULL;
         pcPart = strtok_r(NULL, ".", &pcSave)) {
        if (iStrchkDigi(pcPart) != 1)
            return 0;
        /* strtol saturates, so a long run of digits is still above 255. */
        if (strtol(pcPart, NULL, 10) > 255)
            return 0;
    }
    return 1;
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

void vQStringToChar(const QString &qsData, char *cpData, size_t uiSize)
{
    const QByteArray qbUtf8 = qsData.toUtf8();
    (void)iStrCopyN(cpData, uiSize, qbUtf8.constData(), (size_t)qbUtf8.size());
}
