/* Reading the daemon's log while the daemon may write it: one pass of plain reads
 * from a descriptor of our own, never a lock or a mapping, so the writer is never held
 * up. A write that moves the records up (the full log) while we read is seen by the
 * part of the newest records reading otherwise at the end of the pass: the pass is made
 * again. A record caught half written fails the format check and is left out. The pass
 * goes from the newest record back and stops once it has what it needs. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KelvoOrviskCheck00.h"
#include "KoLogRecord.h"
#include "KoStr.h"

/* Read in pieces of 64 records: the whole file is never held. */
#define CHK_CHUNK_RECORDS 64
#define CHK_READ_PASSES 16
/* Open addressing over the configured addresses, twice the controllers at most. */
#define CHK_HASH_SIZE 512

static char gcChunk[CHK_CHUNK_RECORDS * KO_RECORD_SIZE];
static char gcAgain[CHK_CHUNK_RECORDS * KO_RECORD_SIZE];
/* The addresses sit in the table itself, so that a lookup touches one line of it. */
static struct {
    int iCtrl; /* the first controller with this address, or -1 */
    unsigned uiLen;
    char cAddr[IPADDR_SIZE];
} gstHash[CHK_HASH_SIZE];
/* The next controller with the same address (duplicates in the settings), or -1. */
static int giSameAddr[IPINFO_MAX];

/* An address is at most 15 bytes: two words of it, mixed. */
static unsigned uiHashText(const char *pc, size_t uiLen)
{
    uint64_t uiWord[2] = {0, 0};
    memcpy(uiWord, pc, uiLen < sizeof(uiWord) ? uiLen : sizeof(uiWord));
    /* A product's high bits depend on all the bits below them: they are the ones kept. */
    uint64_t uiMix = (uiWord[0] * 0x9E3779B97F4A7C15ull) ^ (uiWord[1] * 0xC2B2AE3D27D4EB4Full) ^ uiLen;
    uiMix ^= uiMix >> 32;
    uiMix *= 0xFF51AFD7ED558CCDull;
    return (unsigned)(uiMix >> 40);
}

static void vBuildHash(const CHKDATA *pstData)
{
    for (int i = 0; i < CHK_HASH_SIZE; i++)
        gstHash[i].iCtrl = -1;
    for (int i = 0; i < pstData->iCtrlCnt; i++) {
        giSameAddr[i] = -1;
        const CHKCTRL *pstCtrl = &pstData->stCtrl[i];
        unsigned uiAt = uiHashText(pstCtrl->cIpAddr, pstCtrl->uiAddrLen) % CHK_HASH_SIZE;
        for (;;) {
            int iHave = gstHash[uiAt].iCtrl;
            if (iHave < 0) {
                gstHash[uiAt].iCtrl = i;
                gstHash[uiAt].uiLen = (unsigned)pstCtrl->uiAddrLen;
                memcpy(gstHash[uiAt].cAddr, pstCtrl->cIpAddr, IPADDR_SIZE);
                break;
            }
            if (strcmp(pstData->stCtrl[iHave].cIpAddr, pstCtrl->cIpAddr) == 0) {
                while (giSameAddr[iHave] >= 0)
                    iHave = giSameAddr[iHave];
                giSameAddr[iHave] = i;
                break;
            }
            uiAt = (uiAt + 1) % CHK_HASH_SIZE;
        }
    }
}

/* The first controller with this address, or -1. */
static int iFindCtrl(const char *pcAddr, size_t uiLen)
{
    unsigned uiAt = uiHashText(pcAddr, uiLen) % CHK_HASH_SIZE;
    for (;;) {
        if (gstHash[uiAt].iCtrl < 0)
            return -1;
        if (gstHash[uiAt].uiLen == uiLen && memcmp(gstHash[uiAt].cAddr, pcAddr, uiLen) == 0)
            return gstHash[uiAt].iCtrl;
        uiAt = (uiAt + 1) % CHK_HASH_SIZE;
    }
}

