/* What the check prints: the plugin's status line, long output and performance data,
 * or the metrics in Prometheus' text format, and the atomic replacement of a metrics
 * file for the node exporter's textfile collector. */
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KelvoOrviskCheck00.h"
#include "KoStr.h"

/* The longest piece one call appends: a line of the plugin's output or one sample. */
#define CHK_PIECE_MAX 1024

// Binds the buffer to a descriptor and empties it; every CHKTEXT must pass through here before the
// first vChkAppend, because iFailed and uiLen are only set here.
void vChkTextInit(CHKTEXT *pstText, int iFd)
{
    pstText->iFd = iFd;
    pstText->uiLen = 0;
    pstText->iFailed = 0;
}

// Writes the held bytes through iChkWriteAll and empties the buffer even when that write fails.
// Once iFailed is set it stays set: later flushes write nothing and keep returning 1, so the
// caller only needs to check the final flush.
int iChkFlush(CHKTEXT *pstText)
{
    if (pstText->uiLen > 0 && !pstText->iFailed &&
        iChkWriteAll(pstText->iFd, pstText->cBuf, pstText->uiLen) != 0)
        pstText->iFailed = 1;
    pstText->uiLen = 0;
    return pstText->iFailed;
}

void vChkAppend(CHKTEXT *pstText, const char *pcFmt, ...)
{
    if (pstText->iFailed)
        return;
    // Flushes early whenever less than CHK_PIECE_MAX bytes of room remain, so a piece up to that
    // size always finds room. For example, with 600 bytes left, 600 < 1024, so the held text is
    // written first and the piece starts an empty buffer.
    if (sizeof(pstText->cBuf) - pstText->uiLen < CHK_PIECE_MAX && iChkFlush(pstText) != 0)
        return;
    va_list stArgs;
    va_start(stArgs, pcFmt);
    size_t uiRoom = sizeof(pstText->cBuf) - pstText->uiLen;
    int iRet = vsnprintf(pstText->cBuf + pstText->uiLen, uiRoom, pcFmt, stArgs);
    va_end(stArgs);
    // A piece that does not fit or fails to format marks the whole text failed rather than writing
    // a partial line; every later append and flush then does nothing.
    if (iFmtCut(iRet, uiRoom)) {
        pstText->iFailed = 1;
        return;
    }
    pstText->uiLen += (size_t)iRet;
}

/* A performance label may hold anything but '=' and the quote that encloses it. */
static void vPerfLabel(const char *pcName, char *pcLabel, size_t uiSize)
{
    (void)iStrCopy(pcLabel, uiSize, pcName);
    // Replacing '=' and the quote keeps a controller name from ending the quoted label early or
    // splitting label from value.
    for (char *pc = pcLabel; *pc != '\0'; pc++)
        if (*pc == '=' || *pc == '\'')
            *pc = '_';
}

// Writes the status line, then one long-output line per controller, then the per-controller
// performance data. The age value uses an empty warning field, the stale limit as the critical
// threshold, and 0 as the minimum.
void vChkPluginText(const CHKDATA *pstData, const CHKOPT *pstOpt, const CHKVERDICT *pstVerdict,
                    CHKTEXT *pstOut)
{
    vChkAppend(pstOut, "KELVOORVISK %s - %s | 'newest_record_age'=%llds;;%lld;0;\n",
               pcChkStateWord(pstVerdict->iState), pstVerdict->cSummary, pstVerdict->llAge,
               pstVerdict->llStaleLimit);
    for (int i = 0; i < pstData->iCtrlCnt; i++) {
        char cWhy[CHK_WHY_SIZE];
        // The reason text is filled per controller, so the verdict's stCtrl must be indexed in the
        // same order as the data's stCtrl.
        vChkCtrlWhy(&pstData->stCtrl[i], &pstVerdict->stCtrl[i], cWhy, sizeof(cWhy));
        vChkAppend(pstOut, "%s %s: %s %s\n", pstData->stCtrl[i].cName, pstData->stCtrl[i].cIpAddr,
                   pcChkStateWord(pstVerdict->stCtrl[i].iState), cWhy);
    }
    /* Seconds left below the day thresholds ("N:" alerts below N). A controller with
     * no result has no value to give. */
    const char *pcSep = "| ";
    for (int i = 0; i < pstData->iCtrlCnt; i++) {
        // Skipping these keeps a controller that has no result from reporting a meaningless
        // remaining time.
        if (!pstData->stCtrl[i].stResult.iValid)
            continue;
        char cLabel[IPITEM_SIZE];
        vPerfLabel(pstData->stCtrl[i].cName, cLabel, sizeof(cLabel));
        // The thresholds are days turned into seconds. For example, a warning of 14 days gives
        // "1209600:", which alerts once the remaining time drops below 1209600 s.
        vChkAppend(pstOut, "%s'%s_remaining'=%llds;%lld:;%lld:;;\n", pcSep, cLabel,
                   pstVerdict->stCtrl[i].llLeft, pstOpt->llWarnDays * 86400,
                   pstOpt->llCritDays * 86400);
        // Only the first performance item carries the "| " that opens the performance section of
        // the long output; the items after it follow on their own lines.
        pcSep = "";
    }
}

