/* Local time stamps of the log as moments: the wall-clock reading of a stamp, and in the
 * hour that autumn repeats, which of its two readings a record means. */
#include <string.h>
#include <time.h>

#include "KelvoOrviskCheck00.h"
#include "KoLogRecord.h"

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
 * spring), one, or two (repeated in autumn); the earlier first. Kept for the hours last
 * asked, as the records that matter come from a few passes. */
#define CHK_HOUR_CACHE 64
typedef struct {
    long long llWallHour;
    int iCount;
    time_t lStart[2];
} CHKHOUR;
static CHKHOUR gstHourCache[CHK_HOUR_CACHE];
static int giHourCacheReady;

static int iLocalMatches(time_t lTime, const struct tm *pstWant)
{
    struct tm stGot;
    if (localtime_r(&lTime, &stGot) == NULL)
        return 0;
    return stGot.tm_year == pstWant->tm_year && stGot.tm_mon == pstWant->tm_mon &&
           stGot.tm_mday == pstWant->tm_mday && stGot.tm_hour == pstWant->tm_hour &&
           stGot.tm_min == pstWant->tm_min && stGot.tm_sec == pstWant->tm_sec;
}

static void vHourStarts(const KOLOGREC *pstRec, long long llWallHour, CHKHOUR *pstHour)
{
    pstHour->llWallHour = llWallHour;
    pstHour->iCount = 0;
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
        if (pstHour->iCount == 1 && pstHour->lStart[0] == lTry)
            continue;
        pstHour->lStart[pstHour->iCount++] = lTry;
    }
    if (pstHour->iCount == 2 && pstHour->lStart[0] > pstHour->lStart[1]) {
        time_t lSwap = pstHour->lStart[0];
        pstHour->lStart[0] = pstHour->lStart[1];
        pstHour->lStart[1] = lSwap;
    }
}

/* The hour of a stamp, from the cache or worked out. */
static const CHKHOUR *pstHourOf(const KOLOGREC *pstRec)
{
    if (!giHourCacheReady) {
        for (int i = 0; i < CHK_HOUR_CACHE; i++)
            gstHourCache[i].llWallHour = -1;
        giHourCacheReady = 1;
    }
    long long llWallHour = llWallSeconds(pstRec) - pstRec->iMin * 60 - pstRec->iSec;
    CHKHOUR *pstHour = &gstHourCache[(unsigned long long)(llWallHour / 3600) % CHK_HOUR_CACHE];
    if (pstHour->llWallHour != llWallHour)
        vHourStarts(pstRec, llWallHour, pstHour);
    return pstHour;
}

int iChkStampAmbiguous(const char *pcStamp)
{
    KOLOGREC stRec;
    if (iStampFields(pcStamp, &stRec) != 0)
        return 0;
    return pstHourOf(&stRec)->iCount == 2;
}

int iChkStampTime(const char *pcStamp, int iClockBack, time_t *plTime)
{
    KOLOGREC stRec;
    if (iStampFields(pcStamp, &stRec) != 0)
        return 1;
    const CHKHOUR *pstHour = pstHourOf(&stRec);
    time_t lOffset = stRec.iMin * 60 + (stRec.iSec > 59 ? 59 : stRec.iSec);
    if (pstHour->iCount == 0) {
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
    int iPick = (pstHour->iCount == 2 && iClockBack) ? 1 : 0;
    *plTime = pstHour->lStart[iPick] + lOffset;
    return 0;
}