static int iTakeNumber(const char **ppc, const char *pcEnd, int iMinDigits, int iMaxDigits,
                       long long *pllValue)
{
    const char *pc = *ppc;
    long long llValue = 0;
    int iDigits = 0;
    while (pc < pcEnd && *pc >= '0' && *pc <= '9' && iDigits < iMaxDigits) {
        llValue = llValue * 10 + (*pc - '0');
        pc++;
        iDigits++;
    }
    if (iDigits < iMinDigits)
        return 1;
    *ppc = pc;
    *pllValue = llValue;
    return 0;
}

static int iTakeWordN(const char **ppc, const char *pcEnd, const char *pcWord, size_t uiLen)
{
    if ((size_t)(pcEnd - *ppc) < uiLen || memcmp(*ppc, pcWord, uiLen) != 0)
        return 1;
    *ppc += uiLen;
    return 0;
}

#define iTakeWord(ppc, pcEnd, pcLiteral) iTakeWordN(ppc, pcEnd, pcLiteral, sizeof(pcLiteral) - 1)

/* Where the address of a result text begins and how long the text before it is; 0
 * when the text is no result. */
static size_t uiResultTagLen(const char *pcText, size_t uiLen)
{
    static const char cInfo[] = KO_TAG_INFO " ";
    static const char cWarn[] = KO_TAG_WARNING " ";
    if (uiLen > sizeof(cInfo) - 1 && memcmp(pcText, cInfo, sizeof(cInfo) - 1) == 0)
        return sizeof(cInfo) - 1;
    if (uiLen > sizeof(cWarn) - 1 && memcmp(pcText, cWarn, sizeof(cWarn) - 1) == 0)
        return sizeof(cWarn) - 1;
    return 0;
}

int iChkParseResultTail(const char *pcText, size_t uiLen, long long *pllRemain)
{
    const char *pc = pcText;
    const char *pcEnd = pcText + uiLen;
    /* " Reset Time %ddays %02dhour %02dminute %02dsecond. %04d/%02d/%02d %02d:%02d:%02d
     * Reset." */
#define CHK_FIELD(pcText, iMin, iMax) {pcText, sizeof(pcText) - 1, iMin, iMax}
    static const struct {
        const char *pcBefore;
        size_t uiLen;
        int iMin, iMax;
    } stFields[] = {
        CHK_FIELD(" Reset Time ", 1, 3), CHK_FIELD("days ", 2, 2),    CHK_FIELD("hour ", 2, 2),
        CHK_FIELD("minute ", 2, 2),      CHK_FIELD("second. ", 4, 4), CHK_FIELD("/", 2, 2),
        CHK_FIELD("/", 2, 2),            CHK_FIELD(" ", 2, 2),        CHK_FIELD(":", 2, 2),
        CHK_FIELD(":", 2, 2),
    };
    long long llValue[10];
    for (int i = 0; i < 10; i++)
        if (iTakeWordN(&pc, pcEnd, stFields[i].pcBefore, stFields[i].uiLen) != 0 ||
            iTakeNumber(&pc, pcEnd, stFields[i].iMin, stFields[i].iMax, &llValue[i]) != 0)
            return 1;
    if (iTakeWord(&pc, pcEnd, " Reset.") != 0 || pc != pcEnd)
        return 1;
    if (llValue[1] > 23 || llValue[2] > 59 || llValue[3] > 59)
        return 1;
    *pllRemain = llValue[0] * 86400 + llValue[1] * 3600 + llValue[2] * 60 + llValue[3];
    return 0;
}

/* The address of a result text: its place and length; 0 when there is none. */
static size_t uiResultAddr(const char *pcText, size_t uiLen, const char **ppcAddr)
{
    size_t uiTag = uiResultTagLen(pcText, uiLen);
    if (uiTag == 0)
        return 0;
    const char *pcAddr = pcText + uiTag;
    size_t uiRest = uiLen - uiTag;
    const char *pcBlank = (const char *)memchr(pcAddr, ' ', uiRest < IPADDR_SIZE ? uiRest : IPADDR_SIZE);
    if (pcBlank == NULL || pcBlank == pcAddr)
        return 0;
    *ppcAddr = pcAddr;
    return (size_t)(pcBlank - pcAddr);
}

