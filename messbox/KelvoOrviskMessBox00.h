/* The message box tool: start-up, settings, single instance, pop-up boxes through
 * zenity, and the watcher that follows the daemon's log. */
#ifndef KO_MESSBOX_KELVOORVISKMESSBOX00_H
#define KO_MESSBOX_KELVOORVISKMESSBOX00_H

#include <signal.h>
#include <stddef.h>
#include <sys/types.h>

#include "IniFile.h"
#include "KoContract.h"

#define MB_VERSION "Ver 1.0.1.0"
#define MB_DATE "2012/12/20"

/* Every box carries this title. */
#define MB_TITLE "KelvoOrvisk"

/* The executable's own path must be shorter than this. */
#define MB_EXE_PATH_SIZE 256
/* Paths built from the tool's directory: with a directory of at most 254 bytes and the
 * longest file name every such path fits, so none is ever cut. */
#define MB_PATH_SIZE 512
#define MB_MESSAGE_SIZE 512
/* One read of the log takes at most 511 bytes, so that a whole record of the daemon,
 * line end included, always comes in one read. */
#define MB_LINE_SIZE 512
static_assert(KO_RECORD_SIZE < MB_LINE_SIZE, "a log record must fit one read");
/* A box command line: the text may grow eightfold (a byte that is not UTF-8 becomes
 * "&#xFFFD;", "&" becomes "&amp;"), a title fourfold ("'" becomes "'\''"), plus the
 * fixed words around them, so the escaped form of any message and title of
 * MB_MESSAGE_SIZE bytes fits and is never cut. */
#define MB_COMMAND_SIZE (MB_MESSAGE_SIZE * 8 + MB_MESSAGE_SIZE * 4 + 64)

/* Bytes of the ps output read at a time. */
#define MB_PS_CHUNK 65536
/* The largest process ID Linux hands out (2^22). */
#define MB_PID_LIMIT 4194304L
/* How often a new copy looks whether the older ones have ended. */
#define MB_LOCK_POLL_NS 20000000L

/* Box kinds. */
#define MB_BOX_INFO 0
#define MB_BOX_ERROR 1

/* Seconds between two hourly checks, and between two passes of the start-up check. */
#define MB_CHECK_INTERVAL 3600
#define MB_RETRY_WAIT 3

/* One configured controller's state during a check. */
typedef struct {
    char cIpAddr[IPADDR_SIZE];
    char cMessage[MB_MESSAGE_SIZE];
    int iBoxKind; /* MB_BOX_INFO or MB_BOX_ERROR */
    int iHitFlg;  /* 1 once a new line named this controller */
    int iDispFlg; /* 1 when a box is due */
} MSGINFO;

extern char gcModulePath[MB_PATH_SIZE];
extern int giHelpFlg;
extern int giPopFlg;
extern IPINFO stIpInfo[IPINFO_MAX];
extern int giIpCnt;
extern MSGINFO stMsgInfo[IPINFO_MAX];
/* 0 while running; the handlers of SIGINT and SIGTERM set it to 1. */
extern volatile sig_atomic_t g_iSignalRecv;
extern struct sigaction g_signal[2];
/* The instance lock, held from the end of start-up to the end; -1 when not held. */
extern int giLockFd;

/* ---- Start-up ---- */

/* Reads the command line; "/h" counts as "-h". Sets giHelpFlg. */
void vOptionAnalys(int argc, char **argv);
void vHelpDsp(void);
void vsignal_int(int iSig, siginfo_t *pstInfo, void *pvContext);
void vsignal_term(int iSig, siginfo_t *pstInfo, void *pvContext);
/* Installs both handlers. Returns 1, or 0 when one cannot be installed. */
int iSetSignal(void);
/* Reads the executable's path into pcExePath (uiSize bytes) and its directory into
 * gcModulePath. Returns 1, or 0 after the error box. */
int iGetModulePath(char *pcExePath, size_t uiSize);
/* Tells every older copy started under pcExePath to stop, and sets g_iSignalRecv when
 * a newer copy runs. Returns 1 to go on, or 0 after the error box. */
