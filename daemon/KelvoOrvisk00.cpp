/* The monitoring daemon: process frame, poll cycle, settings, evaluation and events. */
#include "KelvoOrvisk00.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include "KoStr.h"
#include "SyslogSend.h"
#include "TelNetProc00.h"
#include "Trace.h"

volatile sig_atomic_t g_iSignalRecv;
struct sigaction g_signal[2];
char gcModulePath[KO_PATH_SIZE];
char gcTraceName[KO_TRACE_NAME_SIZE];
int giFileSize;
int giPollWait;
int giIpCnt;
IPINFO stIpInfo[IPINFO_MAX];
int giKernelInfoFlg;
int giKernelWarFlg;
uint32_t guiLTimeDay;

#define SEC_PER_HOUR 3600
#define SEC_PER_DAY 86400u

/* Event texts are formed in buffers of this size before the trace log cuts them. */
#define KO_EVENT_SIZE 640
#define KO_MESS_SIZE 256

void vsignal_int(int iSignal, siginfo_t *pstInfo, void *pvContext)
{
    (void)iSignal;
    (void)pstInfo;
    (void)pvContext;
    g_iSignalRecv = 0;
}

void vsignal_term(int iSignal, siginfo_t *pstInfo, void *pvContext)
{
    (void)iSignal;
    (void)pstInfo;
    (void)pvContext;
    g_iSignalRecv = 0;
}

int iSetModulePath(const char *pcArgv0)
{
    char cExe[KO_PATH_SIZE];
    const char *pcPath = pcArgv0;
    memset(gcModulePath, 0, sizeof(gcModulePath));
    if (pcPath == NULL || strchr(pcPath, '/') == NULL) {
        /* Started through the search path: only the kernel knows where we live. */
        ssize_t lLen = readlink("/proc/self/exe", cExe, sizeof(cExe));
        if (lLen <= 0 || (size_t)lLen >= sizeof(cExe))
            return 1;
        cExe[lLen] = '\0';
        pcPath = cExe;
    }
    size_t uiDirLen = (size_t)(strrchr(pcPath, '/') - pcPath);
    if (uiDirLen >= sizeof(gcModulePath))
        return 1;
    memcpy(gcModulePath, pcPath, uiDirLen);
    gcModulePath[uiDirLen] = '\0';
    return 0;
}

static void vFillSignalRecord(struct sigaction *pstAct,
                              void (*pfHandler)(int, siginfo_t *, void *))
{
    memset(pstAct, 0, sizeof(*pstAct));
    pstAct->sa_sigaction = pfHandler;
    pstAct->sa_flags = SA_RESTART | SA_SIGINFO;
    sigemptyset(&pstAct->sa_mask);
}

static int iInstallHandler(int iSignal, const struct sigaction *pstAct, const char *pcName)
{
    if (sigaction(iSignal, pstAct, NULL) == 0)
        return 0;
    char cText[KO_MESS_SIZE];
    snprintf(cText, sizeof(cText), "<EVENT=0xfa0:Error> Signal handler (%s) set failed.",
             pcName);
    vOutputSyslog(KO_EVENT_PRIORITY, cText, KO_LEVEL_ERROR);
    return -1;
}

/* One daemon per log: a second one on the same directory would write records into
 * the same slots and move them under the first one's feet, so that both lose and
 * repeat records. The lock is on the directory (it is there before the log is, even on
 * a full disk) and lasts as long as the process. Returns 1, after telling syslog only
 * (the log is the other daemon's), when another daemon holds it. */
