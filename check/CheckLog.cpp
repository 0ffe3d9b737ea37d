/* Reading the daemon's log while the daemon may write it: one pass of plain reads
 * from a descriptor of our own, never a lock or a mapping, so the writer is never held
 * up. A write that moves the records up (the full log) while we read is seen by the
 * first record having changed at the end of the pass, or the newest part reading
 * otherwise a second time: the pass is made again. A record caught half written fails
 * the format check and is left out. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KelvoOrviskCheck00.h"
#include "KoLogRecord.h"
#include "KoStr.h"

/* Read in pieces of 256 records: the whole file is never held. */
#define CHK_CHUNK_RECORDS 256
#define CHK_READ_PASSES 8
/* Open addressing over the configured addresses, twice the controllers at most. */
#define CHK_HASH_SIZE 512

static char gcChunk[CHK_CHUNK_RECORDS * KO_RECORD_SIZE];
static char gcAgain[CHK_CHUNK_RECORDS * KO_RECORD_SIZE];
static int giHash[CHK_HASH_SIZE];
/* The next controller with the same address (duplicates in the settings), or -1. */
static int giSameAddr[IPINFO_MAX];

static unsigned uiHashText(const char *pc, size_t uiLen)
{
    unsigned uiHash = 2166136261u;
    for (size_t i = 0; i < uiLen; i++)
        uiHash = (uiHash ^ (unsigned char)pc[i]) * 16777619u;
    return uiHash;
}

