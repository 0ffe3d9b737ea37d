/* The check's command line and one run: settings, log, judgement, output. */
#include "KelvoOrviskCheck00.h"

#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "KoPath.h"
#include "KoStr.h"

/* Days are whole and at most about 27 centuries, so that seconds never overflow. */
#define CHK_DAYS_MAX 1000000

// Held at file scope because CHKDATA and CHKVERDICT each carry IPINFO_MAX (200) controller
// entries; every run clears or re-initialises them before use, so one run never sees another's
// values.
static CHKDATA gstData;
static CHKVERDICT gstVerdict;
static CHKTEXT gstOut;

static void vHelp(void)
{
    static const char cHelp[] =
        KO_CHECK_NAME " " CHK_VERSION "\n"
        "Checks the controllers' reset times and the daemon's log, for a monitoring system.\n"
        "\n"
        "Usage: " KO_CHECK_NAME " [-d DIR] [-w DAYS] [-c DAYS]\n"
        "       " KO_CHECK_NAME " --prometheus [-d DIR] [-o FILE]\n"
        "\n"
        "  -d DIR        read " KO_INI_NAME " and " KO_LOG_NAME " from DIR\n"
        "                (default: the directory of this program)\n"
        "  -w DAYS       WARNING when fewer whole days are left (default: LIMIT_DAYS)\n"
        "  -c DAYS       CRITICAL when fewer whole days are left (default: 7)\n"
        "  --prometheus  print metrics in Prometheus' text format instead\n"
        "  -o FILE       with --prometheus: replace FILE atomically (mode 0644)\n"
        "  -h, --help    this text\n"
        "  -V, --version the version\n"
        "\n"
        "Exit status: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN; with --prometheus 0 written,\n"
        "1 written with kelvoorvisk_up 0, 2 nothing written.\n";
    (void)iChkWriteAll(STDOUT_FILENO, cHelp, sizeof(cHelp) - 1);
}

// Accepts only plain decimal digits: the first-character test refuses an empty text, a blank, '+'
// or '-', which strtol would take. Trailing text is refused through pcEnd. An overflowing number
// comes back as LONG_MAX and fails the CHK_DAYS_MAX test, so "99999999999999999999" is refused
// like "1000001".
static int iReadDays(const char *pcText, long long *pllDays)
{
    char *pcEnd = NULL;
    if (pcText[0] < '0' || pcText[0] > '9')
        return 1;
    long lDays = strtol(pcText, &pcEnd, 10);
    if (*pcEnd != '\0' || lDays < 0 || lDays > CHK_DAYS_MAX)
        return 1;
    *pllDays = lDays;
    return 0;
}