static int iLockLogDir(void)
{
    static int iLockFd = -1;
    iLockFd = open(gcModulePath[0] != '\0' ? gcModulePath : "/",
                   O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (iLockFd < 0)
        return 0; /* nothing to lock: the settings cannot be read there either */
    if (flock(iLockFd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK)
        return 0;
    char cText[KO_EVENT_SIZE + KO_TRACE_NAME_SIZE];
    snprintf(cText, sizeof(cText),
             KO_DAEMON_NAME " %s not started: another " KO_DAEMON_NAME " is running with %s.",
             KO_VERSION, gcTraceName);
    (void)iSyslogSend(KO_EVENT_PRIORITY, KO_SYSLOG_IDENT, cText);
    close(iLockFd);
    iLockFd = -1;
    return 1;
}

int iKelvoOrviskMain(int argc, char **argv)
{
    int iPathFailed = iSetModulePath(argc > 0 ? argv[0] : NULL);

    vFillSignalRecord(&g_signal[0], vsignal_int);
    vFillSignalRecord(&g_signal[1], vsignal_term);

    memset(gcTraceName, 0, sizeof(gcTraceName));
    if (!iPathFailed)
        snprintf(gcTraceName, sizeof(gcTraceName), "%s/%s", gcModulePath, KO_LOG_NAME);
    giFileSize = KO_LOG_MIB;

    if (iInstallHandler(SIGINT, &g_signal[0], "SIGINT") != 0)
        return -1 & 0xff;
    if (iInstallHandler(SIGTERM, &g_signal[1], "SIGTERM") != 0)
        return -1 & 0xff;

    g_iSignalRecv = 1;

    if (iPathFailed) {
        /* The directory is too long to form any path in it: the settings cannot be
         * opened, and that is what the operator is told. */
        char cText[KO_EVENT_SIZE];
        snprintf(cText, sizeof(cText), "<EVENT=0x7d0:Error> %.500s File Open Error.",
                 argc > 0 && argv[0] != NULL ? argv[0] : "(unknown)");
        vOutputSyslog(KO_EVENT_PRIORITY, cText, KO_LEVEL_ERROR);
        return 1;
    }

    if (iLockLogDir() != 0)
        return 1;

    int iRet = iIniFileRead();
    if (iRet != 0)
        return iRet;

    vMainProc();
    return 0;
}

/* The C library's base-10 conversion, as the settings values are read. */
static long lIniNumber(const char *pcValue)
{
    return strtol(pcValue, NULL, 10);
}

static int iIniFlagOff(const char *pcValue)
{
    return strncmp(pcValue, "ON", 2) == 0 ? 0 : 1;
}

/* Hours to seconds; an absurd number of hours waits as long as it can rather than
 * wrapping round to a negative interval. */
static void vStorePollWait(const char *pcValue)
{
    long lHours = lIniNumber(pcValue);
    if (lHours > INT_MAX / SEC_PER_HOUR)
        giPollWait = INT_MAX;
    else if (lHours < INT_MIN / SEC_PER_HOUR)
        giPollWait = INT_MIN;
    else
        giPollWait = (int)lHours * SEC_PER_HOUR;
}

static void vStoreInfoFlg(const char *pcValue)
{
    giKernelInfoFlg = iIniFlagOff(pcValue);
}

static void vStoreWarFlg(const char *pcValue)
{
    giKernelWarFlg = iIniFlagOff(pcValue);
}

static void vStoreLimitDays(const char *pcValue)
{
    guiLTimeDay = (uint32_t)lIniNumber(pcValue);
}

/* Writes the settings error event for a failed read and returns 1. */
static int iIniError(const char *pcPath, int iKind, const char *pcSection, const char *pcKey)
{
    char cText[KO_EVENT_SIZE + KO_TRACE_NAME_SIZE];
    if (iKind == INI_KIND_OPEN)
        snprintf(cText, sizeof(cText), "<EVENT=0x7d0:Error> %s File Open Error.", pcPath);
    else
        snprintf(cText, sizeof(cText), "<EVENT=0x7d1:Error> %s File Format Error. (%s,%s)",
                 pcPath, pcSection, pcKey);
    vOutputSyslog(KO_EVENT_PRIORITY, cText, KO_LEVEL_ERROR);
    return 1;
}

int iIniFileRead(void)
{
    /* The keys in the order they are read (the first missing one is reported), each
     * with the setting it fills. */
    static const struct {
        const char *pcSection;
        const char *pcKey;
        void (*pfStore)(const char *pcValue);
    } stKeys[] = {
        {"[POOL]", "POOL_WAIT", vStorePollWait},
        {"[NOTIFY]", "KERNEL_INFOMATION_FLG", vStoreInfoFlg},
        {"[NOTIFY]", "KERNEL_WARNING_FLG", vStoreWarFlg},
        {"[NOTIFY]", "LIMIT_DAYS", vStoreLimitDays},
    };
    char cPath[KO_TRACE_NAME_SIZE];
    snprintf(cPath, sizeof(cPath), "%s/%s", gcModulePath, KO_INI_NAME);

    char cValue[INI_VALUE_MAX];
    int iKind = 0;
    for (size_t i = 0; i < sizeof(stKeys) / sizeof(stKeys[0]); i++) {
        memset(cValue, 0, sizeof(cValue));
        if (iGetIniKey(cPath, stKeys[i].pcSection, stKeys[i].pcKey, cValue, sizeof(cValue),
                       &iKind) != 0)
            return iIniError(cPath, iKind, stKeys[i].pcSection, stKeys[i].pcKey);
        stKeys[i].pfStore(cValue);
    }

    char cBadKey[64] = "NONE";
    memset(cValue, 0, sizeof(cValue));
    if (iGetIniSecAllData(cPath, "[IPADDRESS]", cValue, sizeof(cValue), &iKind, cBadKey,
                          sizeof(cBadKey)) != 0) {
        if (iKind == INI_KIND_MISSING)
            (void)iStrCopy(cBadKey, sizeof(cBadKey), "NONE");
        return iIniError(cPath, iKind, "[IPADDRESS]", cBadKey);
    }
    if (iBuildIpTable(cValue, stIpInfo, IPINFO_MAX, &giIpCnt, cBadKey, sizeof(cBadKey)) != 0)
        return iIniError(cPath, INI_KIND_MISSING, "[IPADDRESS]", cBadKey);
    return 0;
}

void vMainProc(void)
{
    vStartMess_Output();
    while (g_iSignalRecv == 1) {
        (void)iRemainTimeChk();

        time_t lDeadline = time(NULL) + giPollWait;
        if (giPollWait <= 0)
            continue;
        /* The wait ends at the deadline, after giPollWait sleeps (should the clock be
         * set back), or at a stop signal, noticed within a second. */
        for (int iCount = 0;;) {
            if (g_iSignalRecv == 0)
                return;
            if (time(NULL) >= lDeadline)
                break;
            sleep(1);
            if (++iCount >= giPollWait)
                break;
        }
    }
}

int iRemainTimeChk(void)
{
    if (giIpCnt <= 0 || g_iSignalRecv == 0)
        return 0;
    int iResult = 0;
    for (int i = 0; i < giIpCnt; i++) {
        int iDone = 0;
        for (int iTry = 0; iTry < KO_ATTEMPTS && !iDone; iTry++) {
            if (g_iSignalRecv == 0)
                break;
            uint32_t uiTicks = 0;
            if (iGetInternalTime(stIpInfo[i].cIpAddr, &uiTicks, iTry) == 0) {
                vEvalController(&stIpInfo[i], uiTicks);
                iDone = 1;
            }
        }
        if (!iDone)
            iResult = 1;
        if (g_iSignalRecv == 0)
            break;
    }
    return iResult;
}

int iChkInternalTime(int iCtrlSide, uint32_t uiTicks, uint32_t *puiRemain)
{
    uint32_t uiLimit = iCtrlSide == CTRL_SIDE_A ? TICK_LIMIT_A : TICK_LIMIT_B;
    /* Unsigned on purpose: a count past the limit wraps to the time until the counter
     * comes round to the limit again. */
    uint32_t uiRemain = (uint32_t)(uiLimit - uiTicks) / TICKS_PER_SEC;
    *puiRemain = uiRemain;
    return uiRemain / SEC_PER_DAY < guiLTimeDay ? 1 : 0;
}

void vTimeCalc(uint32_t uiSec, int *piDay, int *piHour, int *piMin, int *piSec)
{
    *piDay = (int)(uiSec / SEC_PER_DAY);
    *piHour = (int)(uiSec % SEC_PER_DAY / 3600);
    *piMin = (int)(uiSec % 3600 / 60);
    *piSec = (int)(uiSec % 60);
}

int iFormatResetMess(char *pcBuf, size_t uiSize, const char *pcIpAddr, uint32_t uiRemain,
                     time_t lNow)
{
    int iDay, iHour, iMin, iSec;
    vTimeCalc(uiRemain, &iDay, &iHour, &iMin, &iSec);
    time_t lReset = lNow + (time_t)uiRemain;
    struct tm stTm;
    /* The zone as it is now: an operator may have changed it while we run. */
    tzset();
    if (localtime_r(&lReset, &stTm) == NULL)
        memset(&stTm, 0, sizeof(stTm));
    int iRet = snprintf(pcBuf, uiSize,
                        "%s Reset Time %ddays %02dhour %02dminute %02dsecond. "
                        "%04d/%02d/%02d %02d:%02d:%02d Reset.",
                        pcIpAddr, iDay, iHour, iMin, iSec, stTm.tm_year + 1900,
                        stTm.tm_mon + 1, stTm.tm_mday, stTm.tm_hour, stTm.tm_min,
                        stTm.tm_sec);
    return iFmtCut(iRet, uiSize) ? 1 : 0;
}

void vEvalController(const IPINFO *pstEntry, uint32_t uiTicks)
{
    uint32_t uiRemain = 0;
    int iWarning = iChkInternalTime(pstEntry->iCtrlSide, uiTicks, &uiRemain);
    char cMess[KO_MESS_SIZE];
    (void)iFormatResetMess(cMess, sizeof(cMess), pstEntry->cIpAddr, uiRemain, time(NULL));
    if (iWarning)
        vLogID1001_Output(cMess);
    else
        vLogID1000_Output(cMess);
}

/* Results reach the trace log always, and syslog as well when their key is "ON". */
static void vResultOutput(const char *pcTag, const char *pcMess, int iFlagOff,
                          const char *pcLevel)
{
    char cText[KO_EVENT_SIZE];
    snprintf(cText, sizeof(cText), "%s %s", pcTag, pcMess);
    if (iFlagOff == 0)
        vOutputSyslog(KO_EVENT_PRIORITY, cText, pcLevel);
    else
        (void)iTrcWriteLog(pcLevel, cText);
}

void vLogID1000_Output(const char *pcMess)
{
    vResultOutput(KO_TAG_INFO, pcMess, giKernelInfoFlg, KO_LEVEL_INFO);
}

void vLogID1001_Output(const char *pcMess)
{
    vResultOutput(KO_TAG_WARNING, pcMess, giKernelWarFlg, KO_LEVEL_WARNING);
}

void vStartMess_Output(void)
{
    char cText[KO_EVENT_SIZE];
    snprintf(cText, sizeof(cText), KO_DAEMON_NAME " %s " KO_START_WORDS, KO_VERSION);
    vOutputSyslog(KO_EVENT_PRIORITY, cText, KO_LEVEL_INFO);
}

void vOutputSyslog(int iPriority, const char *pcText, const char *pcLevel)
{
    int iSavedErrno = errno;
    /* The text may carry a controller's address or a path: it is sent as data. A system
     * log that has stopped reading costs this line, never the poll cycle. */
    (void)iSyslogSend(iPriority, KO_SYSLOG_IDENT, pcText);
    (void)iTrcWriteLog(pcLevel, pcText);
    errno = iSavedErrno;
}
