/* The controller dialogue: log in to a controller's shell on port 23 and read its tick
 * count. */
#include "TelNetProc00.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdarg.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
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

/* The readiness waits of one step share this budget; the pauses do not count. */
#define TEL_STEP_BUDGET_SEC 10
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

    int iSock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (iSock < 0) {
        vReport(iAttempt, "<EVENT=0xbb9:Error> Socket open error.(IP Address=%s)(ErrCode=%d)",
                pcIpAddr, errno);
        return 1;
    }
    if (connect(iSock, (struct sockaddr *)&stAddr, sizeof(stAddr)) != 0) {
        int iErr = errno;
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

/* Waits until the socket is readable (or writable), spending from the step's budget:
 * select leaves in stTimeout the time it did not use. Returns 1 when ready. */
static int iWaitReady(int iSock, int iWrite, struct timeval *pstTimeout)
{
    if (iSock < 0 || iSock >= FD_SETSIZE)
        return 0;
    fd_set stSet;
    FD_ZERO(&stSet);
    FD_SET(iSock, &stSet);
    int iRet = select(iSock + 1, iWrite ? NULL : &stSet, iWrite ? &stSet : NULL, NULL,
                      pstTimeout);
    return iRet > 0 && FD_ISSET(iSock, &stSet);
}

/* Before the user name: the greeting and login prompt are read and ignored, so that
 * only what follows the user name counts. */
static int iSkipGreeting(int iSock, char *pcRcvBuf, const char *pcIpAddr, int iAttempt,
                         struct timeval *pstTimeout)
{
    sleep(TEL_PAUSE_SEC);
    if (!iWaitReady(iSock, 0, pstTimeout)) {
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
                     int iAttempt, struct timeval *pstTimeout)
{
    memset(pcSendBuf, 0, TEL_BUF_SIZE);
    snprintf(pcSendBuf, TEL_BUF_SIZE, "%s\r\n", stDialogue[iStep].pcSend);
    if (!iWaitReady(iSock, 1, pstTimeout)) {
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

/* Reads the step's reply: one read that returns data is the whole reply, and an
 * expected text that comes later is missed. Failed reads are tried again after a
 * pause, three times in all. */
static int iReadReply(int iSock, int iStep, char *pcRcvBuf, const char *pcIpAddr,
                      int iAttempt, struct timeval *pstTimeout, size_t *puiRcvLen)
{
    for (int iTry = 0; iTry < TEL_READ_TRIES; iTry++) {
        memset(pcRcvBuf, 0, TEL_BUF_SIZE);
        if (!iWaitReady(iSock, 0, pstTimeout)) {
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
        const char *pcExpect = stDialogue[iStep].pcExpect;
        if (memmem(pcRcvBuf, (size_t)lGot, pcExpect, strlen(pcExpect)) != NULL) {
            *puiRcvLen = (size_t)lGot;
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
    struct timeval stTimeout = {TEL_STEP_BUDGET_SEC, 0};
    *puiRcvLen = 0;
    if (iStep == 0 && iSkipGreeting(iSock, pcRcvBuf, pcIpAddr, iAttempt, &stTimeout) != 0)
        return 1;
    if (iSendStep(iSock, iStep, pcSendBuf, pcIpAddr, iAttempt, &stTimeout) != 0)
        return 1;
    sleep(TEL_PAUSE_SEC);
    return iReadReply(iSock, iStep, pcRcvBuf, pcIpAddr, iAttempt, &stTimeout, puiRcvLen);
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

int iParseTickReply(const char *pcReply, size_t uiLen, uint32_t *puiTicks)
{
    const char *pcEnd = pcReply + uiLen;
    const char *pcValue = (const char *)memmem(pcReply, uiLen, "value", 5);
    if (pcValue == NULL || (size_t)(pcEnd - pcValue) < TEL_VALUE_SKIP)
        return 1;
    const char *pcFrom = pcValue + TEL_VALUE_SKIP;
    const char *pcEq = (const char *)memchr(pcFrom, '=', (size_t)(pcEnd - pcFrom));
    if (pcEq == NULL)
        return 1;
    /* Past the '=' and the blank behind it comes the count in hexadecimal. */
    const char *pcPos = pcEq + 2 <= pcEnd ? pcEq + 2 : pcEnd;
    while (pcPos < pcEnd && iIsBlank(*pcPos))
        pcPos++;
    if (pcEnd - pcPos >= 3 && pcPos[0] == '0' && (pcPos[1] == 'x' || pcPos[1] == 'X') &&
        iHexDigit(pcPos[2]) >= 0)
        pcPos += 2;
    uint64_t ulCount = 0;
    for (; pcPos < pcEnd && iHexDigit(*pcPos) >= 0; pcPos++) {
        ulCount = ulCount * 16 + (uint64_t)iHexDigit(*pcPos);
        if (ulCount > UINT32_MAX)
            ulCount = (uint64_t)UINT32_MAX + 1; /* saturate; stays "does not fit" */
    }
    *puiTicks = ulCount > UINT32_MAX ? UINT32_MAX : (uint32_t)ulCount;
    return 0;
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

    if (iParseTickReply(cRcvBuf, uiRcvLen, puiTicks) != 0) {
        /* "value" with no count behind it within the reply. */
        vReport(iAttempt,
                "<EVENT=0xbbf:Error> Receive Data is invalid.(IP Address=%s)(Send Data=%d)",
                pcIpAddr, TEL_STEPS - 1);
        return 1;
    }
    return 0;
}
