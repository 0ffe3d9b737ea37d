/* Writer of the daemon's trace log: a fixed-size file of 256-byte text records. */
#include "Trace.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "KelvoOrvisk00.h"
#include "KoFile.h"
#include "KoStr.h"
#include "SyslogSend.h"

/* Blanks are written in pieces of this size when the file is made or extended, so that
 * no megabyte has to be allocated for it. */
#define TRC_FILL_CHUNK 65536

static off_t lTrcFileBytes(void)
{
    return (off_t)giFileSize * KO_MIB;
}

/* Writes blanks from offset lFrom up to lTo. Returns 0, or -1 when a write fell short. */
static int iFillBlanks(int iFd, off_t lFrom, off_t lTo)
{
    static char cBlanks[TRC_FILL_CHUNK];
    if (cBlanks[0] != ' ')
        memset(cBlanks, ' ', sizeof(cBlanks));
    while (lFrom < lTo) {
        size_t uiPart = (size_t)(lTo - lFrom) < sizeof(cBlanks) ? (size_t)(lTo - lFrom)
                                                                : sizeof(cBlanks);
        ssize_t lDone = pwrite(iFd, cBlanks, uiPart, lFrom);
        if (lDone < 0 && errno == EINTR)
            continue;
        if (lDone <= 0)
            return -1;
        lFrom += lDone;
    }
    return 0;
}

/* Makes the log anew: a file of blanks at full size. Returns an open descriptor or -1.
 * A file that cannot be filled (a full disk) is removed again, so that no reader ever
 * finds a log shorter than its fixed size. */
static int iCreateLog(void)
{
    /* O_EXCL: never through a link that someone has put in the log's place. */
    int iFd = open(gcTraceName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (iFd < 0)
        return -1;
    if (iFillBlanks(iFd, 0, lTrcFileBytes()) != 0) {
        close(iFd);
        unlink(gcTraceName);
        return -1;
    }
    return iFd;
}

/* Set while the log is refused, so that the operator is told once, not at every
 * event; a log that can be written again clears it. */
static int giLogRefused;

/* Tells the system log (the trace log is what failed) that the log was refused. */
static void vReportRefusedLog(void)
{
    if (giLogRefused)
        return;
    giLogRefused = 1;
    char cText[KO_TRACE_NAME_SIZE + 64];
    snprintf(cText, sizeof(cText), "<EVENT=0x7d0:Error> %s File Open Error.", gcTraceName);
    (void)iSyslogSend(KO_EVENT_PRIORITY, KO_SYSLOG_IDENT, cText);
}

/* Opens the existing log for writing: a plain file of its own, never through a link,
 * never blocking (KoFile.h says why). A refused log gives -1 with EPERM and is reported;
 * a missing one gives -1 with ENOENT. */
static int iOpenLog(void)
{
    int iFd = iOpenPlainFile(gcTraceName, O_RDWR, 0);
    if (iFd < 0 && errno == EPERM)
        vReportRefusedLog();
    return iFd;
}

/* Someone else may have cut the log short or let it grow; mapping it as it is would
 * fault on the missing pages. Keep what it holds, pad it with blanks, cut the excess. */
static int iFitLogSize(int iFd)
{
    struct stat stInfo;
    if (fstat(iFd, &stInfo) != 0)
        return -1;
    off_t lWant = lTrcFileBytes();
    if (stInfo.st_size > lWant)
        return ftruncate(iFd, lWant);
    if (stInfo.st_size < lWant)
        return iFillBlanks(iFd, stInfo.st_size, lWant);
    return 0;
}

/* A slot is free when everything before its first NUL (or all of it) is blank. */
static int iSlotIsFree(const char *pcSlot)
{
    for (size_t i = 0; i < KO_RECORD_SIZE; i++) {
        if (pcSlot[i] == '\0')
            return 1;
        if (pcSlot[i] != ' ')
            return 0;
    }
    return 1;
}

void vTrcBuildRecord(char *pcRecord, long lSec, int iMilli, const char *pcLevel,
                     const char *pcText)
{
    memset(pcRecord, ' ', KO_RECORD_SIZE);

    time_t lTime = (time_t)lSec;
    struct tm stTm;
    char cStamp[64];
    /* The zone as it is now: an operator may have changed it while we run. */
    tzset();
    if (localtime_r(&lTime, &stTm) != NULL) {
        int iLen = snprintf(cStamp, sizeof(cStamp), "%04d/%02d/%02d %02d:%02d:%02d.%03d",
                            stTm.tm_year + 1900, stTm.tm_mon + 1, stTm.tm_mday,
                            stTm.tm_hour, stTm.tm_min, stTm.tm_sec, iMilli);
        if (iLen > 0)
            memcpy(pcRecord, cStamp, (size_t)iLen < KO_STAMP_LEN ? (size_t)iLen
                                                                   : KO_STAMP_LEN);
    }
    if (pcLevel != NULL)
        memcpy(pcRecord + KO_LEVEL_COL, pcLevel, strnlen(pcLevel, KO_LEVEL_LEN));
    if (pcText != NULL)
        memcpy(pcRecord + KO_TEXT_COL, pcText, strnlen(pcText, KO_TEXT_LEN));
    pcRecord[KO_RECORD_SIZE - 2] = '\r';
    pcRecord[KO_RECORD_SIZE - 1] = '\n';
}

int iTrcWriteLog(const char *pcLevel, const char *pcText)
{
    /* One reading of the clock, so that the seconds and the milliseconds agree. */
    struct timespec stNow;
    if (clock_gettime(CLOCK_REALTIME, &stNow) != 0)
        return 0;
    char cRecord[KO_RECORD_SIZE];
    vTrcBuildRecord(cRecord, (long)stNow.tv_sec, (int)(stNow.tv_nsec / 1000000), pcLevel,
                    pcText);

    int iFd = iOpenLog();
    if (iFd < 0 && errno == ENOENT)
        iFd = iCreateLog();
    if (iFd < 0)
        return 0;
    giLogRefused = 0;
    if (iFitLogSize(iFd) != 0) {
        close(iFd);
        return 0;
    }

    size_t uiBytes = (size_t)lTrcFileBytes();
    char *pcMap = (char *)mmap(NULL, uiBytes, PROT_READ | PROT_WRITE, MAP_SHARED, iFd, 0);
    if (pcMap == MAP_FAILED) {
        close(iFd);
        return 0;
    }

    size_t uiSlots = uiBytes / KO_RECORD_SIZE;
    size_t uiSlot = 0;
    while (uiSlot < uiSlots && !iSlotIsFree(pcMap + uiSlot * KO_RECORD_SIZE))
        uiSlot++;
    if (uiSlot == uiSlots) {
        /* Full: the oldest record gives way and the others move up by one. */
        memmove(pcMap, pcMap + KO_RECORD_SIZE, uiBytes - KO_RECORD_SIZE);
        uiSlot = uiSlots - 1;
    }
    memcpy(pcMap + uiSlot * KO_RECORD_SIZE, cRecord, KO_RECORD_SIZE);

    munmap(pcMap, uiBytes);
    close(iFd);
    return 1;
}