int iAlreadyExists(const char *pcExePath);
/* The next line of the ps output in [pcPos, pcEnd) that contains pcExePath and has a
 * process ID in its second field: sets *piPid and returns where the line after it
 * begins, or NULL when there is none. */
const char *pcPsNextCopy(const char *pcPos, const char *pcEnd, const char *pcExePath,
                         pid_t *piPid);
/* Waits until the older copies have ended and holds the lock of the running copy.
 * Returns 1, or 0 when a stop was requested first. */
int iTakeInstanceLock(void);
void vReleaseInstanceLock(void);
/* Reads POP_FLG and the controller table. Returns 1, or 0 after the error box. */
int iIniFileRead(void);
/* The shared settings readers with this tool's convention: 1 on success, 0 with the
 * failure kind of IniFile.h in *piErrKind. */
int iMbGetIniKey(const char *pcPath, const char *pcSection, const char *pcKey,
                 char *pcValue, size_t uiValueSize, int *piErrKind);
int iMbGetIniSecAllData(const char *pcPath, const char *pcSection, char *pcData,
                        size_t uiDataSize, int *piErrKind);
/* Writes the own process ID to ProcessID.txt. Returns 1, or 0 after the error box. */
int iWriteProcessId(void);

/* ---- Boxes and commands ---- */

/* Builds "zenity --info|--error --text='...' --title='...'" (and " &" when iWait is 0)
 * into pcCmd. The text and title are quoted so that the shell takes every character
 * literally, and the text is escaped so that zenity shows it as it is. Returns 1, or 0
 * when it does not fit (pcCmd is then empty). */
int iBuildBoxCommand(const char *pcText, const char *pcTitle, int iKind, int iWait,
                     char *pcCmd, size_t uiCmdSize);
/* Shows one box. iWait 0 returns at once; otherwise when the box has been closed.
 * Returns the shell's wait status, or -1 when nothing could be run. */
int vMessageBox(const char *pcText, const char *pcTitle, int iKind, int iWait);
/* Runs pcCommand with /bin/sh -c and returns its wait status, or -1. */
int iRunShell(const char *pcCommand);
/* Forms "%s/%s" of gcModulePath and pcName. Returns 1, or 0 when it does not fit. */
int iModuleFile(char *pcPath, size_t uiSize, const char *pcName);
/* Opens pcPath for writing, emptied as fopen "w" would, but only a regular file with
 * one link that is not reached through a symbolic link: root must not write through a
 * link planted in its place. Returns the descriptor, or -1. */
int iOpenOwnFile(const char *pcPath);
/* Writes all uiLen bytes. Returns 1, or 0 on an error. */
int iWriteAll(int iFd, const char *pcData, size_t uiLen);
/* Whether the character at pcText is well-formed UTF-8: returns 1 with its length in
 * *puiLen, or 0 with the length of the ill-formed part that one U+FFFD stands for (the
 * longest start of a well-formed sequence there, at least 1 byte). */
int iUtf8Char(const char *pcText, size_t *puiLen);

/* ---- The log watcher ---- */

/* The working loop: returns when a stop has been requested. */
void vMainProc(void);
/* The hourly check. Returns 1 when the log was read, 0 when it cannot be opened. */
int iLogCheck(void);
/* The start-up check. Returns 1 when finished, 0 when the log cannot be opened. */
int iLogCheck_simple(void);
/* Gives one new log line to the first controller that it names, and makes it the
 * reading position pcLastLine (MB_LINE_SIZE bytes). An Information line makes a box due
 * only when iInfoDue is 1. */
void vGiveLine(const char *pcLine, char *pcLastLine, int iInfoDue);
/* Whether a log line belongs to the controller at pcAddr. */
int iLineNamesAddress(const char *pcLine, const char *pcAddr);
/* Copies the event text that follows a tag of iTagLen characters at pcTag into pcMsg:
 * from after the tag's blank up to and including the last period, or, when there is no
 * period, without its trailing blanks and line end. */
void vCopyEventText(char *pcMsg, size_t uiMsgSize, const char *pcTag, size_t uiTagLen);

#endif
