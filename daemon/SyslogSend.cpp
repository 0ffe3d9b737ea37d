/* The daemon's line to the system log, sent without blocking. */
#include "SyslogSend.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "KoStr.h"

#define SLG_LOG_PATH "/dev/log"
#define SLG_CONSOLE_PATH "/dev/console"
/* Far more than the longest event text with its header. */
#define SLG_LINE_SIZE 2048

/* Set when a line found no room in time; cleared when a line is taken again. */
static int giSyslogStalled;

static long lMonotonicMs(void)
{
    struct timespec stNow;
    if (clock_gettime(CLOCK_MONOTONIC, &stNow) != 0)
        return 0;
    return (long)stNow.tv_sec * 1000 + stNow.tv_nsec / 1000000;
}

/* The header of the C library's syslog(): priority, local time in the C locale's
 * "%h %e %T" form. Returns the length of the whole line, and through *piTagAt where
 * the identifier begins (what the console gets). */
static int iFormatLine(char *pcLine, size_t uiSize, int iPriority, const char *pcIdent,
                       const char *pcText, int *piTagAt)
{
    static const char *const pcMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    /* The zone as it is now: an operator may have changed it while we run. */
    tzset();
    time_t lNow = time(NULL);
    struct tm stTm;
    if (localtime_r(&lNow, &stTm) == NULL)
        memset(&stTm, 0, sizeof(stTm));
    int iHead = snprintf(pcLine, uiSize, "<%d>%s %2d %02d:%02d:%02d ",
                         LOG_MAKEPRI(LOG_USER, iPriority & LOG_PRIMASK),
                         pcMonths[stTm.tm_mon >= 0 && stTm.tm_mon < 12 ? stTm.tm_mon : 0],
                         stTm.tm_mday, stTm.tm_hour, stTm.tm_min, stTm.tm_sec);
    if (iFmtCut(iHead, uiSize))
        return -1;
    int iRet = snprintf(pcLine + iHead, uiSize - (size_t)iHead, "%s[%d]: %s", pcIdent,
                        (int)getpid(), pcText);
    if (iRet < 0)
        return -1;
    *piTagAt = iHead;
    /* A cut line is still sent: the buffer holds far more than any event. */
    return iFmtCut(iRet, uiSize - (size_t)iHead) ? (int)uiSize - 1 : iHead + iRet;
}

/* Opens a connection to the system log: a datagram socket, or a stream socket where
 * /dev/log is one (as the C library does). Returns the socket or -1. */
static int iConnectLog(int *piStream)
{
    struct sockaddr_un stAddr;
    memset(&stAddr, 0, sizeof(stAddr));
    stAddr.sun_family = AF_UNIX;
    memcpy(stAddr.sun_path, SLG_LOG_PATH, sizeof(SLG_LOG_PATH));
    static const int iTypes[] = {SOCK_DGRAM, SOCK_STREAM};
    for (size_t i = 0; i < sizeof(iTypes) / sizeof(iTypes[0]); i++) {
        int iFd = socket(AF_UNIX, iTypes[i] | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (iFd < 0)
            return -1;
        if (connect(iFd, (const struct sockaddr *)&stAddr, sizeof(stAddr)) == 0) {
            *piStream = iTypes[i] == SOCK_STREAM;
            return iFd;
        }
        int iErr = errno;
        close(iFd);
        if (iErr != EPROTOTYPE)
            return -1;
    }
    return -1;
}

/* Sends the bytes, waiting for room up to lWaitMs in all. Returns 0 when all were
 * sent, 1 when the time ran out (or a signal came), -1 on an error. */
static int iSendWithin(int iFd, const char *pcData, size_t uiLen, long lWaitMs)
{
    size_t uiSent = 0;
    while (uiSent < uiLen) {
        ssize_t lDone = send(iFd, pcData + uiSent, uiLen - uiSent, MSG_NOSIGNAL);
        if (lDone > 0) {
            uiSent += (size_t)lDone;
            continue;
        }
        if (lDone < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        if (lWaitMs <= 0)
            return 1;
        struct pollfd stPoll = {iFd, POLLOUT, 0};
        long lStart = lMonotonicMs();
        /* A stop signal ends the wait too: the daemon is about to go. */
        if (poll(&stPoll, 1, (int)lWaitMs) <= 0)
            return 1;
        lWaitMs -= lMonotonicMs() - lStart;
    }
    return 0;
}

/* What LOG_CONS asks for when the system log cannot take a line: the line from the
 * identifier on, with CR LF, on the console; never waiting for it. */
static void vToConsole(const char *pcTail)
{
    int iFd = open(SLG_CONSOLE_PATH, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (iFd < 0)
        return;
    char cLine[SLG_LINE_SIZE + 2];
    int iRet = snprintf(cLine, sizeof(cLine), "%s\r\n", pcTail);
    if (!iFmtCut(iRet, sizeof(cLine)))
        (void)!write(iFd, cLine, (size_t)iRet);
    close(iFd);
}

int iSyslogSend(int iPriority, const char *pcIdent, const char *pcText)
{
    int iSavedErrno = errno;
    char cLine[SLG_LINE_SIZE];
    int iTagAt = 0;
    int iLen = iFormatLine(cLine, sizeof(cLine), iPriority, pcIdent, pcText, &iTagAt);
    if (iLen < 0) {
        errno = iSavedErrno;
        return 1;
    }
    int iStream = 0;
    int iFd = iConnectLog(&iStream);
    int iRet = -1;
    if (iFd >= 0) {
        /* On a stream the terminator marks the end of the line. */
        iRet = iSendWithin(iFd, cLine, (size_t)iLen + (iStream ? 1 : 0),
                           giSyslogStalled ? 0 : SLG_WAIT_MS);
        close(iFd);
    }
    if (iRet == 1)
        giSyslogStalled = 1;
    else if (iRet == 0)
        giSyslogStalled = 0;
    if (iRet != 0)
        vToConsole(cLine + iTagAt);
    errno = iSavedErrno;
    return iRet == 0 ? 0 : 1;
}