static void vBuildHash(const CHKDATA *pstData)
{
    for (int i = 0; i < CHK_HASH_SIZE; i++)
        giHash[i] = -1;
    for (int i = 0; i < pstData->iCtrlCnt; i++) {
        giSameAddr[i] = -1;
        const char *pcAddr = pstData->stCtrl[i].cIpAddr;
        unsigned uiAt = uiHashText(pcAddr, strlen(pcAddr)) % CHK_HASH_SIZE;
        for (;;) {
            int iHave = giHash[uiAt];
            if (iHave < 0) {
                giHash[uiAt] = i;
                break;
            }
            if (strcmp(pstData->stCtrl[iHave].cIpAddr, pcAddr) == 0) {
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
static int iFindCtrl(const CHKDATA *pstData, const char *pcAddr, size_t uiLen)
{
    unsigned uiAt = uiHashText(pcAddr, uiLen) % CHK_HASH_SIZE;
    for (;;) {
        int iHave = giHash[uiAt];
        if (iHave < 0)
            return -1;
        const char *pcHave = pstData->stCtrl[iHave].cIpAddr;
        if (strlen(pcHave) == uiLen && memcmp(pcHave, pcAddr, uiLen) == 0)
            return iHave;
        uiAt = (uiAt + 1) % CHK_HASH_SIZE;
    }
}

/* Days since 1970-01-01 of a civil date (proleptic Gregorian). */
static long long llDaysFromCivil(int iYear, int iMon, int iDay)
{
    long long y = iYear - (iMon <= 2);
    long long llEra = (y >= 0 ? y : y - 399) / 400;
    long long llYoe = y - llEra * 400;
    long long llDoy = (153 * (iMon + (iMon > 2 ? -3 : 9)) + 2) / 5 + iDay - 1;
    long long llDoe = llYoe * 365 + llYoe / 4 - llYoe / 100 + llDoy;
    return llEra * 146097 + llDoe - 719468;
}

/* The stamp's wall-clock reading as a number of seconds, no time zone applied: it
 * orders the stamps as the clock showed them. */
static long long llWallSeconds(const KOLOGREC *pstRec)
{
    return llDaysFromCivil(pstRec->iYear, pstRec->iMon, pstRec->iDay) * 86400 +
           pstRec->iHour * 3600 + pstRec->iMin * 60 + pstRec->iSec;
}

static int iStampFields(const char *pcStamp, KOLOGREC *pstRec)
{
    char cSlot[KO_RECORD_SIZE];
    memset(cSlot, ' ', sizeof(cSlot));
    memcpy(cSlot, pcStamp, KO_STAMP_LEN);
    memcpy(cSlot + KO_LEVEL_COL, KO_LEVEL_INFO, strlen(KO_LEVEL_INFO));
    cSlot[KO_TEXT_COL] = 'x';
    cSlot[KO_RECORD_SIZE - 2] = '\r';
    cSlot[KO_RECORD_SIZE - 1] = '\n';
    return iLogRecordRead(cSlot, pstRec) == KO_LREC_OK ? 0 : 1;
}

/* The moments at which the local clock showed hh:00:00 of one day: none (skipped in
 * spring), one, or two (repeated in autumn); the earlier first. Kept for the hour last
 * asked, as the records that matter mostly come from one pass. */
static struct {
    long long llWallHour;
    int iCount;
    time_t lStart[2];
} gstHourCache = {-1, 0, {0, 0}};

static int iLocalMatches(time_t lTime, const struct tm *pstWant)
{
    struct tm stGot;
    if (localtime_r(&lTime, &stGot) == NULL)
        return 0;
    return stGot.tm_year == pstWant->tm_year && stGot.tm_mon == pstWant->tm_mon &&
           stGot.tm_mday == pstWant->tm_mday && stGot.tm_hour == pstWant->tm_hour &&
           stGot.tm_min == pstWant->tm_min && stGot.tm_sec == pstWant->tm_sec;
}

static void vHourStarts(const KOLOGREC *pstRec, long long llWallHour)
{
    gstHourCache.llWallHour = llWallHour;
    gstHourCache.iCount = 0;
    struct tm stWant;
    memset(&stWant, 0, sizeof(stWant));
    stWant.tm_year = pstRec->iYear - 1900;
    stWant.tm_mon = pstRec->iMon - 1;
    stWant.tm_mday = pstRec->iDay;
    stWant.tm_hour = pstRec->iHour;
    /* mktime answers with either reading, by the flag it is given; every answer that
     * the clock really showed is a candidate. */
    for (int iDst = 0; iDst <= 1; iDst++) {
        struct tm stTry = stWant;
        stTry.tm_isdst = iDst;
        time_t lTry = mktime(&stTry);
        if (lTry == (time_t)-1 || !iLocalMatches(lTry, &stWant))
            continue;
        if (gstHourCache.iCount == 1 && gstHourCache.lStart[0] == lTry)
            continue;
        gstHourCache.lStart[gstHourCache.iCount++] = lTry;
    }
    if (gstHourCache.iCount == 2 && gstHourCache.lStart[0] > gstHourCache.lStart[1]) {
        time_t lSwap = gstHourCache.lStart[0];
        gstHourCache.lStart[0] = gstHourCache.lStart[1];
        gstHourCache.lStart[1] = lSwap;
    }
}

int iChkStampTime(const char *pcStamp, int iClockBack, time_t *plTime)
{
    KOLOGREC stRec;
    if (iStampFields(pcStamp, &stRec) != 0)
        return 1;
    long long llWallHour = llWallSeconds(&stRec) - stRec.iMin * 60 - stRec.iSec;
    if (llWallHour != gstHourCache.llWallHour)
        vHourStarts(&stRec, llWallHour);
    time_t lOffset = stRec.iMin * 60 + (stRec.iSec > 59 ? 59 : stRec.iSec);
    if (gstHourCache.iCount == 0) {
        /* An hour the clock skipped: no daemon wrote this, but the wall reading
         * itself is still the best guess. */
        struct tm stTm;
        memset(&stTm, 0, sizeof(stTm));
        stTm.tm_year = stRec.iYear - 1900;
        stTm.tm_mon = stRec.iMon - 1;
        stTm.tm_mday = stRec.iDay;
        stTm.tm_hour = stRec.iHour;
        stTm.tm_isdst = -1;
        time_t lTry = mktime(&stTm);
        if (lTry == (time_t)-1)
            return 1;
        *plTime = lTry + lOffset;
        return 0;
    }
    int iPick = (gstHourCache.iCount == 2 && iClockBack) ? 1 : 0;
    *plTime = gstHourCache.lStart[iPick] + lOffset;
    return 0;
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

static int iTakeWord(const char **ppc, const char *pcEnd, const char *pcWord)
{
    size_t uiLen = strlen(pcWord);
    if ((size_t)(pcEnd - *ppc) < uiLen || memcmp(*ppc, pcWord, uiLen) != 0)
        return 1;
    *ppc += uiLen;
    return 0;
}

int iChkParseResult(const char *pcText, size_t uiLen, char *pcAddr, long long *pllRemain)
{
    const char *pc = pcText;
    const char *pcEnd = pcText + uiLen;
    if (iTakeWord(&pc, pcEnd, KO_TAG_INFO " ") != 0 && iTakeWord(&pc, pcEnd, KO_TAG_WARNING " ") != 0)
        return 1;
    const char *pcBlank = (const char *)memchr(pc, ' ', (size_t)(pcEnd - pc));
    if (pcBlank == NULL || pcBlank == pc || pcBlank - pc >= IPADDR_SIZE)
        return 1;
    memcpy(pcAddr, pc, (size_t)(pcBlank - pc));
    pcAddr[pcBlank - pc] = '\0';
    pc = pcBlank;
    /* " Reset Time %ddays %02dhour %02dminute %02dsecond. %04d/%02d/%02d %02d:%02d:%02d
     * Reset." */
    static const struct {
        const char *pcBefore;
        int iMin, iMax;
    } stFields[] = {
        {" Reset Time ", 1, 3}, {"days ", 2, 2}, {"hour ", 2, 2}, {"minute ", 2, 2},
        {"second. ", 4, 4},     {"/", 2, 2},     {"/", 2, 2},     {" ", 2, 2},
        {":", 2, 2},            {":", 2, 2},
    };
    long long llValue[10];
    for (int i = 0; i < 10; i++)
        if (iTakeWord(&pc, pcEnd, stFields[i].pcBefore) != 0 ||
            iTakeNumber(&pc, pcEnd, stFields[i].iMin, stFields[i].iMax, &llValue[i]) != 0)
            return 1;
    if (iTakeWord(&pc, pcEnd, " Reset.") != 0 || pc != pcEnd)
        return 1;
    if (llValue[1] > 23 || llValue[2] > 59 || llValue[3] > 59)
        return 1;
    *pllRemain = llValue[0] * 86400 + llValue[1] * 3600 + llValue[2] * 60 + llValue[3];
    return 0;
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
    memcpy(pstKeep->cSlot, pcSlot, KO_RECORD_SIZE);
}

/* State of one pass over the records. */
typedef struct {
    long lOrder;
    long long llWallMax;
    long lBadAt;   /* slot of a record out of format, or -1 */
    long lLastUsed; /* slot of the last record, good or bad */
    char cPrev[KO_RECORD_SIZE];
    int iHavePrev;
} CHKSCAN;

static void vTakeRecord(CHKDATA *pstData, CHKSCAN *pstScan, const char *pcSlot, long lSlot)
{
    /* A move of the full log seen half way shows one record twice in a row. */
    if (pstScan->iHavePrev && memcmp(pstScan->cPrev, pcSlot, KO_RECORD_SIZE) == 0)
        return;
    KOLOGREC stRec;
    int iKind = iLogRecordRead(pcSlot, &stRec);
    if (iKind == KO_LREC_FREE)
        return;
    pstScan->lLastUsed = lSlot;
    memcpy(pstScan->cPrev, pcSlot, KO_RECORD_SIZE);
    pstScan->iHavePrev = 1;
    if (iKind == KO_LREC_BAD) {
        if (pstScan->lBadAt < 0)
            pstScan->lBadAt = lSlot;
        return;
    }
    long long llWall = llWallSeconds(&stRec);
    int iClockBack = llWall < pstScan->llWallMax;
    if (llWall > pstScan->llWallMax)
        pstScan->llWallMax = llWall;
    long lOrder = pstScan->lOrder++;
    pstData->lRecords++;
    vKeep(&pstData->stNewest, pcSlot, lOrder, iClockBack);

    long lCode = lLogRecordCode(stRec.pcText, stRec.uiTextLen);
    char cAddr[IPADDR_SIZE];
    CHKREC *pstTarget = NULL;
    int iCtrl = -1;
    if (lCode == 0x3e8 || lCode == 0x3e9) {
        long long llRemain = 0;
        if (iChkParseResult(stRec.pcText, stRec.uiTextLen, cAddr, &llRemain) != 0)
            return;
        iCtrl = iFindCtrl(pstData, cAddr, strlen(cAddr));
        for (int i = iCtrl; i >= 0; i = giSameAddr[i]) {
            pstTarget = &pstData->stCtrl[i].stResult;
            vKeep(pstTarget, pcSlot, lOrder, iClockBack);
            pstData->stCtrl[i].llRemain = llRemain;
            pstData->stCtrl[i].iWarningResult = lCode == 0x3e9;
        }
    } else if (lCode >= 0 && stRec.iLevel == KO_LREC_ERROR) {
        if (iChkErrorAddr(stRec.pcText, stRec.uiTextLen, cAddr) == 0) {
            iCtrl = iFindCtrl(pstData, cAddr, strlen(cAddr));
            for (int i = iCtrl; i >= 0; i = giSameAddr[i]) {
                vKeep(&pstData->stCtrl[i].stError, pcSlot, lOrder, iClockBack);
                pstData->stCtrl[i].lErrCode = lCode;
            }
        } else if (lCode < 0xbb8 || lCode > 0xbbf) {
            /* Settings and signal errors concern the daemon itself. */
            vKeep(&pstData->stDaemonErr, pcSlot, lOrder, iClockBack);
            pstData->lDaemonErrCode = lCode;
        }
    } else if (lCode < 0 && stRec.uiTextLen >= strlen(KO_START_WORDS) &&
               memcmp(stRec.pcText + stRec.uiTextLen - strlen(KO_START_WORDS), KO_START_WORDS,
                      strlen(KO_START_WORDS)) == 0) {
        vKeep(&pstData->stStart, pcSlot, lOrder, iClockBack);
    }
}

static void vResetScan(CHKDATA *pstData, CHKSCAN *pstScan)
{
    memset(pstScan, 0, sizeof(*pstScan));
    pstScan->llWallMax = -(1LL << 62);
    pstScan->lBadAt = -1;
    pstScan->lLastUsed = -1;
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

/* One pass. Returns 0 when the first record and the newest part of the log read the
 * same again at its end, 1 when the log moved under it, -1 on a read error. The newest
 * part holds every controller's newest records, so it is read twice whole. */
static int iOnePass(int iFd, CHKDATA *pstData, CHKSCAN *pstScan)
{
    char cFirst[KO_RECORD_SIZE];
    vResetScan(pstData, pstScan);
    for (long lSlot = 0; lSlot < KO_LOG_RECORDS; lSlot += CHK_CHUNK_RECORDS) {
        if (iReadFull(iFd, gcChunk, sizeof(gcChunk), (off_t)lSlot * KO_RECORD_SIZE) != 0)
            return -1;
        if (lSlot == 0)
            memcpy(cFirst, gcChunk, KO_RECORD_SIZE);
        for (long i = 0; i < CHK_CHUNK_RECORDS; i++)
            vTakeRecord(pstData, pstScan, gcChunk + i * KO_RECORD_SIZE, lSlot + i);
    }
    off_t lLastChunk = (off_t)(KO_LOG_RECORDS - CHK_CHUNK_RECORDS) * KO_RECORD_SIZE;
    if (iReadFull(iFd, gcAgain, sizeof(gcAgain), lLastChunk) != 0)
        return -1;
    if (memcmp(gcChunk, gcAgain, sizeof(gcChunk)) != 0)
        return 1;
    if (iReadFull(iFd, gcAgain, KO_RECORD_SIZE, 0) != 0)
        return -1;
    return memcmp(cFirst, gcAgain, KO_RECORD_SIZE) == 0 ? 0 : 1;
}

static int iTimeOf(CHKREC *pstRec)
{
    if (!pstRec->iValid)
        return 0;
    if (iChkStampTime(pstRec->cSlot, pstRec->iClockBack, &pstRec->lTime) != 0) {
        pstRec->iValid = 0;
        return 1;
    }
    return 0;
}

static void vTimes(CHKDATA *pstData)
{
    (void)iTimeOf(&pstData->stNewest);
    (void)iTimeOf(&pstData->stStart);
    (void)iTimeOf(&pstData->stDaemonErr);
    for (int i = 0; i < pstData->iCtrlCnt; i++) {
        CHKCTRL *pstCtrl = &pstData->stCtrl[i];
        (void)iTimeOf(&pstCtrl->stError);
        if (iTimeOf(&pstCtrl->stResult) == 0 && pstCtrl->stResult.iValid)
            /* The daemon added the seconds left to the clock of the poll, which its
             * stamp shows to the second (or one more, should the second turn). */
            pstCtrl->lReset = pstCtrl->stResult.lTime + (time_t)pstCtrl->llRemain;
    }
}

int iChkReadLog(const char *pcLogPath, CHKDATA *pstData, char *pcMsg, size_t uiMsgSize)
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
        iRet = iOnePass(iFd, pstData, &stScan);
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
    /* Only the record being written can be caught half way: the last one. */
    if (stScan.lBadAt >= 0 && stScan.lBadAt != stScan.lLastUsed) {
        snprintf(pcMsg, uiMsgSize, "log %s is not in the daemon's format (record %ld)", pcLogPath,
                 stScan.lBadAt + 1);
        return 1;
    }
    if (stScan.lBadAt >= 0)
        pstData->lLeftOut = 1;
    if (pstData->lRecords == 0) {
        snprintf(pcMsg, uiMsgSize, "log %s holds no record of the daemon", pcLogPath);
        return 1;
    }
    vTimes(pstData);
    if (!pstData->stNewest.iValid) {
        snprintf(pcMsg, uiMsgSize, "log %s: the time of its newest record cannot be read",
                 pcLogPath);
        return 1;
    }
    return 0;
}
