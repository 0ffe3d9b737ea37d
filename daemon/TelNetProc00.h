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

/* What a reply to the tick command, of the form "value = <decimal> = 0x<hex>", yields. */
#define TEL_TICK_OK 0       /* a whole count */
#define TEL_TICK_NONE 1     /* no '=' after "value" on its line: no count to read */
#define TEL_TICK_CUT 2      /* the bytes end before the count does: more may follow */
#define TEL_TICK_DISAGREE 3 /* the decimal and the hexadecimal count differ */

/* Takes the tick count out of the uiLen bytes of a reply to the tick command. Returns
 * TEL_TICK_OK with the count (a hexadecimal count beyond 32 bits gives 4294967295),
 * or why there is none. The decimal and the hexadecimal count must agree modulo 2^32. */
int iParseTickReply(const char *pcReply, size_t uiLen, uint32_t *puiTicks);

/* Gives up to uiSize bytes more of a reply into pcBuf; 0 when no more will come. */
typedef size_t (*TEL_READ_MORE)(void *pvReader, char *pcBuf, size_t uiSize);

/* Reads on, into pcBuf of uiSize bytes holding *puiLen bytes of a reply, while the
 * count is cut short, making room by dropping what comes before "value". Returns what
 * iParseTickReply says of the reply at the end; TEL_TICK_CUT when no more came. */
int iCollectTickReply(char *pcBuf, size_t uiSize, size_t *puiLen, TEL_READ_MORE pfReadMore,
                      void *pvReader, uint32_t *puiTicks);

#endif
