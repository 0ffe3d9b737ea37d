/* The message box tool: everything from the command line to the log watcher. */
#include "KelvoOrviskMessBox00.h"

#include <errno.h>
#include <getopt.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "KoOption.h"
#include "KoPath.h"
#include "KoStr.h"

extern char **environ;

char gcModulePath[MB_PATH_SIZE];
int giHelpFlg;
int giPopFlg;
IPINFO stIpInfo[IPINFO_MAX];
int giIpCnt;
MSGINFO stMsgInfo[IPINFO_MAX];
volatile sig_atomic_t g_iSignalRecv;
struct sigaction g_signal[2];

/* ======================================================================== */
/* Bounded text building                                                    */
/* ======================================================================== */

/* A fixed buffer being filled; once something did not fit, iCut stays set and nothing
 * more is added, so a cut command line is detected and never run. */
typedef struct {
    char *pcBuf;
    size_t uiSize;
    size_t uiLen;
    int iCut;
} TEXTBUF;

static void vTbInit(TEXTBUF *pstTb, char *pcBuf, size_t uiSize)
{
    pstTb->pcBuf = pcBuf;
    pstTb->uiSize = uiSize;
    pstTb->uiLen = 0;
    pstTb->iCut = uiSize == 0;
    if (uiSize > 0)
        pcBuf[0] = '\0';
}

static void vTbPutN(TEXTBUF *pstTb, const char *pcText, size_t uiLen)
{
    if (pstTb->iCut)
        return;
    if (uiLen >= pstTb->uiSize - pstTb->uiLen) {
        pstTb->iCut = 1;
        return;
    }
    memcpy(pstTb->pcBuf + pstTb->uiLen, pcText, uiLen);
    pstTb->uiLen += uiLen;
    pstTb->pcBuf[pstTb->uiLen] = '\0';
}

static void vTbPut(TEXTBUF *pstTb, const char *pcText)
{
    vTbPutN(pstTb, pcText, strlen(pcText));
}

/* Puts pcText in single quotes, inside which the shell interprets nothing; a quote of
 * the text itself closes the quotes, adds an escaped quote and opens them again.
 * With iForZenity, the text is also escaped for zenity's --text, which reads Pango
 * markup (so &, < and > must be entities: a bare one makes zenity drop our text and show
 * its own) and then expands backslash sequences such as \n (so a backslash is doubled). */
static void vTbPutQuoted(TEXTBUF *pstTb, const char *pcText, int iForZenity)
{
    vTbPut(pstTb, "'");
    for (const char *pc = pcText; *pc != '\0'; pc++) {
        const char *pcRepl = NULL;
        if (*pc == '\'')
            pcRepl = "'\\''";
        else if (iForZenity && *pc == '&')
            pcRepl = "&amp;";
        else if (iForZenity && *pc == '<')
            pcRepl = "&lt;";
        else if (iForZenity && *pc == '>')
            pcRepl = "&gt;";
        else if (iForZenity && *pc == '\\')
            pcRepl = "\\\\";
        if (pcRepl != NULL)
            vTbPut(pstTb, pcRepl);
        else
            vTbPutN(pstTb, pc, 1);
    }
    vTbPut(pstTb, "'");
}

/* Characters that the shell never treats specially inside a word. */
static int iIsShellSafe(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           (c != '\0' && strchr("/._-+,:@%", c) != NULL);
}

/* Puts a path as one shell word: bare when nothing in it needs quoting, so that the
 * command lines of an ordinary installation read as plain commands, and quoted
 * otherwise (a blank in the tool's directory must not split "rm -rf" in two). */
static void vTbPutWord(TEXTBUF *pstTb, const char *pcWord)
{
    int iSafe = pcWord[0] != '\0';
    for (const char *pc = pcWord; *pc != '\0' && iSafe; pc++)
        iSafe = iIsShellSafe(*pc);
    if (iSafe)
        vTbPut(pstTb, pcWord);
    else
        vTbPutQuoted(pstTb, pcWord, 0);
}

/* Formats an error message and shows it in a blocking error box. A message that does
 * not fit is shown cut: the box only informs, and the tool exits after it anyway. */