void vChkUnknownText(const char *pcMsg, CHKTEXT *pstOut)
{
    vChkAppend(pstOut, "KELVOORVISK UNKNOWN - %s\n", pcMsg);
}

/* Label values escape the backslash, the double quote and the line end. */
static void vPromLabel(const char *pcValue, char *pcOut, size_t uiSize)
{
    size_t uiLen = 0;
    // The condition uiLen + 3 < uiSize leaves room for a two-character escape and the terminator.
    // For example, with uiSize 8 the loop stops at uiLen 5, so the longest result is 6 characters
    // plus '\0'. Longer values are cut without notice.
    for (const char *pc = pcValue; *pc != '\0' && uiLen + 3 < uiSize; pc++) {
        if (*pc == '\\' || *pc == '"') {
            pcOut[uiLen++] = '\\';
            pcOut[uiLen++] = *pc;
        } else if (*pc == '\n') {
            pcOut[uiLen++] = '\\';
            pcOut[uiLen++] = 'n';
        } else {
            pcOut[uiLen++] = *pc;
        }
    }
    pcOut[uiLen] = '\0';
}

static void vPromFamily(CHKTEXT *pstOut, const char *pcName, const char *pcHelp)
{
    vChkAppend(pstOut, "# HELP %s %s\n# TYPE %s gauge\n", pcName, pcHelp, pcName);
}

// The order of these constants is the row order of gstCtrlFamilies and the case order in
// iCtrlValue; PROM_FAMILIES is the number of rows.
enum { PROM_RESET, PROM_RESULT_TIME, PROM_RESULT_WARNING, PROM_ERROR_CODE, PROM_ERROR_TIME,
       PROM_LATEST_RESULT, PROM_FAMILIES };

static const struct {
    const char *pcName;
    const char *pcHelp;
} gstCtrlFamilies[PROM_FAMILIES] = {
    {"kelvoorvisk_controller_reset_timestamp_seconds",
     "Moment the controller's tick counter reaches its limit, by its newest result."},
    {"kelvoorvisk_controller_last_result_timestamp_seconds",
     "Time of the controller's newest result in the daemon's log."},
    {"kelvoorvisk_controller_last_result_warning",
     "1 when the newest result is a Warning (fewer days left than LIMIT_DAYS), else 0."},
    {"kelvoorvisk_controller_last_error_code", "Event code of the controller's newest error."},
    {"kelvoorvisk_controller_last_error_timestamp_seconds",
     "Time of the controller's newest error in the daemon's log."},
    {"kelvoorvisk_controller_latest_record_is_result",
     "1 when the controller's newest record is a result, 0 when it is an error or absent."},
};

