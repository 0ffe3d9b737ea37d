/* The shell command lines of the setup program, built into caller buffers so that a
 * test can read them without running them, and the runner that judges them. */
#ifndef KO_SETUP_SETUPCMD_H
#define KO_SETUP_SETUPCMD_H

#include <stddef.h>

/* Each builder writes one NUL-terminated command line into pcCmd (uiSize bytes, zero
 * filled first) and returns 0, or 1 when the line did not fit; a line that was cut must
 * never be run. */

/* Status 0 on an x86_64 platform: the hardware platform that uname -i names, or the
 * machine's uname -m where uname -i names none ("unknown", as Debian-family hosts
 * say). */
int iCmdOSTest(char *pcCmd, size_t uiSize);
/* Copies every entry of the platform's payload directory ("x64" for iOSVer 0, "x86"
 * otherwise) into pcDirPath, links and attributes kept. */
int iCmdCopyPayload(char *pcCmd, size_t uiSize, const char *pcModulePath, int iOSVer,
                    const char *pcDirPath);
/* Makes every entry directly inside pcDirPath readable and executable by all and
 * writable by root alone. */
int iCmdChmodAll(char *pcCmd, size_t uiSize, const char *pcDirPath);
/* Copies the payload's init script into /etc/init.d. */
int iCmdCopyInitScript(char *pcCmd, size_t uiSize, const char *pcModulePath);
/* Gives pcDir/pcName mode 755. */
int iCmdChmod(char *pcCmd, size_t uiSize, const char *pcDir, const char *pcName);
/* Copies the payload's autostart entry into the root user's autostart directory. */
int iCmdCopyDesktop(char *pcCmd, size_t uiSize, const char *pcModulePath);
/* "service KelvoOrvisk <pcAction> > /dev/null". */
int iCmdService(char *pcCmd, size_t uiSize, const char *pcAction);
/* "chkconfig --<pcOption> KelvoOrvisk  > /dev/null": two blanks before the redirection,
 * as the init tools have always been called here. */
int iCmdChkconfig(char *pcCmd, size_t uiSize, const char *pcOption);
/* "update-rc.d KelvoOrvisk defaults > /dev/null" (iAdd 1) or
 * "update-rc.d -f KelvoOrvisk remove > /dev/null" (iAdd 0): the registration tool of
 * Debian-family hosts, which have no chkconfig. */
int iCmdUpdateRcd(char *pcCmd, size_t uiSize, int iAdd);
/* Registers the init script (iAdd 1) or unregisters it (iAdd 0) with chkconfig where
 * it is on PATH, with update-rc.d otherwise. */
int iCmdRegister(char *pcCmd, size_t uiSize, int iAdd);
/* "systemctl daemon-reload > /dev/null": systemd reads the init scripts again. */
int iCmdDaemonReload(char *pcCmd, size_t uiSize);
/* Removes pcPath with everything in it; the path is used as it is, unquoted. */
int iCmdDelete(char *pcCmd, size_t uiSize, const char *pcPath);
/* Starts the message box tool of pcDirPath in the background. */
int iCmdToolStart(char *pcCmd, size_t uiSize, const char *pcDirPath);

/* 1 when an executable file pcName is in a directory of PATH, as the shell finds it. */
int iToolOnPath(const char *pcName);
/* 1 when systemd runs as the init system (/run/systemd/system exists). */
int iSystemdRuns(void);

/* Runs a built command line through the shell. Returns 1 when the shell reported exit
 * status 0, and 0 otherwise: errno is then the shell's start failure, ENAMETOOLONG for
 * a line that was cut (never run), or 0 when the command ran and failed. */
int iRunCommand(int iCut, const char *pcCmd);

/* Formats a message text into pcMess (uiSize bytes, zero filled first). A text that does
 * not fit is cut: it is only shown. */
void vFmtMess(char *pcMess, size_t uiSize, const char *pcFmt, ...)
    __attribute__((format(printf, 3, 4)));

#endif
