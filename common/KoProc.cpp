/* Which program a process runs. */
#include "KoProc.h"

#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "KoStr.h"

/* Longest program path looked at; a longer one is no program of ours. */
#define KO_EXE_MAX 4096

int iProcExe(pid_t iPid, char *pcExe, size_t uiSize)
{
    char cLink[64];
    char cTarget[KO_EXE_MAX];
    if (uiSize > 0)
        pcExe[0] = '\0';
    // A non-positive ID is refused before any /proc path is formed, so no process's entry is
    // looked up for it.
    if (iPid <= 0 || iFmtCut(snprintf(cLink, sizeof(cLink), "/proc/%d/exe", (int)iPid),
                             sizeof(cLink)))
        return 1;
    ssize_t lLen = readlink(cLink, cTarget, sizeof(cTarget));
    if (lLen <= 0 || (size_t)lLen >= sizeof(cTarget))
        return 1;
    cTarget[lLen] = '\0';
    /* The kernel marks a program file that was replaced since the start; the process
     * still runs what was installed there. */
    static const char cDeleted[] = " (deleted)";
    size_t uiLen = (size_t)lLen;
    // The marker is cut only when something stands before it, e.g. "/opt/k/prog (deleted)" becomes
    // "/opt/k/prog", while a target of just " (deleted)" stays as it is.
    if (uiLen > sizeof(cDeleted) - 1 &&
        memcmp(cTarget + uiLen - (sizeof(cDeleted) - 1), cDeleted, sizeof(cDeleted) - 1) == 0)
        cTarget[uiLen - (sizeof(cDeleted) - 1)] = '\0';
    if (iStrCopy(pcExe, uiSize, cTarget) != 0) {
        if (uiSize > 0)
            pcExe[0] = '\0';
        return 1;
    }
    return 0;
}

int iProcRunsPath(pid_t iPid, const char *pcExePath)
{
    char cExe[KO_EXE_MAX];
    // Byte-for-byte comparison: a path reached through a symbolic link does not match.
    return iProcExe(iPid, cExe, sizeof(cExe)) == 0 && strcmp(cExe, pcExePath) == 0;
}

int iProcRunsName(pid_t iPid, const char *pcName)
{
    char cExe[KO_EXE_MAX];
    if (iProcExe(iPid, cExe, sizeof(cExe)) != 0)
        return 0;
    const char *pcBase = strrchr(cExe, '/');
    // A target without any '/' never matches a name.
    return pcBase != NULL && strcmp(pcBase + 1, pcName) == 0;
}

int iFindProgramPids(const char *pcName, pid_t *piPids, int iMax)
{
    DIR *pDir = opendir("/proc");
    if (pDir == NULL)
        return -1;
    pid_t iOwn = getpid();
    int iCount = 0;
    struct dirent *pEntry;
    while ((pEntry = readdir(pDir)) != NULL) {
        const char *pc = pEntry->d_name;
        long lPid = 0;
        // Accumulation stops once the value passes 0x7fffffff, so it cannot overflow; such an
        // entry then fails the test below, as do non-numeric names like "self".
        for (; *pc >= '0' && *pc <= '9' && lPid <= 0x7fffffffL; pc++)
            lPid = lPid * 10 + (*pc - '0');
        if (*pc != '\0' || lPid <= 0 || lPid > 0x7fffffffL || (pid_t)lPid == iOwn)
            continue;
        if (!iProcRunsName((pid_t)lPid, pcName))
            continue;
        // Counting goes on past iMax, so the caller learns the full number.
        if (iCount < iMax)
            piPids[iCount] = (pid_t)lPid;
        iCount++;
    }
    closedir(pDir);
    return iCount;
}
