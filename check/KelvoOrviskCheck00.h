/* The check for monitoring systems: reads the daemon's settings and log, judges every
 * controller, and reports as a monitoring plugin or as metrics for Prometheus. */
#ifndef KO_CHECK_KELVOORVISKCHECK00_H
#define KO_CHECK_KELVOORVISKCHECK00_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "IniFile.h"
#include "KoContract.h"

/* Plugin states and exit statuses. */
#define CHK_OK 0
#define CHK_WARNING 1
#define CHK_CRITICAL 2
#define CHK_UNKNOWN 3

/* Statuses of the metrics mode. */
#define CHK_PROM_WRITTEN 0
#define CHK_PROM_NO_INPUT 1 /* settings or log unreadable: written with kelvoorvisk_up 0 */
#define CHK_PROM_FAILED 2   /* nothing written: bad option or the file cannot be made */

#define CHK_VERSION "Ver 1.0.2.0"
#define CHK_DEFAULT_CRIT_DAYS 7
#define CHK_MSG_SIZE 512
/* A controller's verdict: at most an error's words, a time stamp and a code. */
#define CHK_WHY_SIZE 160
/* The end of a result text: " Reset Time %ddays ... %04d/%02d/%02d %02d:%02d:%02d Reset." */
#define CHK_TAIL_SIZE 96
/* Output is written in pieces of this size. */
#define CHK_TEXT_BUF 8192
#define CHK_PATH_SIZE 4096

/* The worst a pass can cost per controller: three attempts, each a connection of at
 * most 10 s and the dialogue's three steps of a 10 s budget and at most 4 s of pauses
 * each (52 s), rounded up. A silent controller that accepts costs about 33 s. */
#define CHK_ATTEMPTS 3
#define CHK_ATTEMPT_WORST_SEC 60
#define CHK_CTRL_WORST_SEC (CHK_ATTEMPTS * CHK_ATTEMPT_WORST_SEC)
/* Slack for a busy machine and clock steps before the log counts as stale. */
#define CHK_STALE_MARGIN_SEC 900

/* One record as the check keeps it: its stamp, its place in the file and its time. */
typedef struct {
    int iValid;
    long lOrder;       /* its slot: the higher, the newer */
    int iClockBack;    /* an earlier record carries a later local stamp */
    time_t lTime;      /* seconds since the epoch */
    char cStamp[KO_STAMP_LEN + 1];
} CHKREC;

typedef struct {
    char cName[IPITEM_SIZE];
    char cIpAddr[IPADDR_SIZE];
    int iCtrlSide;
    size_t uiAddrLen;
    CHKREC stResult; /* newest 0x3e8 or 0x3e9 */
    char cResultTail[CHK_TAIL_SIZE]; /* its text after the address, read at the end */
    CHKREC stError;  /* newest error naming the controller's address */
    /* Read from the newest result. */
    int iWarningResult;
    long long llRemain; /* seconds left at the poll */
    time_t lReset;      /* the reset moment */
    long lErrCode;
} CHKCTRL;

typedef struct {
    /* Settings. */
    long lPoolWaitHours;
    uint32_t uiLimitDays;
    int iCtrlCnt;
    CHKCTRL stCtrl[IPINFO_MAX];
    /* The log. */
    long lRecords; /* records in the daemon's format */
    long lLeftOut; /* a record caught half written */
    CHKREC stNewest;
    CHKREC stStart;     /* newest start message */
    CHKREC stDaemonErr; /* newest error about the daemon itself (settings, signals) */
    long lDaemonErrCode;
} CHKDATA;

/* The verdict on one controller and on the whole. */
typedef struct {
    int iState;
    long long llLeft; /* seconds left now; valid when the controller has a result */
    long long llDays; /* whole days of llLeft, rounded down */
} CHKCTRLSTATE;

typedef struct {
    int iState;
    long long llStaleLimit; /* seconds the newest record may be old */
    long long llAge;        /* age of the newest record */
    char cSummary[CHK_MSG_SIZE];
    CHKCTRLSTATE stCtrl[IPINFO_MAX];
} CHKVERDICT;

typedef struct {
    char cDir[CHK_PATH_SIZE];
    int iPrometheus;
    const char *pcOutFile;
    int iWarnGiven;
    long long llWarnDays;
    long long llCritDays;
} CHKOPT;

/* ---- Settings (CheckSettings.cpp) ---- */
/* Reads POOL_WAIT, LIMIT_DAYS and [IPADDRESS] of pcIniPath into pstData. Returns 0, or
 * 1 with the reason in pcMsg. */