int iChkParseResult(const char *pcText, size_t uiLen, char *pcAddr, long long *pllRemain)
{
    const char *pcAt = NULL;
    size_t uiAddrLen = uiResultAddr(pcText, uiLen, &pcAt);
    if (uiAddrLen == 0)
        return 1;
    memcpy(pcAddr, pcAt, uiAddrLen);
    pcAddr[uiAddrLen] = '\0';
    const char *pcTail = pcAt + uiAddrLen;
    return iChkParseResultTail(pcTail, (size_t)(pcText + uiLen - pcTail), pllRemain);
}

int iChkErrorAddr(const char *pcText, size_t uiLen, char *pcAddr)
{
    static const char cKey[] = "(IP Address=";
    const char *pcAt = (const char *)memmem(pcText, uiLen, cKey, sizeof(cKey) - 1);
    if (pcAt == NULL)
        return 1;
    pcAt += sizeof(cKey) - 1;
    size_t uiRest = uiLen - (size_t)(pcAt - pcText);
    /* The address text is the daemon's settings value, which may itself hold a ')'
     * when it is not an address at all: the tag after it ends it. */
    const char *pcClose = (const char *)memmem(pcAt, uiRest, ")(", 2);
    if (pcClose == NULL)
        return 1;
    size_t uiAddrLen = (size_t)(pcClose - pcAt);
    if (uiAddrLen >= IPADDR_SIZE)
        return 1;
    memcpy(pcAddr, pcAt, uiAddrLen);
    pcAddr[uiAddrLen] = '\0';
    return 0;
}

static void vKeep(CHKREC *pstKeep, const char *pcSlot, long lOrder, int iClockBack)
{
    pstKeep->iValid = 1;
    pstKeep->lOrder = lOrder;
    pstKeep->iClockBack = iClockBack;
    memcpy(pstKeep->cStamp, pcSlot, KO_STAMP_LEN);
    pstKeep->cStamp[KO_STAMP_LEN] = '\0';
}

/* State of one pass over the records, newest first. */
typedef struct {
    long lRecordsSeen;
    long lBadAt;        /* slot of a record out of format, or -1 */
    long lNewestUsed;   /* slot of the newest record, good or bad, or -1 */
    int iUnresolved;    /* controllers whose newest result is not found yet */
    int iDaemonKnown;   /* a record of a running daemon is found: older daemon errors
                         * were followed by a new start */
    const char *pcLater; /* the record after, in the chunk or in cLater */
    char cLater[KO_RECORD_SIZE];
} CHKSCAN;

static void vTakeResult(CHKDATA *pstData, CHKSCAN *pstScan, const KOLOGREC *pstRec, long lCode,
                        const char *pcSlot, long lSlot)
{
    /* Only the address is read now; the rest of the newest result at the end. */
    const char *pcAddr = NULL;
    size_t uiAddrLen = uiResultAddr(pstRec->pcText, pstRec->uiTextLen, &pcAddr);
    if (uiAddrLen == 0)
        return;
    const char *pcTail = pcAddr + uiAddrLen;
    size_t uiTailLen = (size_t)(pstRec->pcText + pstRec->uiTextLen - pcTail);
    if (uiTailLen >= CHK_TAIL_SIZE)
        return;
    for (int i = iFindCtrl(pcAddr, uiAddrLen); i >= 0; i = giSameAddr[i]) {
        CHKCTRL *pstCtrl = &pstData->stCtrl[i];
        if (pstCtrl->stResult.iValid)
            continue;
        vKeep(&pstCtrl->stResult, pcSlot, lSlot, 0);
        memcpy(pstCtrl->cResultTail, pcTail, uiTailLen);
        pstCtrl->cResultTail[uiTailLen] = '\0';
        pstCtrl->iWarningResult = lCode == 0x3e9;
        pstScan->iUnresolved--;
    }
}

