/* The message box tool: everything from the command line to the log watcher. */
#include "KelvoOrviskMessBox00.h"

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "KoFile.h"
#include "KoOption.h"
#include "KoPath.h"
#include "KoProc.h"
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
int giLockFd = -1;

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

int iUtf8Char(const char *pcText, size_t *puiLen)
{
    const unsigned char *pu = (const unsigned char *)pcText;
    unsigned char ucLead = pu[0];
    unsigned char ucLo = 0x80;
    unsigned char ucHi = 0xBF;
    size_t uiFollow;
    if (ucLead < 0x80) {
        *puiLen = 1;
        return 1;
    }
    /* The second byte's range rules out overlong forms, surrogates and code points
     * beyond U+10FFFF; every later byte is a plain continuation byte. */
    if (ucLead >= 0xC2 && ucLead <= 0xDF) {
        uiFollow = 1;
    } else if (ucLead >= 0xE0 && ucLead <= 0xEF) {
        uiFollow = 2;
        if (ucLead == 0xE0)
            ucLo = 0xA0;
        else if (ucLead == 0xED)
            ucHi = 0x9F;
    } else if (ucLead >= 0xF0 && ucLead <= 0xF4) {
        uiFollow = 3;
        if (ucLead == 0xF0)
            ucLo = 0x90;
        else if (ucLead == 0xF4)
            ucHi = 0x8F;
    } else {
        *puiLen = 1;
        return 0;
    }
    /* A NUL is never a continuation byte, so nothing past the terminator is read. */
    for (size_t i = 1; i <= uiFollow; i++) {
        if (pu[i] < ucLo || pu[i] > ucHi) {
            *puiLen = i;
            return 0;
        }
        ucLo = 0x80;
        ucHi = 0xBF;
    }
    *puiLen = uiFollow + 1;
    return 1;
}

/* How vTbPutQuoted treats what it quotes. */
enum {
    MB_QUOTE_WORD,   /* a path: its bytes as they are */
    MB_QUOTE_TITLE,  /* a window title: text for zenity, not markup */
    MB_QUOTE_MARKUP, /* zenity's --text, which it reads as Pango markup */
};

/* Puts pcText in single quotes, inside which the shell interprets nothing; a quote of
 * the text itself closes the quotes, adds an escaped quote and opens them again.
 * For zenity, bytes that are not UTF-8 are replaced by U+FFFD: zenity refuses an
 * argument that is not valid text, exits with 255 and shows no box at all. In markup
 * the replacement is a character reference, which keeps the argument plain ASCII
 * where the text was, so that it passes in any locale. The markup is also escaped:
 * &, < and > must be entities (a bare one makes zenity drop our text and show its own),
 * and zenity then expands backslash sequences such as \n (so a backslash is doubled). */
