/* The controller dialogue: log in to a controller's shell on port 23 and read its tick
 * count. */
#include "TelNetProc00.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "KelvoOrvisk00.h"

/* The login dialogue: what is sent (then CR LF) and what the reply must hold. */
static const struct {
    const char *pcSend;
    const char *pcExpect;
} stDialogue[] = {
    {"shellUsr", "Password:"},
    {"kq7ee&r2", "->"},
    {"vxAbsTicks", "value"},
};
#define TEL_STEPS 3
#define TEL_TICK_STEP 2

/* The readiness waits of one step share this budget; the pauses do not count. The
 * connection has a budget of the same size of its own. */
#define TEL_STEP_BUDGET_MS 10000
/* Every wait looks at the stop flag at least this often, so that a stop request that
 * comes just before a wait begins still ends it within a second. */
#define TEL_SLICE_MS 1000
/* The controller is given this long to answer before its reply is read. */
#define TEL_PAUSE_SEC 1
#define TEL_READ_TRIES 3
/* Room for the longest event with an address of 15 characters, and more. */
#define TEL_EVENT_SIZE 512

/* "value", a blank, '=' and a blank come before the decimal count. */
#define TEL_VALUE_SKIP 8

static void vReport(int iAttempt, const char *pcFormat, ...)
    __attribute__((format(printf, 2, 3)));

/* Writes a failure's event, formatted as printf does, when this is the attempt that
 * tells: the last one. The earlier attempts fail silently and leave it to the next. */
static void vReport(int iAttempt, const char *pcFormat, ...)
{
    if (iAttempt < KO_LAST_ATTEMPT)
        return;
    char cText[TEL_EVENT_SIZE];
    va_list stArgs;
    va_start(stArgs, pcFormat);
    vsnprintf(cText, sizeof(cText), pcFormat, stArgs);
    va_end(stArgs);
    vOutputSyslog(KO_EVENT_PRIORITY, cText, KO_LEVEL_ERROR);
}

static long lMonotonicMs(void)
{
    struct timespec stNow;
    if (clock_gettime(CLOCK_MONOTONIC, &stNow) != 0)
        return 0;
    return (long)stNow.tv_sec * 1000 + stNow.tv_nsec / 1000000;
}

/* Waits until the socket is ready for sEvents, spending from *plBudgetMs what the wait
 * takes. Returns 1 when ready (an error or hang-up counts: the call that follows tells
 * it), 0 when the budget runs out or a stop is requested. */
static int iWaitReady(int iSock, short sEvents, long *plBudgetMs)
{
    for (;;) {
        if (g_iSignalRecv == 0 || *plBudgetMs <= 0)
            return 0;
        struct pollfd stPoll = {iSock, sEvents, 0};
        long lSliceMs = *plBudgetMs < TEL_SLICE_MS ? *plBudgetMs : TEL_SLICE_MS;
        long lStart = lMonotonicMs();
        int iRet = poll(&stPoll, 1, (int)lSliceMs);
        int iErr = errno;
        *plBudgetMs -= lMonotonicMs() - lStart;
        errno = iErr;
        if (iRet > 0)
            return 1;
        if (iRet < 0 && errno != EINTR)
            return 0;
    }
}

/* Connects the non-blocking socket within its budget. Returns 0, or the error number:
 * ETIMEDOUT when the budget ran out (a controller behind a firewall that drops the
 * connection request would otherwise hold us for minutes), EINTR on a stop request. */
static int iConnectWithin(int iSock, const struct sockaddr_in *pstAddr)
{
    if (connect(iSock, (const struct sockaddr *)pstAddr, sizeof(*pstAddr)) == 0)
        return 0;
    if (errno != EINPROGRESS)
        return errno;
    long lBudgetMs = TEL_STEP_BUDGET_MS;
    if (!iWaitReady(iSock, POLLOUT, &lBudgetMs))
        return g_iSignalRecv == 0 ? EINTR : ETIMEDOUT;
    int iErr = 0;
    socklen_t uiErrLen = sizeof(iErr);
    if (getsockopt(iSock, SOL_SOCKET, SO_ERROR, &iErr, &uiErrLen) != 0)
        return errno;
    return iErr;
}