static void vTakeError(CHKDATA *pstData, CHKSCAN *pstScan, const KOLOGREC *pstRec, long lCode,
                       const char *pcSlot, long lSlot)
{
    char cAddr[IPADDR_SIZE];
    if (iChkErrorAddr(pstRec->pcText, pstRec->uiTextLen, cAddr) == 0) {
        for (int i = iFindCtrl(cAddr, strlen(cAddr)); i >= 0; i = giSameAddr[i]) {
            if (pstData->stCtrl[i].stError.iValid)
                continue;
            vKeep(&pstData->stCtrl[i].stError, pcSlot, lSlot, 0);
            pstData->stCtrl[i].lErrCode = lCode;
        }
    } else if (lCode < 0xbb8 || lCode > 0xbbf) {
        /* Settings and signal errors concern the daemon itself, and end it: only those
         * after everything else count (a daemon that ran later had started anew). */
        if (!pstScan->iDaemonKnown && !pstData->stDaemonErr.iValid) {
            vKeep(&pstData->stDaemonErr, pcSlot, lSlot, 0);
            pstData->lDaemonErrCode = lCode;
        }
        return;
    }
    pstScan->iDaemonKnown = 1;
}

/* Takes one slot, the newest first: every kind of record is kept the first time it is
 * met. Returns 1 when the slot is out of format where only the newest may be. */
static int iTakeRecord(CHKDATA *pstData, CHKSCAN *pstScan, const char *pcSlot, long lSlot)
{
    /* Once every newest result is known, only errors can add anything: the others are
     * passed over unread, as a plugin run leaves them unread too. */
    static const char cErrField[KO_LEVEL_LEN + 1] = "Err        ";
    if (pstScan->iUnresolved == 0 && pstScan->iDaemonKnown &&
        memcmp(pcSlot + KO_LEVEL_COL, cErrField, KO_LEVEL_LEN) != 0)
        return 0;
    /* A move of the full log seen half way shows one record twice in a row. */
    if (pstScan->pcLater != NULL && memcmp(pstScan->pcLater, pcSlot, KO_RECORD_SIZE) == 0)
        return 0;
    KOLOGREC stRec;
    int iKind = iLogRecordRead(pcSlot, &stRec);
    if (iKind == KO_LREC_FREE)
        return 0;
    int iNewest = pstScan->lNewestUsed < 0;
    if (iNewest)
        pstScan->lNewestUsed = lSlot;
    pstScan->pcLater = pcSlot;
    if (iKind == KO_LREC_BAD) {
        /* Only the record being written can be caught half way: the newest. */
        if (iNewest) {
            pstData->lLeftOut = 1;
            return 0;
        }
        pstScan->lBadAt = lSlot;
        return 1;
    }
    pstScan->lRecordsSeen++;
    if (!pstData->stNewest.iValid)
        vKeep(&pstData->stNewest, pcSlot, lSlot, 0);

    long lCode = lLogRecordCode(stRec.pcText, stRec.uiTextLen);
    if (lCode == 0x3e8 || lCode == 0x3e9) {
        vTakeResult(pstData, pstScan, &stRec, lCode, pcSlot, lSlot);
        pstScan->iDaemonKnown = 1;
    } else if (lCode >= 0 && stRec.iLevel == KO_LREC_ERROR) {
        vTakeError(pstData, pstScan, &stRec, lCode, pcSlot, lSlot);
    } else if (lCode < 0 && !pstData->stStart.iValid &&
               stRec.uiTextLen >= sizeof(KO_START_WORDS) - 1 &&
               memcmp(stRec.pcText + stRec.uiTextLen - (sizeof(KO_START_WORDS) - 1),
                      KO_START_WORDS, sizeof(KO_START_WORDS) - 1) == 0) {
        vKeep(&pstData->stStart, pcSlot, lSlot, 0);
        pstScan->iDaemonKnown = 1;
    }
    return 0;
}