static void vTbPutQuoted(TEXTBUF *pstTb, const char *pcText, int iMode)
{
    vTbPut(pstTb, "'");
    for (const char *pc = pcText; *pc != '\0';) {
        size_t uiLen = 1;
        const char *pcRepl = NULL;
        if (iMode != MB_QUOTE_WORD && !iUtf8Char(pc, &uiLen))
            pcRepl = iMode == MB_QUOTE_MARKUP ? "&#xFFFD;" : "\xEF\xBF\xBD";
        else if (*pc == '\'')
            pcRepl = "'\\''";
        else if (iMode == MB_QUOTE_MARKUP && *pc == '&')
            pcRepl = "&amp;";
        else if (iMode == MB_QUOTE_MARKUP && *pc == '<')
            pcRepl = "&lt;";
        else if (iMode == MB_QUOTE_MARKUP && *pc == '>')
            pcRepl = "&gt;";
        else if (iMode == MB_QUOTE_MARKUP && *pc == '\\')
            pcRepl = "\\\\";
        if (pcRepl != NULL)
            vTbPut(pstTb, pcRepl);
        else
            vTbPutN(pstTb, pc, uiLen);
        pc += uiLen;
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
        vTbPutQuoted(pstTb, pcWord, MB_QUOTE_WORD);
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

int iOpenOwnFile(const char *pcPath)
{
    int iFd = iOpenPlainFile(pcPath, O_WRONLY | O_CREAT, 0666);
    if (iFd < 0)
        return -1;
    /* Only after the checks is it emptied, as "w" would: a file that is refused keeps
     * every byte. */
    if (ftruncate(iFd, 0) != 0) {
        (void)close(iFd);
        return -1;
    }
    return iFd;
}

int iWriteAll(int iFd, const char *pcData, size_t uiLen)
{
    while (uiLen > 0) {
        ssize_t lDone = write(iFd, pcData, uiLen);
        if (lDone < 0 && errno == EINTR)
            continue;
        if (lDone <= 0)
            return 0;
        pcData += lDone;
        uiLen -= (size_t)lDone;
    }
    return 1;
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
    vTbPutQuoted(&stTb, pcText, MB_QUOTE_MARKUP);
    vTbPut(&stTb, " --title=");
    vTbPutQuoted(&stTb, pcTitle, MB_QUOTE_TITLE);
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

const char *pcPsNextCopy(const char *pcPos, const char *pcEnd, const char *pcExePath,
                         pid_t *piPid)
{
    size_t uiPathLen = strlen(pcExePath);
    while (pcPos < pcEnd) {
        const char *pcNl = (const char *)memchr(pcPos, '\n', (size_t)(pcEnd - pcPos));
        const char *pcLineEnd = pcNl != NULL ? pcNl : pcEnd;
        const char *pcLine = pcPos;
        pcPos = pcNl != NULL ? pcNl + 1 : pcEnd;
        size_t uiLen = (size_t)(pcLineEnd - pcLine);
        if (uiPathLen == 0 || memmem(pcLine, uiLen, pcExePath, uiPathLen) == NULL)
            continue;
        /* The second blank-separated field is the process ID: a positive decimal
         * number followed by a blank. Anything else is no ID: kill() with 0 or a
         * negative number would signal whole process groups. */
        const char *pc = pcLine;
        while (pc < pcLineEnd && *pc == ' ')
            pc++;
        while (pc < pcLineEnd && *pc != ' ')
            pc++;
        while (pc < pcLineEnd && *pc == ' ')
            pc++;
        long lPid = 0;
        const char *pcDigits = pc;
        while (pc < pcLineEnd && *pc >= '0' && *pc <= '9' && lPid <= MB_PID_LIMIT)
            lPid = lPid * 10 + (*pc++ - '0');
        if (pc == pcDigits || pc >= pcLineEnd || *pc != ' ' || lPid <= 0 || lPid > MB_PID_LIMIT)
            continue;
        *piPid = (pid_t)lPid;
        return pcPos;
    }
    return NULL;
}

/* The parent of process iPid and when it started, in clock ticks since boot (fields 4
 * and 22 of its stat file). Returns 1, or 0 when they cannot be read (the process has
 * ended). */
static int iProcStat(pid_t iPid, pid_t *piParent, unsigned long long *pullStart)
{
    char cPath[64];
    char cStat[1024];
    if (iFmtCut(snprintf(cPath, sizeof(cPath), "/proc/%d/stat", (int)iPid), sizeof(cPath)))
        return 0;
    int iFd = open(cPath, O_RDONLY | O_CLOEXEC);
    if (iFd < 0)
        return 0;
    ssize_t lLen = read(iFd, cStat, sizeof(cStat) - 1);
    (void)close(iFd);
    if (lLen <= 0)
        return 0;
    cStat[lLen] = '\0';
    /* The program name in parentheses may hold blanks and parentheses itself: the
     * fields are counted from the last ')', which ends field 2. */
    const char *pc = strrchr(cStat, ')');
    if (pc == NULL)
        return 0;
    long lParent = -1;
    for (int iField = 3; iField <= 22; iField++) {
        pc = strchr(pc + 1, ' ');
        if (pc == NULL)
            return 0;
        if (iField == 4)
            lParent = strtol(pc + 1, NULL, 10);
    }
    char *pcEnd;
    errno = 0;
    unsigned long long ullStart = strtoull(pc + 1, &pcEnd, 10);
    if (pcEnd == pc + 1 || errno != 0 || lParent < 0)
        return 0;
    *piParent = (pid_t)lParent;
    *pullStart = ullStart;
    return 1;
}

/* The newest copy is the one started last: by start time, and within one clock tick
 * by process ID, which grows with each new process short of a wrap-around. */
static int iStartedBefore(unsigned long long ullStartA, pid_t iPidA,
                          unsigned long long ullStartB, pid_t iPidB)
{
    return ullStartA < ullStartB || (ullStartA == ullStartB && iPidA < iPidB);
}

/* Tells every older copy among the ps lines to stop. Only processes that run this
 * very program count: a line that merely contains its path (an editor of a file
 * beside it, a program run under that name) belongs to no copy, and neither does a
 * child that a copy is just starting (a command, a box), which runs this program until
 * it has loaded its own. When a newer copy runs, this one is the older and stops: a
 * newer copy whose own listing was taken before this one had started cannot have seen
 * it. */
static void vStopOlderCopies(const char *pcOut, size_t uiLen, const char *pcExePath)
{
    pid_t iOwn = getpid();
    pid_t iOwnParent;
    unsigned long long ullOwnStart = 0;
    int iOwnKnown = iProcStat(iOwn, &iOwnParent, &ullOwnStart);
    const char *pcEnd = pcOut + uiLen;
    pid_t iPid;
    for (const char *pc = pcOut; (pc = pcPsNextCopy(pc, pcEnd, pcExePath, &iPid)) != NULL;) {
        pid_t iParent;
        unsigned long long ullStart;
        if (iPid == iOwn || !iProcRunsPath(iPid, pcExePath) ||
            !iProcStat(iPid, &iParent, &ullStart) || iProcRunsPath(iParent, pcExePath))
            continue;
        /* Without its own start time a copy cannot tell older from newer: it keeps to
         * the plain rule that every other copy is older. */
        if (!iOwnKnown || iStartedBefore(ullStart, iPid, ullOwnStart, iOwn))
            (void)kill(iPid, SIGINT);
        else
            g_iSignalRecv = 1;
    }
}

/* Runs "ps -ef" with its output into pcWork and returns that output, NUL-terminated,
 * in *ppcOut (to be freed). The listing that is scanned is this copy's own, never what
 * a copy started at the same moment wrote into the shared file meanwhile. Returns 1,
 * or 0 when the file cannot be written or ps does not end with status 0. */
static int iListProcesses(const char *pcWork, char **ppcOut, size_t *puiLen)
{
    *ppcOut = NULL;
    *puiLen = 0;
    int iWorkFd = iOpenOwnFile(pcWork);
    if (iWorkFd < 0)
        return 0;
    int aiPipe[2];
    if (pipe2(aiPipe, O_CLOEXEC) != 0) {
        (void)close(iWorkFd);
        return 0;
    }
    char cPs[] = "ps";
    char cEf[] = "-ef";
    char *apcArgv[] = {cPs, cEf, NULL};
    posix_spawn_file_actions_t stActions;
    pid_t iPid = -1;
    int iOk = posix_spawn_file_actions_init(&stActions) == 0;
    if (iOk) {
        iOk = posix_spawn_file_actions_adddup2(&stActions, aiPipe[1], STDOUT_FILENO) == 0 &&
              posix_spawnp(&iPid, "ps", &stActions, NULL, apcArgv, environ) == 0;
        (void)posix_spawn_file_actions_destroy(&stActions);
    }
    (void)close(aiPipe[1]);

    char *pcOut = NULL;
    size_t uiLen = 0;
    size_t uiCap = 0;
    while (iOk) {
        if (uiCap - uiLen < MB_PS_CHUNK + 1) {
            char *pcMore = (char *)realloc(pcOut, uiCap + MB_PS_CHUNK + 1);
            if (pcMore == NULL) {
                iOk = 0;
                break;
            }
            pcOut = pcMore;
            uiCap += MB_PS_CHUNK + 1;
        }
        ssize_t lGot = read(aiPipe[0], pcOut + uiLen, MB_PS_CHUNK);
        if (lGot < 0 && errno == EINTR)
            continue;
        if (lGot <= 0) {
            iOk = lGot == 0;
            break;
        }
        iOk = iWriteAll(iWorkFd, pcOut + uiLen, (size_t)lGot);
        uiLen += (size_t)lGot;
    }
    (void)close(aiPipe[0]);
    if (iPid > 0) {
        int iStatus;
        while (waitpid(iPid, &iStatus, 0) < 0) {
            if (errno != EINTR) {
                iStatus = -1;
                break;
            }
        }
        iOk = iOk && iStatus == 0;
    }
    iOk = close(iWorkFd) == 0 && iOk;
    if (!iOk) {
        free(pcOut);
        return 0;
    }
    if (pcOut == NULL)
        pcOut = (char *)calloc(1, 1);
    else
        pcOut[uiLen] = '\0';
    if (pcOut == NULL)
        return 0;
    *ppcOut = pcOut;
    *puiLen = uiLen;
    return 1;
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
    char *pcOut = NULL;
    size_t uiLen = 0;
    if (stTb.iCut || !iListProcesses(cWork, &pcOut, &uiLen)) {
        vErrorBox("Command Error. (Command:%s)", cCmd);
        return 0;
    }
    vStopOlderCopies(pcOut, uiLen, pcExePath);
    free(pcOut);
    return 1;
}

int iTakeInstanceLock(void)
{
    /* The lock is on the program file itself, which every copy of this installation
     * shares and nothing else writes. A program file that cannot be opened leaves the
     * copies without the lock, as they were before it existed. */
    char cLink[64];
    int iFd = -1;
    if (!iFmtCut(snprintf(cLink, sizeof(cLink), "/proc/%d/exe", (int)getpid()), sizeof(cLink)))
        iFd = open(cLink, O_RDONLY | O_CLOEXEC);
    for (;;) {
        if (g_iSignalRecv) {
            if (iFd >= 0)
                (void)close(iFd);
            return 0;
        }
        if (iFd < 0)
            return 1;
        if (flock(iFd, LOCK_EX | LOCK_NB) == 0) {
            giLockFd = iFd;
            return 1;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            (void)close(iFd);
            iFd = -1;
            continue;
        }
        struct timespec stWait = {0, MB_LOCK_POLL_NS};
        (void)nanosleep(&stWait, NULL);
    }
}

void vReleaseInstanceLock(void)
{
    if (giLockFd >= 0)
        (void)close(giLockFd);
    giLockFd = -1;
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
    char cPid[32];
    int iFd = iModuleFile(cPath, sizeof(cPath), KO_PID_NAME) ? iOpenOwnFile(cPath) : -1;
    /* The setup program stops the tool by this number: a file that was cut short
     * (a full disk) would name another process, so it counts as not written. */
    int iLen = snprintf(cPid, sizeof(cPid), "%d", (int)getpid());
    int iOk = iFd >= 0 && !iFmtCut(iLen, sizeof(cPid)) && iWriteAll(iFd, cPid, (size_t)iLen);
    if (iFd >= 0)
        iOk = close(iFd) == 0 && iOk;
    if (!iOk) {
        /* A newer copy need not wait until this box has been closed. */
        vReleaseInstanceLock();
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

int iLineNamesAddress(const char *pcLine, const char *pcAddr)
{
    /* An empty address is part of every line; the daemon names it only in its error
     * records, as "(IP Address=)". */
    if (pcAddr[0] == '\0')
        return strstr(pcLine, KO_ADDR_OPEN ")") != NULL;
    return strstr(pcLine, pcAddr) != NULL;
}

void vGiveLine(const char *pcLine, char *pcLastLine, int iInfoDue)
{
    MSGINFO *pstMsg = NULL;
    for (int i = 0; i < giIpCnt && i < IPINFO_MAX; i++) {
        if (iLineNamesAddress(pcLine, stMsgInfo[i].cIpAddr)) {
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
    int iFd = iOpenOwnFile(cPath);
    if (iFd < 0)
        return;
    (void)iWriteAll(iFd, pcLastLine, strlen(pcLastLine));
    (void)close(iFd);
}

/* A position that is not a plain file of its own (a link, a FIFO) counts as none. */
static void vReadLastLine(char *pcLastLine)
{
    char cPath[MB_PATH_SIZE];
    if (!iModuleFile(cPath, sizeof(cPath), KO_LASTLINE_NAME))
        return;
    int iFd = iOpenPlainFile(cPath, O_RDONLY, 0);
    if (iFd < 0)
        return;
    FILE *pfLast = fdopen(iFd, "r");
    if (pfLast == NULL) {
        (void)close(iFd);
        return;
    }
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
    int iFd = iOpenOwnFile(cPath);
    if (iFd >= 0)
        (void)close(iFd);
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