int iChkOptions(int argc, char **argv, CHKOPT *pstOpt, char *pcMsg, size_t uiMsgSize)
{
    static const struct option stLong[] = {
        {"prometheus", no_argument, NULL, 'P'},
        {"help", no_argument, NULL, 'h'},
        {"version", no_argument, NULL, 'V'},
        {NULL, 0, NULL, 0},
    };
    // Clearing first makes iPrometheus, iWarnGiven and pcOutFile valid even on an early return,
    // which iKelvoOrviskCheckMain relies on when it picks the exit status.
    memset(pstOpt, 0, sizeof(*pstOpt));
    pstOpt->llCritDays = CHK_DEFAULT_CRIT_DAYS;
    const char *pcDir = NULL;
    int iOpt;
    // Resetting optind lets the parser run again over a fresh argv in the same process. opterr 0
    // silences getopt's own messages so that only pcMsg reports.
    optind = 1;
    opterr = 0;
    // The leading ':' makes a missing value return ':' instead of '?', so the two complaints below
    // differ. 'P' is not in the short string, so only --prometheus sets it.
    while ((iOpt = getopt_long(argc, argv, ":d:w:c:o:hV", stLong, NULL)) != -1) {
        switch (iOpt) {
        case 'd':
            pcDir = optarg;
            break;
        case 'w':
            if (iReadDays(optarg, &pstOpt->llWarnDays) != 0) {
                snprintf(pcMsg, uiMsgSize, "-w needs whole days, not '%s'", optarg);
                return 2;
            }
            // Recorded separately because llWarnDays has no default here: iKelvoOrviskCheckRun
            // replaces it with LIMIT_DAYS from the settings unless -w was given.
            pstOpt->iWarnGiven = 1;
            break;
        case 'c':
            if (iReadDays(optarg, &pstOpt->llCritDays) != 0) {
                snprintf(pcMsg, uiMsgSize, "-c needs whole days, not '%s'", optarg);
                return 2;
            }
            break;
        case 'o':
            pstOpt->pcOutFile = optarg;
            break;
        case 'P':
            pstOpt->iPrometheus = 1;
            break;
        case 'h':
            vHelp();
            return 1;
        case 'V': {
            static const char cVersion[] = KO_CHECK_NAME " " CHK_VERSION "\n";
            (void)iChkWriteAll(STDOUT_FILENO, cVersion, sizeof(cVersion) - 1);
            return 1;
        }
        case ':':
            snprintf(pcMsg, uiMsgSize, "option -%c needs a value", optopt);
            return 2;
        default:
            // Quotes the word as typed, since it may be a long option that has no single letter.
            snprintf(pcMsg, uiMsgSize, "unknown option %s (see -h)", argv[optind - 1]);
            return 2;
        }
    }
    if (optind < argc) {
        snprintf(pcMsg, uiMsgSize, "unexpected argument '%s' (see -h)", argv[optind]);
        return 2;
    }
    // Checked after the loop, so "-o FILE --prometheus" and "--prometheus -o FILE" are both
    // accepted.
    if (pstOpt->pcOutFile != NULL && !pstOpt->iPrometheus) {
        snprintf(pcMsg, uiMsgSize, "-o goes with --prometheus");
        return 2;
    }
    if (pcDir != NULL) {
        if (iStrCopy(pstOpt->cDir, sizeof(pstOpt->cDir), pcDir) != 0) {
            snprintf(pcMsg, uiMsgSize, "-d: the directory name is too long");
            return 2;
        }
    } else if (iProgramDir("/proc/self/exe", NULL, 0, pstOpt->cDir, sizeof(pstOpt->cDir)) != 0) {
        snprintf(pcMsg, uiMsgSize, "the program's own directory cannot be found (use -d)");
        return 2;
    }
    return 0;
}

/* Reads settings and log; returns 0, or 1 with the reason. */
static int iReadInput(const CHKOPT *pstOpt, char *pcMsg, size_t uiMsgSize)
{
    char cPath[CHK_PATH_SIZE];
    // Cleared so that nothing from an earlier run survives. The settings are read first because
    // the log reader keeps results per controller of gstData's table, which only the settings
    // fill.
    memset(&gstData, 0, sizeof(gstData));
    if (iPathJoin(cPath, sizeof(cPath), pstOpt->cDir, KO_INI_NAME) != 0) {
        snprintf(pcMsg, uiMsgSize, "the directory name is too long");
        return 1;
    }
    if (iChkReadSettings(cPath, &gstData, pcMsg, uiMsgSize) != 0)
        return 1;
    if (iPathJoin(cPath, sizeof(cPath), pstOpt->cDir, KO_LOG_NAME) != 0) {
        snprintf(pcMsg, uiMsgSize, "the directory name is too long");
        return 1;
    }
    /* The metrics tell every controller's newest error, however old. */
    return iChkReadLog(cPath, &gstData, pstOpt->iPrometheus, pcMsg, uiMsgSize);
}

static void vComplain(const char *pcMsg)
{
    // The 64 extra bytes hold the program name, ": " and the newline around a message of up to
    // CHK_MSG_SIZE.
    char cLine[CHK_MSG_SIZE + 64];
    snprintf(cLine, sizeof(cLine), "%s: %s\n", KO_CHECK_NAME, pcMsg);
    (void)iChkWriteAll(STDERR_FILENO, cLine, strlen(cLine));
}