static void vResetScan(CHKDATA *pstData, CHKSCAN *pstScan)
{
    memset(pstScan, 0, sizeof(*pstScan));
    pstScan->lBadAt = -1;
    pstScan->lNewestUsed = -1;
    pstScan->iUnresolved = pstData->iCtrlCnt;
    pstData->lRecords = 0;
    pstData->lLeftOut = 0;
    pstData->stNewest.iValid = 0;
    pstData->stStart.iValid = 0;
    pstData->stDaemonErr.iValid = 0;
    for (int i = 0; i < pstData->iCtrlCnt; i++) {
        pstData->stCtrl[i].stResult.iValid = 0;
        pstData->stCtrl[i].stError.iValid = 0;
    }
}

static int iReadFull(int iFd, char *pcBuf, size_t uiSize, off_t lAt)
{
    size_t uiDone = 0;
    while (uiDone < uiSize) {
        ssize_t lGot = pread(iFd, pcBuf + uiDone, uiSize - uiDone, lAt + (off_t)uiDone);
        if (lGot < 0 && errno == EINTR)
            continue;
        if (lGot <= 0)
            return 1;
        uiDone += (size_t)lGot;
    }
    return 0;
}

/* One pass from the newest records back, until everything asked for is found (every
 * controller's newest result, a record of the running daemon; with iAllErrors also
 * every controller's newest error, which needs the whole log). Returns 0 when the chunk
 * of the newest record reads the same at the end (any write to a full log moves it), 1
 * when the log moved under the pass, 2 when a record is out of format, -1 on a read
 * error. */
static int iOnePass(int iFd, CHKDATA *pstData, CHKSCAN *pstScan, int iAllErrors)
{
    long lNewestChunk = -1;
    vResetScan(pstData, pstScan);
    for (long lChunk = KO_LOG_RECORDS - CHK_CHUNK_RECORDS; lChunk >= 0; lChunk -= CHK_CHUNK_RECORDS) {
        if (iReadFull(iFd, gcChunk, sizeof(gcChunk), (off_t)lChunk * KO_RECORD_SIZE) != 0)
            return -1;
        for (long i = CHK_CHUNK_RECORDS - 1; i >= 0; i--)
            if (iTakeRecord(pstData, pstScan, gcChunk + i * KO_RECORD_SIZE, lChunk + i) != 0)
                return 2;
        if (lNewestChunk < 0 && pstScan->lNewestUsed >= 0) {
            lNewestChunk = lChunk;
            memcpy(gcAgain, gcChunk, sizeof(gcAgain));
        }
        /* The next chunk replaces this one: the record after its last stays here. */
        if (pstScan->pcLater != NULL) {
            memcpy(pstScan->cLater, pstScan->pcLater, KO_RECORD_SIZE);
            pstScan->pcLater = pstScan->cLater;
        }
        if (!iAllErrors && pstScan->iUnresolved == 0 && pstScan->iDaemonKnown)
            break;
    }
    pstData->lRecords = pstScan->lRecordsSeen;
    if (lNewestChunk < 0)
        return 0;
    if (iReadFull(iFd, gcChunk, sizeof(gcChunk), (off_t)lNewestChunk * KO_RECORD_SIZE) != 0)
        return -1;
    return memcmp(gcChunk, gcAgain, sizeof(gcChunk)) == 0 ? 0 : 1;
}

/* Whether the clock had gone back before the record in lSlot: some record before it
 * carries a later stamp. Asked only for a stamp of the hour that autumn repeats. */
static int iClockBackBefore(int iFd, long lSlot, const char *pcStamp)
{
    for (long lChunk = 0; lChunk < lSlot; lChunk += CHK_CHUNK_RECORDS) {
        if (iReadFull(iFd, gcChunk, sizeof(gcChunk), (off_t)lChunk * KO_RECORD_SIZE) != 0)
            return 0;
        for (long i = 0; i < CHK_CHUNK_RECORDS && lChunk + i < lSlot; i++) {
            KOLOGREC stRec;
            const char *pcSlot = gcChunk + i * KO_RECORD_SIZE;
            if (iLogRecordRead(pcSlot, &stRec) == KO_LREC_OK &&
                memcmp(pcSlot, pcStamp, KO_STAMP_LEN - 4) > 0)
                return 1;
        }
    }
    return 0;
}

