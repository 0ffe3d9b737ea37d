/* Judging the controllers and the log: the state table of the check. */
#include <stdio.h>
#include <string.h>

#include "KelvoOrviskCheck00.h"

static const char *pcStateWords[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};

const char *pcChkStateWord(int iState)
{
    // Any state outside CHK_OK..CHK_UNKNOWN reads as "UNKNOWN" instead of indexing past the table.
    return (iState >= CHK_OK && iState <= CHK_UNKNOWN) ? pcStateWords[iState] : "UNKNOWN";
}

const char *pcChkErrorWords(long lCode)
{
    // The codes 0xbb8 to 0xbbf are the ones the log reader ties to a controller address; the
    // others concern the daemon itself, and any unlisted code reads as "error".
    switch (lCode) {
    case 0xbb8:
        return "address not valid";
    case 0xbb9:
        return "socket not made";
    case 0xbba:
        return "connection failed";
    case 0xbbb:
        return "no reply";
    case 0xbbc:
        return "cannot send";
    case 0xbbd:
        return "send cut short";
    case 0xbbe:
        return "receive failed";
    case 0xbbf:
        return "unexpected reply";
    case 0x7d0:
        return "settings file cannot be opened";
    case 0x7d1:
        return "settings file format error";
    case 0xfa0:
        return "signal handler not set";
    default:
        return "error";
    }
}

void vChkLocalText(time_t lTime, char *pcBuf, size_t uiSize)
{
    struct tm stTm;
    // If local time cannot be formed, or the text does not fit uiSize, it falls back to "@" plus
    // the raw seconds.
    if (localtime_r(&lTime, &stTm) == NULL ||
        strftime(pcBuf, uiSize, "%Y/%m/%d %H:%M:%S", &stTm) == 0)
        snprintf(pcBuf, uiSize, "@%lld", (long long)lTime);
}

long long llChkStaleLimit(const CHKDATA *pstData)
{
    // The limit is the pool wait in seconds, plus a worst case per configured controller, plus a
    // margin; it grows with the controller count, so a long pass is not taken for a stopped
    // daemon.
    return (long long)pstData->lPoolWaitHours * 3600 +
           (long long)pstData->iCtrlCnt * CHK_CTRL_WORST_SEC + CHK_STALE_MARGIN_SEC;
}

/* Whole days, rounded down, so that a reset passed an hour ago counts as -1. */
static long long llFloorDays(long long llSeconds)
{
    // C division truncates toward zero, so -3600 / 86400 gives 0; the negative remainder moves it
    // to -1. By contrast, 90000 s gives 1.
    long long llDays = llSeconds / 86400;
    if (llSeconds % 86400 < 0)
        llDays--;
    return llDays;
}

static void vJudgeCtrl(const CHKCTRL *pstCtrl, const CHKOPT *pstOpt, time_t lNow,
                       CHKCTRLSTATE *pstState)
{
    const CHKREC *pstRes = &pstCtrl->stResult;
    const CHKREC *pstErr = &pstCtrl->stError;
    pstState->iState = CHK_OK;
    // llLeft and llDays are set only with a result; vChkEvaluate zeroes the state beforehand, so
    // they stay 0 otherwise.
    if (pstRes->iValid) {
        pstState->llLeft = (long long)pstCtrl->lReset - (long long)lNow;
        pstState->llDays = llFloorDays(pstState->llLeft);
    }
    // A higher lOrder is a later slot, so an error newer than the last result wins. Both
    // comparisons are strict: with llCritDays 30 and llWarnDays 60, 29 days is CRITICAL, 30 is
    // WARNING and 60 is OK.
    if (pstErr->iValid && (!pstRes->iValid || pstErr->lOrder > pstRes->lOrder))
        pstState->iState = CHK_CRITICAL;
    else if (!pstRes->iValid)
        pstState->iState = CHK_WARNING;
    else if (pstState->llDays < pstOpt->llCritDays)
        pstState->iState = CHK_CRITICAL;
    else if (pstState->llDays < pstOpt->llWarnDays)
        pstState->iState = CHK_WARNING;
}

void vChkCtrlWhy(const CHKCTRL *pstCtrl, const CHKCTRLSTATE *pstState, char *pcBuf,
                 size_t uiSize)
{
    char cWhen[32];
    const CHKREC *pstRes = &pstCtrl->stResult;
    const CHKREC *pstErr = &pstCtrl->stError;
    // This uses the same tests, in the same order, as vJudgeCtrl, so the text always matches the
    // state given.
    if (pstErr->iValid && (!pstRes->iValid || pstErr->lOrder > pstRes->lOrder)) {
        vChkLocalText(pstErr->lTime, cWhen, sizeof(cWhen));
        snprintf(pcBuf, uiSize, "%s since %s (0x%lx)%s", pcChkErrorWords(pstCtrl->lErrCode),
                 cWhen, pstCtrl->lErrCode, pstRes->iValid ? "" : ", no result ever");
    } else if (!pstRes->iValid) {
        snprintf(pcBuf, uiSize, "no result in the log yet");
    } else {
        vChkLocalText(pstCtrl->lReset, cWhen, sizeof(cWhen));
        snprintf(pcBuf, uiSize, "%lld days left, reset %s", pstState->llDays, cWhen);
    }
}

