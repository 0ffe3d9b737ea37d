/* The shell command lines of the setup program and their runner. */
#include "SetupCmd.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KoStr.h"
#include "main.h"

/* Directory of the payload's init script, beside the setup program. */
#define PAYLOAD_SRV_DIR "srv"
/* Payload directories of the two platforms (giOSVer 0 and 1). */
#define PAYLOAD_X64_DIR "x64"
#define PAYLOAD_X86_DIR "x86"

static int iFmtCmd(char *pcCmd, size_t uiSize, const char *pcFmt, ...)
    __attribute__((format(printf, 3, 4)));

static int iFmtCmd(char *pcCmd, size_t uiSize, const char *pcFmt, ...)
{
    va_list ap;
    memset(pcCmd, 0, uiSize);
    va_start(ap, pcFmt);
    int iRet = vsnprintf(pcCmd, uiSize, pcFmt, ap);
    va_end(ap);
    return iFmtCut(iRet, uiSize);
}

int iCmdOSTest(char *pcCmd, size_t uiSize)
{
    // Exit status 0 on x86_64. For example, where uname -i prints "unknown" and uname -m prints
    // "x86_64", p becomes "x86_64", grep matches, and the shell's status is grep's 0. Any other
    // platform makes grep fail.
    return iFmtCmd(pcCmd, uiSize, "%s",
                   "p=$(uname -i); [ \"$p\" != unknown ] || p=$(uname -m); "
                   "echo \"$p\" | grep x86_64 > /dev/null");
}

int iCmdCopyPayload(char *pcCmd, size_t uiSize, const char *pcModulePath, int iOSVer,
                    const char *pcDirPath)
{
    // Only iOSVer 1 selects the x86 payload; 0 and every other value, 2 included, select x64.
    return iFmtCmd(pcCmd, uiSize, "cp -dpR %s/%s/* %s/ > /dev/null", pcModulePath,
                   iOSVer == 1 ? PAYLOAD_X86_DIR : PAYLOAD_X64_DIR, pcDirPath);
}

int iCmdChmodAll(char *pcCmd, size_t uiSize, const char *pcDirPath)
{
    return iFmtCmd(pcCmd, uiSize, "chmod 755 %s/* > /dev/null", pcDirPath);
}

int iCmdCopyInitScript(char *pcCmd, size_t uiSize, const char *pcModulePath)
{
    return iFmtCmd(pcCmd, uiSize, "cp -dpR %s/" PAYLOAD_SRV_DIR "/%s " INITD_DIR " > /dev/null",
                   pcModulePath, KO_DAEMON_NAME);
}

int iCmdChmod(char *pcCmd, size_t uiSize, const char *pcDir, const char *pcName)
{
    return iFmtCmd(pcCmd, uiSize, "chmod 755 %s/%s > /dev/null", pcDir, pcName);
}

int iCmdCopyDesktop(char *pcCmd, size_t uiSize, const char *pcModulePath)
{
    return iFmtCmd(pcCmd, uiSize, "cp -dpR %s/%s %s/ > /dev/null", pcModulePath, KO_DESKTOP_NAME,
                   AUTOSTART_DIR);
}

int iCmdService(char *pcCmd, size_t uiSize, const char *pcAction)
{
    return iFmtCmd(pcCmd, uiSize, "service %s %s > /dev/null", KO_DAEMON_NAME, pcAction);
}

int iCmdChkconfig(char *pcCmd, size_t uiSize, const char *pcOption)
{
    return iFmtCmd(pcCmd, uiSize, "chkconfig --%s %s  > /dev/null", pcOption, KO_DAEMON_NAME);
}

int iCmdUpdateRcd(char *pcCmd, size_t uiSize, int iAdd)
{
    if (iAdd)
        return iFmtCmd(pcCmd, uiSize, "update-rc.d %s defaults > /dev/null", KO_DAEMON_NAME);
    return iFmtCmd(pcCmd, uiSize, "update-rc.d -f %s remove > /dev/null", KO_DAEMON_NAME);
}