int iConnectSocket(const char *pcIpAddr, const char *pcPort, int *piSock, int iAttempt)
{
    struct sockaddr_in stAddr;
    memset(&stAddr, 0, sizeof(stAddr));
    stAddr.sin_family = AF_INET;
    uint32_t uiAddr = 0;
    if (iParseIpv4(pcIpAddr, &uiAddr) != 0) {
        vReport(iAttempt,
                "<EVENT=0xbb8:Error> IP Address change error.(IP Address=%s)(ErrCode=%d)",
                pcIpAddr, errno);
        return 1;
    }
    stAddr.sin_addr.s_addr = uiAddr;
    stAddr.sin_port = htons((uint16_t)strtol(pcPort, NULL, 10));

    /* Non-blocking throughout: every wait of the dialogue is a poll with a budget. */
    int iSock = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (iSock < 0) {
        vReport(iAttempt, "<EVENT=0xbb9:Error> Socket open error.(IP Address=%s)(ErrCode=%d)",
                pcIpAddr, errno);
        return 1;
    }
    int iErr = iConnectWithin(iSock, &stAddr);
    if (iErr != 0) {
        close(iSock);
        vReport(iAttempt,
                "<EVENT=0xbba:Error> Socket connect error.(IP Address=%s)(ErrCode=%d)",
                pcIpAddr, iErr);
        return 1;
    }
    *piSock = iSock;
    return 0;
}

ssize_t iSendData(int iSock, const char *pcText)
{
    /* A controller that has reset the connection must fail this send, not raise a
     * SIGPIPE that would end the daemon. */
    return send(iSock, pcText, strlen(pcText), MSG_NOSIGNAL);
}

ssize_t iReceiveData(int iSock, char *pcBuf, size_t uiSize)
{
    return recv(iSock, pcBuf, uiSize, 0);
}

/* Before the user name: the greeting and login prompt are read and ignored, so that
 * only what follows the user name counts. */
static int iSkipGreeting(int iSock, char *pcRcvBuf, const char *pcIpAddr, int iAttempt,
                         long *plBudgetMs)
{
    sleep(TEL_PAUSE_SEC);
    if (!iWaitReady(iSock, POLLIN, plBudgetMs)) {
        vReport(iAttempt,
                "<EVENT=0xbbb:Error> Receiving disabled state(1).(IP Address=%s)(ErrorCode=%d)",
                pcIpAddr, errno);
        return 1;
    }
    (void)iReceiveData(iSock, pcRcvBuf, TEL_BUF_SIZE);
    return 0;
}

/* Sends the step's text and CR LF in one call. */
static int iSendStep(int iSock, int iStep, char *pcSendBuf, const char *pcIpAddr,
                     int iAttempt, long *plBudgetMs)
{
    memset(pcSendBuf, 0, TEL_BUF_SIZE);
    snprintf(pcSendBuf, TEL_BUF_SIZE, "%s\r\n", stDialogue[iStep].pcSend);
    if (!iWaitReady(iSock, POLLOUT, plBudgetMs)) {
        vReport(iAttempt,
                "<EVENT=0xbbc:Error> Sending disabled state.(IP Address=%s)(Send Data=%d)"
                "(ErrorCode=%d)",
                pcIpAddr, iStep, errno);
        return 1;
    }
    if (iSendData(iSock, pcSendBuf) < (ssize_t)strlen(pcSendBuf)) {
        vReport(iAttempt,
                "<EVENT=0xbbd:Error> Failed to send data.(IP Address=%s)(Send Data=%d)"
                "(ErrorCode=%d)",
                pcIpAddr, iStep, errno);
        return 1;
    }
    return 0;
}

/* Where the rest of a cut reply comes from: the socket, within the step's budget. */
typedef struct {
    int iSock;
    long *plBudgetMs;
} TEL_SOCK_READER;

static size_t uiReadMoreFromSocket(void *pvReader, char *pcBuf, size_t uiSize)
{
    TEL_SOCK_READER *pstReader = (TEL_SOCK_READER *)pvReader;
    if (!iWaitReady(pstReader->iSock, POLLIN, pstReader->plBudgetMs))
        return 0;
    ssize_t lGot = iReceiveData(pstReader->iSock, pcBuf, uiSize);
    return lGot > 0 ? (size_t)lGot : 0;
}

/* Reads the step's reply: the expected text has to be in the first read that returns
 * data. Failed reads are tried again after a pause, three times in all. The reply to
 * the tick command is then read on until its count is whole. */
