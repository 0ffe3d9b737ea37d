/* The monitoring daemon: process frame, poll cycle, settings, evaluation and events. */
#ifndef KO_DAEMON_KELVOORVISK00_H
#define KO_DAEMON_KELVOORVISK00_H

#include <signal.h>
#include <stdint.h>
#include <time.h>

#include "IniFile.h"
#include "KoContract.h"

/* Every event goes to syslog with this priority; the category shows in the text. */
#define KO_EVENT_PRIORITY 6 /* LOG_INFO */

/* Attempts per controller and pass; only the last one reports its failure. */
#define KO_ATTEMPTS 3
#define KO_LAST_ATTEMPT (KO_ATTEMPTS - 1)

#define KO_PATH_SIZE 256
#define KO_TRACE_NAME_SIZE 512

/* Tick limits of the controllers, 60 ticks a second. */
#define TICK_LIMIT_A 0xFD747E00u /* 820 days 06:26:08 */
#define TICK_LIMIT_B 0xFF000000u /* 825 days 06:26:08; also for unnamed lines */
#define TICKS_PER_SEC 60u

extern volatile sig_atomic_t g_iSignalRecv;
extern struct sigaction g_signal[2];
extern char gcModulePath[KO_PATH_SIZE];
extern char gcTraceName[KO_TRACE_NAME_SIZE];
extern int giFileSize;
extern int giPollWait;
extern int giIpCnt;
extern IPINFO stIpInfo[IPINFO_MAX];
extern int giKernelInfoFlg;
extern int giKernelWarFlg;
extern uint32_t guiLTimeDay;

/* The daemon's whole run; returns the exit status. */
int iKelvoOrviskMain(int argc, char **argv);

void vsignal_int(int iSignal, siginfo_t *pstInfo, void *pvContext);
void vsignal_term(int iSignal, siginfo_t *pstInfo, void *pvContext);

/* Takes the program's directory from argv[0], or from /proc/self/exe when the program
 * was started through the search path. Returns 0, or 1 when it does not fit. */
int iSetModulePath(const char *pcArgv0);

int iIniFileRead(void);
void vMainProc(void);
int iRemainTimeChk(void);

/* Returns 1 for a Warning, 0 for Information; *puiRemain gets the seconds left. */
int iChkInternalTime(int iCtrlSide, uint32_t uiTicks, uint32_t *puiRemain);
void vTimeCalc(uint32_t uiSec, int *piDay, int *piHour, int *piMin, int *piSec);
/* Forms the reset-time message for a controller with uiRemain seconds left at lNow. */
int iFormatResetMess(char *pcBuf, size_t uiSize, const char *pcIpAddr, uint32_t uiRemain,
                     time_t lNow);
/* Evaluates one controller's tick count and writes its Information or Warning event. */
void vEvalController(const IPINFO *pstEntry, uint32_t uiTicks);

void vLogID1000_Output(const char *pcMess);
void vLogID1001_Output(const char *pcMess);
void vStartMess_Output(void);
void vOutputSyslog(int iPriority, const char *pcText, const char *pcLevel);

#endif