/* The value of one family for one controller; 0 when the controller has none. */
static int iCtrlValue(const CHKCTRL *pstCtrl, int iFamily, long long *pllValue)
{
    const CHKREC *pstRes = &pstCtrl->stResult;
    const CHKREC *pstErr = &pstCtrl->stError;
    switch (iFamily) {
    case PROM_RESET:
        *pllValue = (long long)pstCtrl->lReset;
        return pstRes->iValid;
    case PROM_RESULT_TIME:
        *pllValue = (long long)pstRes->lTime;
        return pstRes->iValid;
    case PROM_RESULT_WARNING:
        *pllValue = pstCtrl->iWarningResult;
        return pstRes->iValid;
    case PROM_ERROR_CODE:
        *pllValue = pstCtrl->lErrCode;
        return pstErr->iValid;
    case PROM_ERROR_TIME:
        *pllValue = (long long)pstErr->lTime;
        return pstErr->iValid;
    default:
        *pllValue = pstRes->iValid && (!pstErr->iValid || pstRes->lOrder > pstErr->lOrder);
        return 1;
    }
}

void vChkPromText(const CHKDATA *pstData, int iUp, const CHKVERDICT *pstVerdict,
                  CHKTEXT *pstOut)
{
    // kelvoorvisk_up is always written. When it is 0 nothing else follows, because no settings or
    // log values exist to report.
    vPromFamily(pstOut, "kelvoorvisk_up",
                "1 when the check could read the daemon's settings and log, else 0.");
    vChkAppend(pstOut, "kelvoorvisk_up %d\n", iUp ? 1 : 0);
    if (!iUp)
        return;
    vPromFamily(pstOut, "kelvoorvisk_log_newest_record_timestamp_seconds",
                "Time of the newest record in the daemon's log.");
    vChkAppend(pstOut, "kelvoorvisk_log_newest_record_timestamp_seconds %lld\n",
               (long long)pstData->stNewest.lTime);
    vPromFamily(pstOut, "kelvoorvisk_log_stale_limit_seconds",
                "Age of the newest record beyond which the daemon counts as stopped.");
    vChkAppend(pstOut, "kelvoorvisk_log_stale_limit_seconds %lld\n", pstVerdict->llStaleLimit);
    vPromFamily(pstOut, "kelvoorvisk_warning_limit_seconds",
                "LIMIT_DAYS of the daemon's settings, in seconds.");
    // The multiplication is done in 64-bit unsigned arithmetic, so even the largest uint32_t
    // LIMIT_DAYS cannot overflow. For example, 30 days gives 2592000.
    vChkAppend(pstOut, "kelvoorvisk_warning_limit_seconds %llu\n",
               (unsigned long long)pstData->uiLimitDays * 86400ULL);

    // Twice the raw sizes, so that a label in which every character needs escaping still fits in
    // vPromLabel.
    char cName[IPITEM_SIZE * 2], cAddr[IPADDR_SIZE * 2];
    // Looping over families on the outside keeps each family's samples together under a single
    // HELP/TYPE header. The header is written only when at least one controller has a value, so an
    // empty family leaves no bare header.
    for (int iFamily = 0; iFamily < PROM_FAMILIES; iFamily++) {
        int iHeader = 0;
        for (int i = 0; i < pstData->iCtrlCnt; i++) {
            long long llValue = 0;
            if (!iCtrlValue(&pstData->stCtrl[i], iFamily, &llValue))
                continue;
            if (!iHeader) {
                vPromFamily(pstOut, gstCtrlFamilies[iFamily].pcName,
                            gstCtrlFamilies[iFamily].pcHelp);
                iHeader = 1;
            }
            vPromLabel(pstData->stCtrl[i].cName, cName, sizeof(cName));
            vPromLabel(pstData->stCtrl[i].cIpAddr, cAddr, sizeof(cAddr));
            vChkAppend(pstOut, "%s{name=\"%s\",address=\"%s\"} %lld\n",
                       gstCtrlFamilies[iFamily].pcName, cName, cAddr, llValue);
        }
    }
}

int iChkWriteAll(int iFd, const char *pcText, size_t uiLen)
{
    size_t uiDone = 0;
    while (uiDone < uiLen) {
        // Loops over partial writes and retries on EINTR; any other error, or a write that returns
        // 0, counts as failure.
        ssize_t lPut = write(iFd, pcText + uiDone, uiLen - uiDone);
        if (lPut < 0 && errno == EINTR)
            continue;
        if (lPut <= 0)
            return 1;
        uiDone += (size_t)lPut;
    }
    return 0;
}