static int iReadReply(int iSock, int iStep, char *pcRcvBuf, const char *pcIpAddr,
                      int iAttempt, long *plBudgetMs, size_t *puiRcvLen)
{
    for (int iTry = 0; iTry < TEL_READ_TRIES; iTry++) {
        memset(pcRcvBuf, 0, TEL_BUF_SIZE);
        if (!iWaitReady(iSock, POLLIN, plBudgetMs)) {
            vReport(iAttempt,
                    "<EVENT=0xbbb:Error> Receiving disabled state(2).(IP Address=%s)"
                    "(Send Data=%d)(ErrorCode=%d)",
                    pcIpAddr, iStep, errno);
            return 1;
        }
        ssize_t lGot = iReceiveData(iSock, pcRcvBuf, TEL_BUF_SIZE);
        if (lGot < 0) {
            if (iTry + 1 < TEL_READ_TRIES)
                sleep(TEL_PAUSE_SEC);
            continue;
        }
        size_t uiLen = (size_t)lGot;
        const char *pcExpect = stDialogue[iStep].pcExpect;
        int iValid = memmem(pcRcvBuf, uiLen, pcExpect, strlen(pcExpect)) != NULL;
        if (iValid && iStep == TEL_TICK_STEP) {
            TEL_SOCK_READER stReader = {iSock, plBudgetMs};
            uint32_t uiTicks = 0;
            iValid = iCollectTickReply(pcRcvBuf, TEL_BUF_SIZE, &uiLen, uiReadMoreFromSocket,
                                       &stReader, &uiTicks) == TEL_TICK_OK;
        }
        if (iValid) {
            *puiRcvLen = uiLen;
            return 0;
        }
        vReport(iAttempt,
                "<EVENT=0xbbf:Error> Receive Data is invalid.(IP Address=%s)(Send Data=%d)",
                pcIpAddr, iStep);
        return 1;
    }
    vReport(iAttempt,
            "<EVENT=0xbbe:Error> Failed to receive data.(IP Address=%s)(Send Data=%d)"
            "(ErrorCode=%d)",
            pcIpAddr, iStep, errno);
    return 1;
}

int iSendRcvProc(int iSock, int iStep, char *pcSendBuf, char *pcRcvBuf, const char *pcIpAddr,
                 int iAttempt, size_t *puiRcvLen)
{
    /* The readiness waits of the step share one budget; the pauses do not count. */
    long lBudgetMs = TEL_STEP_BUDGET_MS;
    *puiRcvLen = 0;
    if (iStep == 0 && iSkipGreeting(iSock, pcRcvBuf, pcIpAddr, iAttempt, &lBudgetMs) != 0)
        return 1;
    if (iSendStep(iSock, iStep, pcSendBuf, pcIpAddr, iAttempt, &lBudgetMs) != 0)
        return 1;
    sleep(TEL_PAUSE_SEC);
    return iReadReply(iSock, iStep, pcRcvBuf, pcIpAddr, iAttempt, &lBudgetMs, puiRcvLen);
}

static int iHexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

static int iIsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

static int iHasLineEnd(const char *pcFrom, const char *pcEnd)
{
    for (; pcFrom < pcEnd; pcFrom++)
        if (*pcFrom == '\r' || *pcFrom == '\n')
            return 1;
    return 0;
}

/* Reads the decimal count printed before the hexadecimal one: blanks, an optional
 * sign, digits and blanks, nothing else. Returns 1 with the count modulo 2^32 (a
 * negative count as the 32-bit pattern it prints), 0 when the text is no such number. */
static int iDecimalMod32(const char *pcFrom, const char *pcTo, uint32_t *puiValue)
{
    while (pcFrom < pcTo && iIsBlank(*pcFrom))
        pcFrom++;
    while (pcTo > pcFrom && iIsBlank(pcTo[-1]))
        pcTo--;
    int iNegative = 0;
    if (pcFrom < pcTo && (*pcFrom == '-' || *pcFrom == '+'))
        iNegative = *pcFrom++ == '-';
    if (pcFrom == pcTo)
        return 0;
    uint32_t uiValue = 0;
    for (; pcFrom < pcTo; pcFrom++) {
        if (*pcFrom < '0' || *pcFrom > '9')
            return 0;
        uiValue = uiValue * 10u + (uint32_t)(*pcFrom - '0'); /* wraps: modulo 2^32 */
    }
    *puiValue = iNegative ? 0u - uiValue : uiValue;
    return 1;
}

