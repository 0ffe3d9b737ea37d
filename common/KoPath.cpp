/* Paths of the programs' files. */
#include "KoPath.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "KoStr.h"

int iPathJoin(char *pcPath, size_t uiSize, const char *pcDir, const char *pcName)
{
    if (uiSize == 0)
        return 1;
    if (iFmtCut(snprintf(pcPath, uiSize, "%s/%s", pcDir, pcName), uiSize)) {
        pcPath[0] = '\0';
        return 1;
    }
    return 0;
}

/* Longest program path read; a link whose target is longer counts as unreadable. */
#define KO_LINK_MAX 4096

int iProgramDir(const char *pcLink, char *pcExe, size_t uiExeSize, char *pcDir,
                size_t uiDirSize)
{
    char cTarget[KO_LINK_MAX];
    if (pcExe != NULL && uiExeSize > 0)
        pcExe[0] = '\0';
    if (pcDir != NULL && uiDirSize > 0)
        pcDir[0] = '\0';
    /* A target that fills the buffer may have been cut: refused rather than used. */
    ssize_t lLen = readlink(pcLink, cTarget, sizeof(cTarget));
    if (lLen <= 0 || (size_t)lLen >= sizeof(cTarget))
        return 1;
    cTarget[lLen] = '\0';

    int iCut = 0;
    if (pcExe != NULL)
        iCut |= iStrCopy(pcExe, uiExeSize, cTarget);
    if (pcDir != NULL) {
        const char *pcSlash = strrchr(cTarget, '/');
        size_t uiDirLen = pcSlash != NULL ? (size_t)(pcSlash - cTarget) : 0;
        iCut |= iStrCopyN(pcDir, uiDirSize, cTarget, uiDirLen);
    }
    if (iCut) {
        if (pcExe != NULL && uiExeSize > 0)
            pcExe[0] = '\0';
        if (pcDir != NULL && uiDirSize > 0)
            pcDir[0] = '\0';
        return 1;
    }
    return 0;
}