/* The temporary file starts with a dot and does not end in ".prom", so that the
 * textfile collector never reads it half written. */
int iChkTempOpen(const char *pcPath, char *pcTemp, char *pcMsg, size_t uiMsgSize)
{
    char cDir[CHK_PATH_SIZE];
    // Takes the directory from the path. With no slash it is "."; with only a leading slash it is
    // "/". For example, "/var/lib/n/k.prom" gives "/var/lib/n" and the temp name
    // "/var/lib/n/.k.prom.XXXXXX".
    const char *pcSlash = strrchr(pcPath, '/');
    const char *pcBase = pcSlash != NULL ? pcSlash + 1 : pcPath;
    int iRet;
    if (pcSlash == NULL || pcSlash == pcPath)
        iRet = iFmtCut(snprintf(cDir, sizeof(cDir), "%s", pcSlash == NULL ? "." : "/"),
                       sizeof(cDir));
    else
        iRet = iStrCopyN(cDir, sizeof(cDir), pcPath, (size_t)(pcSlash - pcPath));
    // A path ending in '/' has an empty base and is rejected, as is any directory or temp name too
    // long for CHK_PATH_SIZE; pcTemp must hold CHK_PATH_SIZE bytes.
    if (iRet != 0 || *pcBase == '\0' ||
        iFmtCut(snprintf(pcTemp, CHK_PATH_SIZE, "%s/.%s.XXXXXX", cDir, pcBase), CHK_PATH_SIZE)) {
        snprintf(pcMsg, uiMsgSize, "output file name %s cannot be used", pcPath);
        return -1;
    }
    // mkstemp replaces the XXXXXX and creates a new file; the temp therefore sits in the target's
    // directory, so the later rename stays within one file system.
    int iFd = mkstemp(pcTemp);
    if (iFd < 0) {
        snprintf(pcMsg, uiMsgSize, "cannot create a file in %s (%s)", cDir, strerror(errno));
        return -1;
    }
    // mkstemp creates the file readable only by its owner; 0644 lets a collector running as
    // another user read the file after the rename.
    if (fchmod(iFd, 0644) != 0) {
        snprintf(pcMsg, uiMsgSize, "cannot make %s readable (%s)", pcTemp, strerror(errno));
        close(iFd);
        (void)unlink(pcTemp);
        return -1;
    }
    return iFd;
}

int iChkTempCommit(int iFd, const char *pcTemp, const char *pcPath, int iFailed, char *pcMsg,
                   size_t uiMsgSize)
{
    // The descriptor is always closed. iErr keeps the first error in the fsync, close, rename
    // chain, or EIO when writing had already failed, so the message names the first cause.
    int iErr = iFailed ? EIO : 0;
    // The data is synced before the rename, so the final name never points at data that has not
    // reached the disk.
    if (!iFailed && fsync(iFd) != 0) {
        iFailed = 1;
        iErr = errno;
    }
    if (close(iFd) != 0 && !iFailed) {
        iFailed = 1;
        iErr = errno;
    }
    if (!iFailed && rename(pcTemp, pcPath) != 0) {
        iFailed = 1;
        iErr = errno;
    }
    // On any failure the temp is removed and the old file at pcPath stays as it was.
    if (iFailed) {
        (void)unlink(pcTemp);
        snprintf(pcMsg, uiMsgSize, "cannot write %s (%s)", pcPath, strerror(iErr));
        return 1;
    }
    /* The rename itself reaches the disk with the directory. */
    char cDir[CHK_PATH_SIZE];
    const char *pcSlash = strrchr(pcTemp, '/');
    // The copy keeps the trailing slash: "/a/.k.prom.Ab12Cd" gives "/a/". A failure to open or
    // sync the directory is ignored, because the new file is already in place.
    if (pcSlash != NULL && iStrCopyN(cDir, sizeof(cDir), pcTemp, (size_t)(pcSlash - pcTemp + 1)) == 0) {
        int iDirFd = open(cDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (iDirFd >= 0) {
            (void)fsync(iDirFd);
            close(iDirFd);
        }
    }
    return 0;
}