int iCmdRegister(char *pcCmd, size_t uiSize, int iAdd)
{
    // chkconfig is preferred wherever it is found on PATH. update-rc.d is only chosen, not
    // checked, so a host with neither tool gets a line that fails when run.
    if (iToolOnPath("chkconfig"))
        return iCmdChkconfig(pcCmd, uiSize, iAdd ? "add" : "del");
    return iCmdUpdateRcd(pcCmd, uiSize, iAdd);
}

int iCmdDaemonReload(char *pcCmd, size_t uiSize)
{
    return iFmtCmd(pcCmd, uiSize, "%s", "systemctl daemon-reload > /dev/null");
}

int iCmdDelete(char *pcCmd, size_t uiSize, const char *pcPath)
{
    return iFmtCmd(pcCmd, uiSize, "rm -rf %s 2> /dev/null", pcPath);
}

int iCmdToolStart(char *pcCmd, size_t uiSize, const char *pcDirPath)
{
    return iFmtCmd(pcCmd, uiSize, "%s/%s &", pcDirPath, KO_MESSBOX_NAME);
}

int iToolOnPath(const char *pcName)
{
    const char *pcPath = getenv("PATH");
    if (pcPath == NULL)
        return 0;
    // Each colon-separated entry is tried in turn. For example, with PATH "/usr/bin::/bin" the
    // candidates are "/usr/bin/chkconfig", then "chkconfig" in the current directory, then
    // "/bin/chkconfig". A candidate too long for cFile is skipped rather than tested cut.
    for (const char *pcDir = pcPath;; ) {
        const char *pcEnd = strchr(pcDir, ':');
        size_t uiDirLen = pcEnd != NULL ? (size_t)(pcEnd - pcDir) : strlen(pcDir);
        char cFile[SETUP_PATH_SIZE];
        /* An empty entry is the current directory, as the shell reads it. */
        int iCut = uiDirLen == 0
                       ? iFmtCut(snprintf(cFile, sizeof cFile, "%s", pcName), sizeof cFile)
                       : iFmtCut(snprintf(cFile, sizeof cFile, "%.*s/%s", (int)uiDirLen, pcDir,
                                          pcName), sizeof cFile);
        struct stat stFile;
        // stat follows symbolic links, so a link to an executable regular file counts. Directories
        // and files not executable by the calling user do not.
        if (!iCut && stat(cFile, &stFile) == 0 && S_ISREG(stFile.st_mode) &&
            access(cFile, X_OK) == 0)
            return 1;
        // The last entry has no colon after it, so the search ends here without a match.
        if (pcEnd == NULL)
            return 0;
        pcDir = pcEnd + 1;
    }
}

int iSystemdRuns(void)
{
    struct stat stDir;
    // Only an existing directory counts; stat failing or any other file type gives 0.
    return stat("/run/systemd/system", &stDir) == 0 && S_ISDIR(stDir.st_mode);
}

int iRunCommand(int iCut, const char *pcCmd)
{
    // A cut line is never handed to the shell, since running a truncated command could act on the
    // wrong path.
    if (iCut != 0) {
        errno = ENAMETOOLONG;
        return 0;
    }
    /* A failed command sets no errno of its own: a number left over from an earlier
     * call must not be reported as its cause. */
    errno = 0;
    int iRet = system(pcCmd);
    if (iRet == 0)
        return 1;
    // -1 is the only case where system itself failed, and its errno is kept. Any other non-zero
    // value is the shell's status (a non-zero exit or a signal), so errno is cleared again in case
    // system changed it internally.
    if (iRet != -1)
        errno = 0;
    return 0;
}

void vFmtMess(char *pcMess, size_t uiSize, const char *pcFmt, ...)
{
    va_list ap;
    // The fill leaves every byte after the text NUL. vsnprintf cuts an overlong text to uiSize - 1
    // bytes and still terminates it.
    memset(pcMess, 0, uiSize);
    va_start(ap, pcFmt);
    (void)vsnprintf(pcMess, uiSize, pcFmt, ap);
    va_end(ap);
}
