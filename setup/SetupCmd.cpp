/* The shell command lines of the setup program and their runner. */
#include "SetupCmd.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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
    return iFmtCmd(pcCmd, uiSize, "%s", "uname -i | grep x86_64 > /dev/null");
}

int iCmdCopyPayload(char *pcCmd, size_t uiSize, const char *pcModulePath, int iOSVer,
                    const char *pcDirPath)
{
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
                   pcModulePath, DAEMON_NAME);
}

int iCmdChmod(char *pcCmd, size_t uiSize, const char *pcDir, const char *pcName)
{
    return iFmtCmd(pcCmd, uiSize, "chmod 755 %s/%s > /dev/null", pcDir, pcName);
}

int iCmdCopyDesktop(char *pcCmd, size_t uiSize, const char *pcModulePath)
{
    return iFmtCmd(pcCmd, uiSize, "cp -dpR %s/%s %s/ > /dev/null", pcModulePath, DESKTOP_NAME,
                   AUTOSTART_DIR);
}

int iCmdService(char *pcCmd, size_t uiSize, const char *pcAction)
{
    return iFmtCmd(pcCmd, uiSize, "service %s %s > /dev/null", DAEMON_NAME, pcAction);
}

int iCmdChkconfig(char *pcCmd, size_t uiSize, const char *pcOption)
{
    return iFmtCmd(pcCmd, uiSize, "chkconfig --%s %s  > /dev/null", pcOption, DAEMON_NAME);
}

int iCmdDelete(char *pcCmd, size_t uiSize, const char *pcPath)
{
    return iFmtCmd(pcCmd, uiSize, "rm -rf %s 2> /dev/null", pcPath);
}

int iCmdToolStart(char *pcCmd, size_t uiSize, const char *pcDirPath)
{
    return iFmtCmd(pcCmd, uiSize, "%s/%s &", pcDirPath, MESSBOX_NAME);
}

int iRunCommand(int iCut, const char *pcCmd)
{
    if (iCut != 0) {
        errno = ENAMETOOLONG;
        return 0;
    }
    return system(pcCmd) == 0;
}

void vFmtMess(char *pcMess, size_t uiSize, const char *pcFmt, ...)
{
    va_list ap;
    memset(pcMess, 0, uiSize);
    va_start(ap, pcFmt);
    (void)vsnprintf(pcMess, uiSize, pcFmt, ap);
    va_end(ap);
}