static int iPrometheusRun(const CHKOPT *pstOpt, int iUp, int iOutFd)
{
    char cMsg[CHK_MSG_SIZE];
    char cTemp[CHK_PATH_SIZE];
    int iFd = iOutFd;
    // With -o the text goes to a temporary file beside the target. Passing iFailed to the commit
    // has it discard that file when any write failed, so the old file stays whole.
    if (pstOpt->pcOutFile != NULL) {
        iFd = iChkTempOpen(pstOpt->pcOutFile, cTemp, cMsg, sizeof(cMsg));
        if (iFd < 0) {
            vComplain(cMsg);
            return CHK_PROM_FAILED;
        }
    }
    vChkTextInit(&gstOut, iFd);
    vChkPromText(&gstData, iUp, &gstVerdict, &gstOut);
    int iFailed = iChkFlush(&gstOut);
    if (pstOpt->pcOutFile != NULL) {
        if (iChkTempCommit(iFd, cTemp, pstOpt->pcOutFile, iFailed, cMsg, sizeof(cMsg)) != 0) {
            vComplain(cMsg);
            return CHK_PROM_FAILED;
        }
    } else if (iFailed) {
        return CHK_PROM_FAILED;
    }
    // A run whose input was unreadable still writes kelvoorvisk_up 0. For example, a missing log
    // yields status 1 (CHK_PROM_NO_INPUT), not 2.
    return iUp ? CHK_PROM_WRITTEN : CHK_PROM_NO_INPUT;
}

int iKelvoOrviskCheckRun(const CHKOPT *pstOpt, time_t lNow, int iOutFd)
{
    char cMsg[CHK_MSG_SIZE];
    int iUp = iReadInput(pstOpt, cMsg, sizeof(cMsg)) == 0;
    // Works on a copy so the warning default from LIMIT_DAYS never changes the caller's options.
    // The verdict is judged at lNow, not at the current clock.
    CHKOPT stOpt = *pstOpt;
    if (iUp) {
        if (!stOpt.iWarnGiven)
            stOpt.llWarnDays = gstData.uiLimitDays;
        vChkEvaluate(&gstData, &stOpt, lNow, &gstVerdict);
    }
    if (pstOpt->iPrometheus) {
        // In metrics mode the reason goes to stderr, since stdout or the file carries only
        // metrics.
        if (!iUp)
            vComplain(cMsg);
        return iPrometheusRun(pstOpt, iUp, iOutFd);
    }
    vChkTextInit(&gstOut, iOutFd);
    if (!iUp) {
        vChkUnknownText(cMsg, &gstOut);
        (void)iChkFlush(&gstOut);
        return CHK_UNKNOWN;
    }
    vChkPluginText(&gstData, &stOpt, &gstVerdict, &gstOut);
    (void)iChkFlush(&gstOut);
    // The verdict's state is the exit status directly, as CHK_OK to CHK_CRITICAL are 0 to 2.
    return gstVerdict.iState;
}

int iKelvoOrviskCheckMain(int argc, char **argv)
{
    CHKOPT stOpt;
    char cMsg[CHK_MSG_SIZE];
    int iRet = iChkOptions(argc, argv, &stOpt, cMsg, sizeof(cMsg));
    // After -h or -V the text is already printed; the run still ends with CHK_UNKNOWN.
    if (iRet == 1)
        return CHK_UNKNOWN;
    if (iRet == 2) {
        char cLine[CHK_MSG_SIZE + 64];
        snprintf(cLine, sizeof(cLine), "KELVOORVISK UNKNOWN - %s\n", cMsg);
        (void)iChkWriteAll(STDOUT_FILENO, cLine, strlen(cLine));
        // iPrometheus is set only if --prometheus came before the bad option; otherwise the plugin
        // status 3 is returned.
        return stOpt.iPrometheus ? CHK_PROM_FAILED : CHK_UNKNOWN;
    }
    return iKelvoOrviskCheckRun(&stOpt, time(NULL), STDOUT_FILENO);
}
