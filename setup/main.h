/* Globals and shared routines of the setup program KelvoOrvisk_SETUP, used by its
 * start-up and by its three dialogs. */
#ifndef KO_SETUP_MAIN_H
#define KO_SETUP_MAIN_H

#include <stddef.h>

#include <sys/types.h>

#include <QSize>
#include <QString>

#include "KoContract.h"
#include "SetupSteps.h"

/* Buffer sizes. Every command line fits in a 512-byte buffer; messages, paths under the
 * installation directory and a typed address are worked on in 256 bytes; the process
 * ID of the tool is read into 16. */
#define SETUP_CMD_SIZE 512
#define SETUP_PATH_SIZE 256
#define SETUP_MESS_SIZE 256
#define SETUP_PID_SIZE 16

/* The longest address text the daemon's controller table holds (dotted IPv4). */
#define SETUP_IPADDR_MAX 15

/* Every wait for the tool's start-up flag lasts at most this many seconds. */
#define SETUP_FLAG_TIMEOUT 1000
/* Time the daemon is given to start and log its start message before the tool starts. */
#define SETUP_DAEMON_SETTLE 5
/* Longest wait for a signalled tool to end before its directory is removed. A tool
 * stopped during its start-up check still finishes it, writing its reading position
 * and its flag file beside itself, within a second or so; a removal running meanwhile
 * would leave the directory behind with those files in it. Looked at ten times a
 * second. */
#define SETUP_TOOL_STOP_WAIT 10
#define SETUP_STOP_POLLS_PER_SEC 10
/* Most copies of the tool stopped at once; its single-instance check keeps it at one. */
#define SETUP_TOOL_MAX 16

/* Message box styles (iStyle of vMessageBox). */
#define MESS_INFO 0
#define MESS_WARNING 1
#define MESS_CRITICAL 2

/* Places of the setup program's own: where init scripts and the root user's autostart
 * entries live. The names the programs share come from KoContract.h. */
#define INITD_DIR "/etc/init.d"
#define ROOT_CONFIG_DIR "/root/.config"
#define AUTOSTART_DIR "/root/.config/autostart"

#define SETUP_VERSION "Ver 1.0.1.0"
#define SETUP_DATE "2012/12/20"

/* Platform code: 0 when the hardware platform is x86_64 (payload "x64"), 1 otherwise
 * (payload "x86"). */
extern int giOSVer;
/* Directory of the running setup program, where the payload lies; no trailing '/'. */
extern char gcModulePath[512];
/* Installation directory; every action of the main dialog sets it before use. */
extern char gcDirPath[256];
/* 1 once controller addresses were registered in the address entry dialog. */
extern int giInstallFlg;

/* The start-up sequence of the program; returns its exit status. */
int iSetupMain(int argc, char **argv);

void vOptionAnalys(int argc, char **argv);
void vHelpDsp(void);

/* Reads the symbolic link pcLink (the program's own /proc entry) and stores the
 * directory of its target, without the trailing '/', in pcDir. Returns 1, or 0 when
 * the link cannot be read or its target does not fit a 256-byte buffer. */
int iGetModulePath(const char *pcLink, char *pcDir, size_t uiDirSize);

/* 1 when the platform test could be run (giOSVer is set), 0 when the shell cannot be
 * started. */
int iGetOSVer(void);
/* 0 when the daemon program or its init script exists, 1 when neither does. */
int iDaemonInstCheck(const char *cpDaemonName);
/* Tests for the start-up flag once a second, at most iTimeOut times. 1 when it exists,
 * 0 on time-out. Events are not processed meanwhile. */
int iCheckFlgFile(int iTimeOut);
/* Starts the message box tool in the background: 1 when the shell reported success. */
int iMessBoxToolStart(void);
/* Reads the process ID the tool writes into ProcessID.txt from the uiLen bytes of the
 * file's start at pcText: its first line as fgets reads it into 16 bytes, without its
 * line end, must be decimal digits alone naming an ID from 1 to INT_MAX. Returns the
 * ID, or 0 for anything else (0 and below would reach a whole process group). */
pid_t iParsePidText(const char *pcText, size_t uiLen);
/* Sends SIGINT to every copy of the tool that runs: the process named in
 * ProcessID.txt when it runs the tool, and every process that runs a program of the
 * tool's name. A tool that does not run is already stopped: a missing or unreadable
 * file, an ended process or another program under the ID is no failure, and no other
 * program is ever signalled. Returns 1, or 3 with errno set when a running tool cannot
 * be signalled. */
int iMessBoxToolKill(void);
/* iMessBoxToolKill, then a wait of at most iWaitSec seconds until every signalled tool
 * has ended. The same results. */
int iMessBoxToolStop(int iWaitSec);
/* Removes a file or directory with rm -rf; the result is not reported. */
void vDeleteFile(const char *cFilePath);
/* Removes the installation directory, the init script and the autostart entry. */
void vInitializeFile(void);
/* 1 when every character of str is a decimal digit (also for ""), 0 otherwise. */
int iStrchkDigi(const char *str);
/* 1 for an address the daemon can dial and hold: the daemon's own reading of dotted
 * IPv4 (iParseIpv4) in at most the 15 characters of its controller table; 0
 * otherwise. */
int iIPAddressCheck(const char *cIPAddress);
/* Shows cMess (UTF-8) in a modal box with the icon of iStyle and waits for OK. */
void vMessageBox(const char *cMess, int iStyle);
/* Runs the procedure, shows the message it ended with (information for success,
 * critical otherwise), runs the undo of a failed step and ends the program with status
 * 0. Returns only when the procedure succeeded with no report (it has none). */
void vRunProcAndShow(const SetupProc *pstProc);
/* Builds a dialog of the program as its constructor does: names it (when a name is
 * given, else its form names it), sets its modality, sets up its form and gives it its
 * size, grown to what its widgets need. */
template <class Dialog>
void vBuildDialog(Dialog *pDlg, const char *name, bool modal, QSize qsSize)
{
    if (name != nullptr)
        pDlg->setObjectName(QString::fromUtf8(name));
    pDlg->setModal(modal);
    pDlg->setupUi(pDlg);
    pDlg->resize(qsSize.expandedTo(pDlg->minimumSizeHint()));
}

/* Copies the UTF-8 form of qsData into cpData of uiSize bytes; a longer text is cut at
 * uiSize - 1 bytes, so nothing is written past the buffer. */
void vQStringToChar(const QString &qsData, char *cpData, size_t uiSize);

#endif