int iChkReadSettings(const char *pcIniPath, CHKDATA *pstData, char *pcMsg, size_t uiMsgSize);

/* ---- The log (CheckLog.cpp) ---- */
/* Reads the log at pcLogPath, without disturbing the daemon, and keeps for every
 * controller of pstData its newest result and its newest error after it (with
 * iAllErrors its newest error of all), and the newest record of all. Returns 0, or 1
 * with the reason in pcMsg. */
int iChkReadLog(const char *pcLogPath, CHKDATA *pstData, int iAllErrors, char *pcMsg,
                size_t uiMsgSize);

/* ---- Local time stamps (CheckTime.cpp) ---- */
/* 1 when a local stamp falls in the hour that autumn repeats. */
int iChkStampAmbiguous(const char *pcStamp);
/* Seconds since the epoch of a local stamp; in the hour that autumn repeats, the first
 * reading unless iClockBack says the clock has gone back before it. Returns 0, or 1. */
int iChkStampTime(const char *pcStamp, int iClockBack, time_t *plTime);
/* Reads the fields of a result text ("<EVENT=0x3e8:Information> addr Reset Time ...");
 * returns 0 with the address (pcAddr of IPADDR_SIZE bytes) and the seconds left. */
int iChkParseResult(const char *pcText, size_t uiLen, char *pcAddr, long long *pllRemain);
/* The same for the part after the address (" Reset Time ... Reset."). */
int iChkParseResultTail(const char *pcText, size_t uiLen, long long *pllRemain);
/* The address in "(IP Address=...)" of an error text; returns 0 or 1. */
int iChkErrorAddr(const char *pcText, size_t uiLen, char *pcAddr);

/* ---- Judgement (CheckEval.cpp) ---- */
void vChkEvaluate(const CHKDATA *pstData, const CHKOPT *pstOpt, time_t lNow,
                  CHKVERDICT *pstVerdict);
long long llChkStaleLimit(const CHKDATA *pstData);

/* Why a controller is in its state, for the output. */
void vChkCtrlWhy(const CHKCTRL *pstCtrl, const CHKCTRLSTATE *pstState, char *pcBuf,
                 size_t uiSize);
const char *pcChkStateWord(int iState);

/* ---- Output (CheckOutput.cpp) ---- */
/* Text written to a descriptor in pieces; iFailed is set once a write failed or a line
 * did not fit. */
typedef struct {
    int iFd;
    size_t uiLen;
    int iFailed;
    char cBuf[CHK_TEXT_BUF];
} CHKTEXT;
void vChkTextInit(CHKTEXT *pstText, int iFd);
void vChkAppend(CHKTEXT *pstText, const char *pcFmt, ...) __attribute__((format(printf, 2, 3)));
/* Writes what is left; returns 0, or 1 when anything failed. */
int iChkFlush(CHKTEXT *pstText);
void vChkPluginText(const CHKDATA *pstData, const CHKOPT *pstOpt, const CHKVERDICT *pstVerdict,
                    CHKTEXT *pstOut);
void vChkUnknownText(const char *pcMsg, CHKTEXT *pstOut);
/* iUp 0: the settings or the log could not be read; only kelvoorvisk_up is written. */
void vChkPromText(const CHKDATA *pstData, int iUp, const CHKVERDICT *pstVerdict,
                  CHKTEXT *pstOut);
/* A file is replaced atomically: a temporary file beside it (pcTemp, CHK_PATH_SIZE
 * bytes) is made with mode 0644, written, synced and renamed over it. Open returns the
 * descriptor, or -1 with the reason in pcMsg; commit closes it and returns 0, or 1 with
 * the reason (the temporary file is removed then, and when iFailed is set). */
int iChkTempOpen(const char *pcPath, char *pcTemp, char *pcMsg, size_t uiMsgSize);
int iChkTempCommit(int iFd, const char *pcTemp, const char *pcPath, int iFailed, char *pcMsg,
                   size_t uiMsgSize);
int iChkWriteAll(int iFd, const char *pcText, size_t uiLen);

/* ---- Entry (KelvoOrviskCheck00.cpp) ---- */
/* Parses the command line. Returns 0, 1 after -h or -V (printed), or 2 with the
 * complaint in pcMsg. */
int iChkOptions(int argc, char **argv, CHKOPT *pstOpt, char *pcMsg, size_t uiMsgSize);
/* One run: reads, judges and prints to iOutFd; returns the exit status. */
int iKelvoOrviskCheckRun(const CHKOPT *pstOpt, time_t lNow, int iOutFd);
int iKelvoOrviskCheckMain(int argc, char **argv);

#endif
