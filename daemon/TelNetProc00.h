/* The controller dialogue: log in to a controller's shell on port 23 and read its tick
 * count. */
#ifndef KO_DAEMON_TELNETPROC00_H
#define KO_DAEMON_TELNETPROC00_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "KoIpv4.h"

#define TEL_PORT "23"
#define TEL_BUF_SIZE 2048

int iGetInternalTime(const char *pcIpAddr, uint32_t *puiTicks, int iAttempt);
int iConnectSocket(const char *pcIpAddr, const char *pcPort, int *piSock, int iAttempt);
int iSendRcvProc(int iSock, int iStep, char *pcSendBuf, char *pcRcvBuf, const char *pcIpAddr,
                 int iAttempt, size_t *puiRcvLen);
ssize_t iSendData(int iSock, const char *pcText);
ssize_t iReceiveData(int iSock, char *pcBuf, size_t uiSize);

/* Takes the tick count out of the uiLen bytes of a reply to the tick command, of the
 * form "value = <decimal> = 0x<hex>". Returns 0 with the count, 1 when the reply has no
 * '=' after its "value" to read a count from. */
int iParseTickReply(const char *pcReply, size_t uiLen, uint32_t *puiTicks);

#endif