int iParseTickReply(const char *pcReply, size_t uiLen, uint32_t *puiTicks)
{
    const char *pcEnd = pcReply + uiLen;
    const char *pcValue = (const char *)memmem(pcReply, uiLen, "value", 5);
    if (pcValue == NULL)
        return TEL_TICK_NONE;
    /* Until its line has ended, a reply that stops short of its count may still get it. */
    int iCutShort = !iHasLineEnd(pcValue, pcEnd);
    if ((size_t)(pcEnd - pcValue) < TEL_VALUE_SKIP)
        return iCutShort ? TEL_TICK_CUT : TEL_TICK_NONE;
    const char *pcFrom = pcValue + TEL_VALUE_SKIP;
    const char *pcEq = (const char *)memchr(pcFrom, '=', (size_t)(pcEnd - pcFrom));
    if (pcEq == NULL)
        return iCutShort ? TEL_TICK_CUT : TEL_TICK_NONE;

    /* Past the '=' and the character behind it comes the count in hexadecimal. Digits
     * that run to the end of the bytes received may go on in bytes still to come. */
    const char *pcPos = pcEq + 2 <= pcEnd ? pcEq + 2 : pcEnd;
    while (pcPos < pcEnd && iIsBlank(*pcPos))
        pcPos++;
    if (pcPos == pcEnd)
        return TEL_TICK_CUT;
    if (pcPos[0] == '0' && pcEnd - pcPos >= 2 && (pcPos[1] == 'x' || pcPos[1] == 'X')) {
        if (pcEnd - pcPos == 2)
            return TEL_TICK_CUT;
        if (iHexDigit(pcPos[2]) >= 0)
            pcPos += 2;
    }
    uint64_t ulCount = 0;
    uint32_t uiMod32 = 0;
    for (; pcPos < pcEnd && iHexDigit(*pcPos) >= 0; pcPos++) {
        uiMod32 = uiMod32 * 16u + (uint32_t)iHexDigit(*pcPos);
        ulCount = ulCount * 16 + (uint64_t)iHexDigit(*pcPos);
        if (ulCount > UINT32_MAX)
            ulCount = (uint64_t)UINT32_MAX + 1; /* saturate; stays "does not fit" */
    }
    if (pcPos == pcEnd)
        return TEL_TICK_CUT;

    /* Both counts are printed: a reply whose two counts disagree is not believed. */
    uint32_t uiDecimal = 0;
    if (iDecimalMod32(pcFrom, pcEq, &uiDecimal) && uiDecimal != uiMod32)
        return TEL_TICK_DISAGREE;
    *puiTicks = ulCount > UINT32_MAX ? UINT32_MAX : (uint32_t)ulCount;
    return TEL_TICK_OK;
}

int iCollectTickReply(char *pcBuf, size_t uiSize, size_t *puiLen, TEL_READ_MORE pfReadMore,
                      void *pvReader, uint32_t *puiTicks)
{
    for (;;) {
        int iState = iParseTickReply(pcBuf, *puiLen, puiTicks);
        if (iState != TEL_TICK_CUT)
            return iState;
        if (*puiLen >= uiSize) {
            /* Full: keep the reply from its "value" on, which the count needs. */
            const char *pcValue = (const char *)memmem(pcBuf, *puiLen, "value", 5);
            if (pcValue == NULL || pcValue == pcBuf)
                return TEL_TICK_CUT;
            size_t uiDrop = (size_t)(pcValue - pcBuf);
            memmove(pcBuf, pcValue, *puiLen - uiDrop);
            *puiLen -= uiDrop;
        }
        size_t uiGot = pfReadMore(pvReader, pcBuf + *puiLen, uiSize - *puiLen);
        if (uiGot == 0)
            return TEL_TICK_CUT;
        *puiLen += uiGot;
    }
}

int iGetInternalTime(const char *pcIpAddr, uint32_t *puiTicks, int iAttempt)
{
    int iSock = -1;
    if (iConnectSocket(pcIpAddr, TEL_PORT, &iSock, iAttempt) != 0)
        return 1;

    char cSendBuf[TEL_BUF_SIZE];
    char cRcvBuf[TEL_BUF_SIZE];
    size_t uiRcvLen = 0;
    int iFailed = 0;
    for (int iStep = 0; iStep < TEL_STEPS && !iFailed; iStep++)
        iFailed = iSendRcvProc(iSock, iStep, cSendBuf, cRcvBuf, pcIpAddr, iAttempt, &uiRcvLen);

    shutdown(iSock, SHUT_RDWR);
    close(iSock);
    if (iFailed)
        return 1;

    if (iParseTickReply(cRcvBuf, uiRcvLen, puiTicks) != TEL_TICK_OK) {
        vReport(iAttempt,
                "<EVENT=0xbbf:Error> Receive Data is invalid.(IP Address=%s)(Send Data=%d)",
                pcIpAddr, TEL_TICK_STEP);
        return 1;
    }
    return 0;
}
