/* The shell command lines of the setup program, built into caller buffers so that a
 * test can read them without running them, and the runner that judges them. */
#ifndef KO_SETUP_SETUPCMD_H
#define KO_SETUP_SETUPCMD_H

#include <stddef.h>

/* Each builder writes one NUL-terminated command line into pcCmd (uiSize bytes, zero
 * filled first) and returns 0, or 1 when the line did not fit; a line that was cut must
 * never be run. */

/* "uname -i | grep x86_64 > /dev/null": status 0 on an x86_64 platform. */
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
/* Removes pcPath with everything in it; the path is used as it is, unquoted. */
int iCmdDelete(char *pcCmd, size_t uiSize, const char *pcPath);
/* Starts the message box tool of pcDirPath in the background. */
int iCmdToolStart(char *pcCmd, size_t uiSize, const char *pcDirPath);

/* Runs a built command line through the shell. Returns 1 when the shell reported exit
 * status 0, and 0 otherwise; a line that was cut (iCut 1) is not run and fails with
 * errno ENAMETOOLONG. */
int iRunCommand(int iCut, const char *pcCmd);

/* Formats a message text into pcMess (uiSize bytes, zero filled first). A text that does
 * not fit is cut: it is only shown. */
void vFmtMess(char *pcMess, size_t uiSize, const char *pcFmt, ...)
    __attribute__((format(printf, 3, 4)));

#endif