static int iTimeOf(int iFd, CHKREC *pstRec)
{
    if (!pstRec->iValid)
        return 0;
    if (iChkStampAmbiguous(pstRec->cStamp))
        pstRec->iClockBack = iClockBackBefore(iFd, pstRec->lOrder, pstRec->cStamp);
    if (iChkStampTime(pstRec->cStamp, pstRec->iClockBack, &pstRec->lTime) != 0) {
        pstRec->iValid = 0;
        return 1;
    }
    return 0;
}

static void vTimes(int iFd, CHKDATA *pstData)
{
    (void)iTimeOf(iFd, &pstData->stNewest);
    (void)iTimeOf(iFd, &pstData->stStart);
    (void)iTimeOf(iFd, &pstData->stDaemonErr);
    for (int i = 0; i < pstData->iCtrlCnt; i++) {
        CHKCTRL *pstCtrl = &pstData->stCtrl[i];
        (void)iTimeOf(iFd, &pstCtrl->stError);
        /* A newest result whose text is not the daemon's counts as none. */
        if (pstCtrl->stResult.iValid &&
            iChkParseResultTail(pstCtrl->cResultTail, strlen(pstCtrl->cResultTail),
                                &pstCtrl->llRemain) != 0)
            pstCtrl->stResult.iValid = 0;
        if (iTimeOf(iFd, &pstCtrl->stResult) == 0 && pstCtrl->stResult.iValid)
            /* The daemon added the seconds left to the clock of the poll, which its
             * stamp shows to the second (or one more, should the second turn). */
            pstCtrl->lReset = pstCtrl->stResult.lTime + (time_t)pstCtrl->llRemain;
    }
}

int iChkReadLog(const char *pcLogPath, CHKDATA *pstData, int iAllErrors, char *pcMsg,
                size_t uiMsgSize)
{
    int iFd = open(pcLogPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (iFd < 0) {
        snprintf(pcMsg, uiMsgSize, "log %s cannot be opened (%s)", pcLogPath, strerror(errno));
        return 1;
    }
    struct stat stSt;
    if (fstat(iFd, &stSt) != 0 || !S_ISREG(stSt.st_mode)) {
        snprintf(pcMsg, uiMsgSize, "log %s is not a regular file", pcLogPath);
        close(iFd);
        return 1;
    }
    if (stSt.st_size != (off_t)KO_LOG_MIB * KO_MIB) {
        snprintf(pcMsg, uiMsgSize, "log %s is not in the daemon's format (%lld bytes, not %d)",
                 pcLogPath, (long long)stSt.st_size, KO_LOG_MIB * KO_MIB);
        close(iFd);
        return 1;
    }
    vBuildHash(pstData);
    static CHKSCAN stScan;
    int iRet = 1;
    for (int iPass = 0; iPass < CHK_READ_PASSES && iRet == 1; iPass++)
        iRet = iOnePass(iFd, pstData, &stScan, iAllErrors);
    if (iRet == 0 && pstData->lRecords > 0)
        vTimes(iFd, pstData);
    close(iFd);
    if (iRet < 0) {
        snprintf(pcMsg, uiMsgSize, "log %s cannot be read", pcLogPath);
        return 1;
    }
    if (iRet == 1) {
        snprintf(pcMsg, uiMsgSize, "log %s kept moving during %d reads", pcLogPath,
                 CHK_READ_PASSES);
        return 1;
    }
    if (iRet == 2) {
        snprintf(pcMsg, uiMsgSize, "log %s is not in the daemon's format (record %ld)", pcLogPath,
                 stScan.lBadAt + 1);
        return 1;
    }
    if (pstData->lRecords == 0) {
        snprintf(pcMsg, uiMsgSize, "log %s holds no record of the daemon", pcLogPath);
        return 1;
    }
    if (!pstData->stNewest.iValid) {
        snprintf(pcMsg, uiMsgSize, "log %s: the time of its newest record cannot be read",
                 pcLogPath);
        return 1;
    }
    return 0;
}