static void vAddProblem(CHKVERDICT *pstVerdict, int *piShown, const char *pcFmt, const char *pcA,
                        const char *pcB, const char *pcC)
{
    size_t uiLen = strlen(pstVerdict->cSummary);
    // Once fewer than four bytes remain, nothing is added, and snprintf cuts any longer text;
    // callers always pass three strings, padding with "" when fewer are needed.
    if (uiLen + 4 >= sizeof(pstVerdict->cSummary))
        return;
    int iRet = snprintf(pstVerdict->cSummary + uiLen, sizeof(pstVerdict->cSummary) - uiLen,
                        "%s", *piShown > 0 ? " / " : "");
    if (iRet > 0)
        uiLen += (size_t)iRet;
    (void)snprintf(pstVerdict->cSummary + uiLen, sizeof(pstVerdict->cSummary) - uiLen, pcFmt, pcA,
                   pcB, pcC);
    (*piShown)++;
}

void vChkEvaluate(const CHKDATA *pstData, const CHKOPT *pstOpt, time_t lNow,
                  CHKVERDICT *pstVerdict)
{
    int iShown = 0;
    char cWhen[32];
    pstVerdict->iState = CHK_OK;
    pstVerdict->cSummary[0] = '\0';
    pstVerdict->llStaleLimit = llChkStaleLimit(pstData);
    pstVerdict->llAge = (long long)lNow - (long long)pstData->stNewest.lTime;

    if (pstVerdict->llAge > pstVerdict->llStaleLimit) {
        char cAge[64], cLimit[64];
        vChkLocalText(pstData->stNewest.lTime, cWhen, sizeof(cWhen));
        snprintf(cAge, sizeof(cAge), "%lld", pstVerdict->llAge);
        snprintf(cLimit, sizeof(cLimit), "%lld", pstVerdict->llStaleLimit);
        pstVerdict->iState = CHK_CRITICAL;
        vAddProblem(pstVerdict, &iShown,
                    "log stale: newest record %s, %s s ago (limit %s s); is the daemon running?",
                    cWhen, cAge, cLimit);
    }
    // A daemon error counts only when no start record is known or the error is later than the
    // start.
    if (pstData->stDaemonErr.iValid &&
        (!pstData->stStart.iValid || pstData->stDaemonErr.lOrder > pstData->stStart.lOrder)) {
        char cCode[32];
        vChkLocalText(pstData->stDaemonErr.lTime, cWhen, sizeof(cWhen));
        snprintf(cCode, sizeof(cCode), "0x%lx", pstData->lDaemonErrCode);
        pstVerdict->iState = CHK_CRITICAL;
        vAddProblem(pstVerdict, &iShown, "daemon: %s at %s (%s)",
                    pcChkErrorWords(pstData->lDaemonErrCode), cWhen, cCode);
    }

    int iProblems = 0;
    int iFewest = -1;
    for (int i = 0; i < pstData->iCtrlCnt; i++) {
        CHKCTRLSTATE *pstState = &pstVerdict->stCtrl[i];
        memset(pstState, 0, sizeof(*pstState));
        vJudgeCtrl(&pstData->stCtrl[i], pstOpt, lNow, pstState);
        // The overall state is the highest state found, which relies on OK < WARNING < CRITICAL.
        if (pstState->iState > pstVerdict->iState)
            pstVerdict->iState = pstState->iState;
        // This keeps the controller with the fewest seconds left among those with a result; on a
        // tie, the earlier one stays.
        if (pstData->stCtrl[i].stResult.iValid &&
            (iFewest < 0 || pstState->llLeft < pstVerdict->stCtrl[iFewest].llLeft))
            iFewest = i;
        if (pstState->iState == CHK_OK)
            continue;
        // Only the first three controllers that are not OK are spelled out, but all of them are
        // counted.
        if (++iProblems <= 3) {
            char cWhy[CHK_WHY_SIZE];
            vChkCtrlWhy(&pstData->stCtrl[i], pstState, cWhy, sizeof(cWhy));
            vAddProblem(pstVerdict, &iShown, "%s %s: %s", pstData->stCtrl[i].cName,
                        pstData->stCtrl[i].cIpAddr, cWhy);
        }
    }
    if (iProblems > 3) {
        char cMore[32];
        snprintf(cMore, sizeof(cMore), "%d", iProblems - 3);
        // With five more, this reads "and 5 more controllers not OK".
        vAddProblem(pstVerdict, &iShown, "%s%s%s more controllers not OK", "", "and ", cMore);
    }
    if (iShown == 0) {
        char cDays[32];
        snprintf(cDays, sizeof(cDays), "%lld", pstVerdict->stCtrl[iFewest].llDays);
        snprintf(pstVerdict->cSummary, sizeof(pstVerdict->cSummary),
                 "%d controller%s, fewest days left %s (%s %s)", pstData->iCtrlCnt,
                 pstData->iCtrlCnt == 1 ? "" : "s", cDays, pstData->stCtrl[iFewest].cName,
                 pstData->stCtrl[iFewest].cIpAddr);
    }
}