__attribute__((format(printf, 1, 2))) static void vErrorBox(const char *pcFormat, ...)
{
    char cMsg[MB_MESSAGE_SIZE];
    va_list ap;
    va_start(ap, pcFormat);
    int iRet = vsnprintf(cMsg, sizeof(cMsg), pcFormat, ap);
    va_end(ap);
    if (iRet < 0)
        cMsg[0] = '\0';
    (void)vMessageBox(cMsg, MB_TITLE, MB_BOX_ERROR, 1);
}

int iModuleFile(char *pcPath, size_t uiSize, const char *pcName)
{
    return iPathJoin(pcPath, uiSize, gcModulePath, pcName) == 0;
}

/* ======================================================================== */
/* Commands and boxes                                                       */
/* ======================================================================== */

/* Like system(), but the tool's own SIGINT and SIGTERM handling stays in force while
 * the command runs: system() would ignore SIGINT meanwhile, and a newer copy's stop
 * request arriving then would be lost. */
int iRunShell(const char *pcCommand)
{
    char cSh[] = "sh";
    char cDashC[] = "-c";
    char *apcArgv[] = {cSh, cDashC, const_cast<char *>(pcCommand), NULL};
    pid_t iPid;
    if (posix_spawn(&iPid, "/bin/sh", NULL, NULL, apcArgv, environ) != 0)
        return -1;
    int iStatus;
    while (waitpid(iPid, &iStatus, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return iStatus;
}

int iBuildBoxCommand(const char *pcText, const char *pcTitle, int iKind, int iWait,
                     char *pcCmd, size_t uiCmdSize)
{
    TEXTBUF stTb;
    vTbInit(&stTb, pcCmd, uiCmdSize);
    vTbPut(&stTb, iKind == MB_BOX_INFO ? "zenity --info --text=" : "zenity --error --text=");
    vTbPutQuoted(&stTb, pcText, 1);
    vTbPut(&stTb, " --title=");
    vTbPutQuoted(&stTb, pcTitle, 0);
    if (iWait == 0)
        vTbPut(&stTb, " &");
    if (stTb.iCut) {
        if (uiCmdSize > 0)
            pcCmd[0] = '\0';
        return 0;
    }
    return 1;
}

int vMessageBox(const char *pcText, const char *pcTitle, int iKind, int iWait)
{
    char cCmd[MB_COMMAND_SIZE];
    if (!iBuildBoxCommand(pcText, pcTitle, iKind, iWait, cCmd, sizeof(cCmd)))
        return -1;
    return iRunShell(cCmd);
}

/* ======================================================================== */
/* Start-up                                                                 */
/* ======================================================================== */

void vOptionAnalys(int argc, char **argv)
{
    giHelpFlg = iHelpRequested(argc, argv);
}

void vHelpDsp(void)
{
    printf("Kelvo Orvisk Display MessageBox Tool %s\n", MB_VERSION);
    printf("Date  : %s\n", MB_DATE);
    printf("Usage : KelvoOrviskMessBox [-h] \n\n");
    printf(" Option:\n");
    printf("   -h      : This help message\n");
    printf(" Example:\n");
    printf("   KelvoOrviskMessBox\n");
}

void vsignal_int(int iSig, siginfo_t *pstInfo, void *pvContext)
{
    (void)iSig;
    (void)pstInfo;
    (void)pvContext;
    g_iSignalRecv = 1;
}

void vsignal_term(int iSig, siginfo_t *pstInfo, void *pvContext)
{
    (void)iSig;
    (void)pstInfo;
    (void)pvContext;
    g_iSignalRecv = 1;
}

int iSetSignal(void)
{
    static const int aiSig[2] = {SIGINT, SIGTERM};
    memset(g_signal, 0, sizeof(g_signal));
    g_signal[0].sa_sigaction = vsignal_int;
    g_signal[1].sa_sigaction = vsignal_term;
    for (int i = 0; i < 2; i++) {
        sigemptyset(&g_signal[i].sa_mask);
        g_signal[i].sa_flags = SA_RESTART | SA_SIGINFO;
        if (sigaction(aiSig[i], &g_signal[i], NULL) != 0)
            return 0;
    }
    return 1;
}

int iGetModulePath(char *pcExePath, size_t uiSize)
{
    char cLink[64];
    int iRet = snprintf(cLink, sizeof(cLink), "/proc/%d/exe", (int)getpid());
    /* A path that does not fit pcExePath, or a directory that does not fit
     * gcModulePath, counts as unreadable rather than being used cut. */
    if (iFmtCut(iRet, sizeof(cLink)) ||
        iProgramDir(cLink, pcExePath, uiSize, gcModulePath, sizeof(gcModulePath)) != 0) {
        vErrorBox("Failed to Get Module Path!!");
        return 0;
    }
    return 1;
}

/* The process ID in the second blank-separated field of a line of "ps -ef", or 0 when
 * that field is not a positive decimal number: kill() with 0 or a negative ID would
 * signal whole process groups. */
static pid_t iPsLinePid(const char *pcLine)
{
    const char *pc = pcLine + strspn(pcLine, " ");
    pc += strcspn(pc, " ");
    pc += strspn(pc, " ");
    char *pcEnd;
    errno = 0;
    long lPid = strtol(pc, &pcEnd, 10);
    if (pcEnd == pc || errno != 0 || lPid <= 0 || (pid_t)lPid != lPid)
        return 0;
    return (pid_t)lPid;
}

/* Counts the lines of the ps output that contain pcExePath; with iSignal, sends SIGINT
 * to each of their processes but the own. Whole lines are read, however long, so a
 * long command line never yields a piece whose second field is taken for an ID. */
static int iScanCopies(FILE *pfWork, const char *pcExePath, int iSignal)
{
    pid_t iOwnPid = getpid();
    char *pcLine = NULL;
    size_t uiCap = 0;
    int iCount = 0;
    while (getline(&pcLine, &uiCap, pfWork) != -1) {
        if (strstr(pcLine, pcExePath) == NULL)
            continue;
        pid_t iPid = iPsLinePid(pcLine);
        if (iPid == 0)
            continue;
        iCount++;
        if (iSignal && iPid != iOwnPid)
            (void)kill(iPid, SIGINT);
    }
    free(pcLine);
    return iCount;
}

int iAlreadyExists(const char *pcExePath)
{
    char cWork[MB_PATH_SIZE];
    char cCmd[MB_COMMAND_SIZE];
    TEXTBUF stTb;
    vTbInit(&stTb, cCmd, sizeof(cCmd));
    vTbPut(&stTb, "ps -ef > ");
    if (iModuleFile(cWork, sizeof(cWork), KO_WORK_NAME))
        vTbPutWord(&stTb, cWork);
    else
        stTb.iCut = 1;
    if (stTb.iCut || iRunShell(cCmd) != 0) {
        vErrorBox("Command Error. (Command:%s)", cCmd);
        return 0;
    }

    FILE *pfWork = fopen(cWork, "r");
    if (pfWork == NULL) {
        vErrorBox("%s File Open Error!!", cWork);
        return 0;
    }
    /* The newest copy stays: only when others are listed besides this one are they
     * told to stop. There is no cap on how many. */
    if (iScanCopies(pfWork, pcExePath, 0) >= 2) {
        rewind(pfWork);
        (void)iScanCopies(pfWork, pcExePath, 1);
    }
    fclose(pfWork);
    return 1;
}

int iMbGetIniKey(const char *pcPath, const char *pcSection, const char *pcKey,
                 char *pcValue, size_t uiValueSize, int *piErrKind)
{
    return iGetIniKey(pcPath, pcSection, pcKey, pcValue, uiValueSize, piErrKind) == 0;
}

int iMbGetIniSecAllData(const char *pcPath, const char *pcSection, char *pcData,
                        size_t uiDataSize, int *piErrKind)
{
    return iGetIniSecAllData(pcPath, pcSection, pcData, uiDataSize, piErrKind, NULL, 0) ==
           0;
}

int iIniFileRead(void)
{
    char cPath[MB_PATH_SIZE];
    if (!iModuleFile(cPath, sizeof(cPath), KO_INI_NAME)) {
        vErrorBox("%s File Open Error!!", cPath);
        return 0;
    }

    static char cValue[INI_VALUE_MAX];
    memset(cValue, 0, sizeof(cValue));
    int iKind = INI_KIND_OK;
    if (!iMbGetIniKey(cPath, "[NOTIFY]", "POP_FLG", cValue, sizeof(cValue), &iKind)) {
        if (iKind == INI_KIND_OPEN)
            vErrorBox("%s File Open Error!!", cPath);
        else
            vErrorBox("%s File Format Error!!(%s,%s)", cPath, "[NOTIFY]", "POP_FLG");
        return 0;
    }
    giPopFlg = strncmp(cValue, "ON", 2) == 0;

    /* A section the buffer cannot hold, or items the table cannot hold (too many, too
     * long, an address of more than 15 characters, no '='), are refused like a missing
     * section rather than read in part. */
    memset(cValue, 0, sizeof(cValue));
    if (!iMbGetIniSecAllData(cPath, "[IPADDRESS]", cValue, sizeof(cValue), &iKind)) {
        if (iKind == INI_KIND_OPEN)
            vErrorBox("%s File Open Error!!", cPath);
        else
            vErrorBox("%s File Format Error!!(%s)", cPath, "[IPADDRESS]");
        return 0;
    }
    if (iBuildIpTable(cValue, stIpInfo, IPINFO_MAX, &giIpCnt, NULL, 0) != 0) {
        vErrorBox("%s File Format Error!!(%s)", cPath, "[IPADDRESS]");
        return 0;
    }
    return 1;
}

int iWriteProcessId(void)
{
    char cPath[MB_PATH_SIZE];
    FILE *pfPid = iModuleFile(cPath, sizeof(cPath), KO_PID_NAME) ? fopen(cPath, "w") : NULL;
    if (pfPid == NULL) {
        vErrorBox("%s File Open Error!!", cPath);
        return 0;
    }
    /* The setup program stops the tool by this number: a file that was cut short
     * (a full disk) would name another process, so it counts as not written. */
    int iWritten = fprintf(pfPid, "%d", (int)getpid());
    int iFlushed = fflush(pfPid);
    int iClosed = fclose(pfPid);
    if (iWritten < 0 || iFlushed != 0 || iClosed != 0) {
        vErrorBox("%s File Open Error!!", cPath);
        return 0;
    }
    return 1;
}

/* ======================================================================== */
/* The log watcher                                                          */
/* ======================================================================== */

static void vFillMsgTable(void)
{
    memset(stMsgInfo, 0, sizeof(stMsgInfo));
    for (int i = 0; i < giIpCnt && i < IPINFO_MAX; i++)
        memcpy(stMsgInfo[i].cIpAddr, stIpInfo[i].cIpAddr, sizeof(stMsgInfo[i].cIpAddr));
}

/* Reads the next record of the log into pcLine, one read of at most 511 bytes.
 * Returns 0 at the end of the file or of the records: the free slots after the last
 * record are blanks (or, in a slot that was never written, a NUL), and no record begins
 * with either. *piInLine is 1 while the reads are inside a line longer than one read
 * (start a stream with 0): the rest of such a line comes as a line of its own, but it
 * is no record's beginning, so a blank there is no end of the records. Only a rest of
 * nothing but blanks is, as in the padding after records written without line ends;
 * taking any blank for the end would hide every record after a long line. */
static int iReadRecord(FILE *pfLog, char *pcLine, int *piInLine)
{
    /* fgets puts its terminator in the last byte only when it has read all 511. */
    pcLine[MB_LINE_SIZE - 1] = 'x';
    if (fgets(pcLine, MB_LINE_SIZE, pfLog) == NULL)
        return 0;
    int iRest = *piInLine;
    *piInLine = pcLine[MB_LINE_SIZE - 1] == '\0' && pcLine[MB_LINE_SIZE - 2] != '\n';
    if (iRest)
        return pcLine[strspn(pcLine, " ")] != '\0';
    return pcLine[0] != ' ' && pcLine[0] != '\0';
}

/* Records never change and are unique by their time stamp, so the remembered one is
 * found again by content wherever the daemon has moved it. */
static int iIsLastLine(const char *pcLine, const char *pcLastLine)
{
    return memcmp(pcLine, pcLastLine, strlen(pcLine)) == 0;
}

/* Reads up to and including the line equal to pcLastLine. Returns 1 when it was found. */
static int iSkipToLastLine(FILE *pfLog, int *piInLine, const char *pcLastLine)
{
    char cLine[MB_LINE_SIZE];
    while (iReadRecord(pfLog, cLine, piInLine)) {
        if (iIsLastLine(cLine, pcLastLine))
            return 1;
    }
    return 0;
}

static void vReadNewLines(FILE *pfLog, int *piInLine, char *pcLastLine, int iInfoDue)
{
    char cLine[MB_LINE_SIZE];
    while (iReadRecord(pfLog, cLine, piInLine))
        vGiveLine(cLine, pcLastLine, iInfoDue);
}

void vCopyEventText(char *pcMsg, size_t uiMsgSize, const char *pcTag, size_t uiTagLen)
{
    const char *pcText = pcTag + uiTagLen;
    /* The blank after the tag; a line cut right after the tag has no text at all. */
    if (*pcText != '\0')
        pcText++;
    memset(pcMsg, 0, uiMsgSize);
    (void)iStrCopy(pcMsg, uiMsgSize, pcText);
    char *pcDot = strrchr(pcMsg, '.');
    if (pcDot != NULL) {
        pcDot[1] = '\0';
        return;
    }
    size_t uiLen = strlen(pcMsg);
    while (uiLen > 0 && (pcMsg[uiLen - 1] == ' ' || pcMsg[uiLen - 1] == '\r' ||
                         pcMsg[uiLen - 1] == '\n'))
        uiLen--;
    pcMsg[uiLen] = '\0';
}

void vGiveLine(const char *pcLine, char *pcLastLine, int iInfoDue)
{
    MSGINFO *pstMsg = NULL;
    for (int i = 0; i < giIpCnt && i < IPINFO_MAX; i++) {
        if (strstr(pcLine, stMsgInfo[i].cIpAddr) != NULL) {
            pstMsg = &stMsgInfo[i];
            break;
        }
    }
    if (pstMsg != NULL) {
        pstMsg->iHitFlg = 1;
        const char *pcTag;
        if ((pcTag = strstr(pcLine, KO_TAG_WARNING)) != NULL) {
            vCopyEventText(pstMsg->cMessage, sizeof(pstMsg->cMessage), pcTag,
                           strlen(KO_TAG_WARNING));
            pstMsg->iBoxKind = MB_BOX_ERROR;
            pstMsg->iDispFlg = 1;
        } else if ((pcTag = strstr(pcLine, KO_TAG_INFO)) != NULL) {
            vCopyEventText(pstMsg->cMessage, sizeof(pstMsg->cMessage), pcTag,
                           strlen(KO_TAG_INFO));
            pstMsg->iBoxKind = MB_BOX_INFO;
            pstMsg->iDispFlg = iInfoDue;
        }
    }
    (void)iStrCopy(pcLastLine, MB_LINE_SIZE, pcLine);
}

static void vShowDueBoxes(void)
{
    for (int i = 0; i < giIpCnt && i < IPINFO_MAX; i++) {
        if (stMsgInfo[i].iDispFlg == 1)
            (void)vMessageBox(stMsgInfo[i].cMessage, MB_TITLE, stMsgInfo[i].iBoxKind, 0);
    }
}

/* The reading position goes to LastLine.txt as read, line end included. A failure
 * only means the next check reads the whole log again. */
static void vWriteLastLine(const char *pcLastLine)
{
    char cPath[MB_PATH_SIZE];
    if (!iModuleFile(cPath, sizeof(cPath), KO_LASTLINE_NAME))
        return;
    FILE *pfLast = fopen(cPath, "w");
    if (pfLast == NULL)
        return;
    (void)fputs(pcLastLine, pfLast);
    (void)fflush(pfLast);
    (void)fclose(pfLast);
}

static void vReadLastLine(char *pcLastLine)
{
    char cPath[MB_PATH_SIZE];
    if (!iModuleFile(cPath, sizeof(cPath), KO_LASTLINE_NAME))
        return;
    FILE *pfLast = fopen(cPath, "r");
    if (pfLast == NULL)
        return;
    if (fgets(pcLastLine, MB_LINE_SIZE, pfLast) == NULL)
        pcLastLine[0] = '\0';
    fclose(pfLast);
}

int iLogCheck(void)
{
    char cLastLine[MB_LINE_SIZE];
    memset(cLastLine, 0, sizeof(cLastLine));
    vFillMsgTable();
    vReadLastLine(cLastLine);

    FILE *pfLog = fopen(KO_LOG_PATH, "r");
    if (pfLog == NULL)
        return 0;
    /* Without the remembered record (none yet, scrolled out of a full log, or a log
     * made anew) every record is new. */
    int iInLine = 0;
    if (!iSkipToLastLine(pfLog, &iInLine, cLastLine)) {
        rewind(pfLog);
        iInLine = 0;
    }
    vReadNewLines(pfLog, &iInLine, cLastLine, 0);
    fclose(pfLog);

    if (giPopFlg == 1)
        vShowDueBoxes();
    vWriteLastLine(cLastLine);
    return 1;
}

int iLogCheck_simple(void)
{
    char cLastLine[MB_LINE_SIZE];
    char cLine[MB_LINE_SIZE];
    memset(cLastLine, 0, sizeof(cLastLine));
    vFillMsgTable();

    FILE *pfLog = fopen(KO_LOG_PATH, "r");
    if (pfLog == NULL)
        return 0;
    /* The latest start message: what the daemon reported after it is current. */
    int iInLine = 0;
    while (iReadRecord(pfLog, cLine, &iInLine)) {
        if (strstr(cLine, KO_START_WORDS) != NULL)
            (void)iStrCopy(cLastLine, sizeof(cLastLine), cLine);
    }

    for (;;) {
        rewind(pfLog);
        iInLine = 0;
        if (cLastLine[0] == '\0' || iSkipToLastLine(pfLog, &iInLine, cLastLine))
            vReadNewLines(pfLog, &iInLine, cLastLine, 1);

        int iAllHit = 1;
        for (int i = 0; i < giIpCnt && i < IPINFO_MAX; i++)
            iAllHit = iAllHit && stMsgInfo[i].iHitFlg == 1;
        if (iAllHit || g_iSignalRecv)
            break;

        fclose(pfLog);
        sleep(MB_RETRY_WAIT);
        pfLog = fopen(KO_LOG_PATH, "r");
        if (pfLog == NULL)
            return 0;
    }
    fclose(pfLog);

    vShowDueBoxes();
    vWriteLastLine(cLastLine);
    return 1;
}

/* Removes the reading position, so that every run starts without one. */
static void vRemoveLastLine(void)
{
    char cPath[MB_PATH_SIZE];
    char cCmd[MB_COMMAND_SIZE];
    if (!iModuleFile(cPath, sizeof(cPath), KO_LASTLINE_NAME))
        return;
    TEXTBUF stTb;
    vTbInit(&stTb, cCmd, sizeof(cCmd));
    vTbPut(&stTb, "rm -rf ");
    vTbPutWord(&stTb, cPath);
    if (!stTb.iCut)
        (void)iRunShell(cCmd);
}

static int iFlagFileExists(void)
{
    char cPath[MB_PATH_SIZE];
    return iModuleFile(cPath, sizeof(cPath), KO_FLAG_NAME) && access(cPath, F_OK) == 0;
}

/* The setup program waits for this file; a failure to make it is not reported. */
static void vCreateFlagFile(void)
{
    char cPath[MB_PATH_SIZE];
    if (!iModuleFile(cPath, sizeof(cPath), KO_FLAG_NAME))
        return;
    FILE *pfFlag = fopen(cPath, "w");
    if (pfFlag != NULL)
        (void)fclose(pfFlag);
}

void vMainProc(void)
{
    if (g_iSignalRecv)
        return;
    vRemoveLastLine();
    if (!iFlagFileExists()) {
        (void)iLogCheck_simple();
        vCreateFlagFile();
    } else {
        (void)iLogCheck();
    }
    for (;;) {
        /* One-second sleeps, so that a stop is noticed within a second. */
        for (int i = 0; i < MB_CHECK_INTERVAL; i++) {
            if (g_iSignalRecv)
                return;
            sleep(1);
        }
        if (g_iSignalRecv)
            return;
        (void)iLogCheck();
    }
}
