/* Readers of the settings file and the builder of the controller table. */
#include "IniFile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KoStr.h"

/* Lines beginning with one of these are comments, blank or indented, and are never
 * looked at: not even an indented section header counts. */
static int iIsIgnoredLine(const char *pcLine)
{
    return strchr("#/ \t\r\n", pcLine[0]) != NULL && pcLine[0] != '\0';
}

/* A line that begins with '[' and holds a ']' after it closes the current section. */
static int iIsSectionEnd(const char *pcLine)
{
    return pcLine[0] == '[' && strchr(pcLine + 1, ']') != NULL;
}

/* Opens the settings file for reading, without ever blocking: a FIFO or a device in
 * its place would otherwise hold the reader in open() or in its first read. Only a
 * regular file is read (a symbolic link to one is fine: the file is only read).
 * Returns NULL, as fopen() does, when it cannot be opened or is no regular file. */
static FILE *pfOpenSettings(const char *pcPath)
{
    int iFd = open(pcPath, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (iFd < 0)
        return NULL;
    struct stat stInfo;
    if (fstat(iFd, &stInfo) != 0 || !S_ISREG(stInfo.st_mode)) {
        close(iFd);
        errno = EINVAL;
        return NULL;
    }
    FILE *pfFile = fdopen(iFd, "r");
    if (pfFile == NULL)
        close(iFd);
    return pfFile;
}

static int iStartsWith(const char *pcLine, const char *pcPrefix)
{
    return strncmp(pcLine, pcPrefix, strlen(pcPrefix)) == 0;
}

static void vCutAtLineEnd(char *pcText)
{
    pcText[strcspn(pcText, "\r\n")] = '\0';
}

/* Letters and digits of the C locale, whatever the process's locale says. */
static int iIsAsciiAlnum(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

/* Reads the next line of pfFile that belongs to pcSection, skipping everything before
 * the section's first header. *piInSection tracks whether the header was seen. Returns 1
 * with a line of the section in pcLine, 0 at the end of the section or the file. */
static int iNextSectionLine(FILE *pfFile, const char *pcSection, int *piInSection,
                            char *pcLine, size_t uiLineSize)
{
    while (fgets(pcLine, (int)uiLineSize, pfFile) != NULL) {
        if (iIsIgnoredLine(pcLine))
            continue;
        if (!*piInSection) {
            if (iStartsWith(pcLine, pcSection))
                *piInSection = 1;
            continue;
        }
        if (iIsSectionEnd(pcLine))
            return 0;
        return 1;
    }
    return 0;
}

int iGetIniKey(const char *pcPath, const char *pcSection, const char *pcKey,
               char *pcValue, size_t uiValueSize, int *piErrKind)
{
    *piErrKind = INI_KIND_OK;
    FILE *pfFile = pfOpenSettings(pcPath);
    if (pfFile == NULL) {
        *piErrKind = INI_KIND_OPEN;
        return 1;
    }

    char cPattern[INI_LINE_MAX];
    int iRet = snprintf(cPattern, sizeof(cPattern), "%s=", pcKey);
    if (iFmtCut(iRet, sizeof(cPattern))) {
        fclose(pfFile);
        *piErrKind = INI_KIND_MISSING;
        return 1;
    }

    char cLine[INI_LINE_MAX];
    int iInSection = 0;
    while (iNextSectionLine(pfFile, pcSection, &iInSection, cLine, sizeof(cLine))) {
        if (!iStartsWith(cLine, cPattern))
            continue;
        /* The value is the second '='-separated piece: the text after the key's '='
         * (and any '=' right behind it) up to the next '=' or the line end. */
        const char *pcStart = cLine + strlen(pcKey);
        pcStart += strspn(pcStart, "=");
        size_t uiLen = strcspn(pcStart, "=\r\n");
        fclose(pfFile);
        if (uiValueSize == 0 || iStrCopyN(pcValue, uiValueSize, pcStart, uiLen) != 0) {
            if (uiValueSize > 0)
                pcValue[0] = '\0';
            *piErrKind = INI_KIND_TOO_LONG;
            return 1;
        }
        return 0;
    }
    fclose(pfFile);
    *piErrKind = INI_KIND_MISSING;
    return 1;
}

int iGetIniSecAllData(const char *pcPath, const char *pcSection, char *pcData,
                      size_t uiDataSize, int *piErrKind, char *pcBadKey,
                      size_t uiBadKeySize)
{
    *piErrKind = INI_KIND_OK;
    FILE *pfFile = pfOpenSettings(pcPath);
    if (pfFile == NULL) {
        *piErrKind = INI_KIND_OPEN;
        return 1;
    }

    char cLine[INI_LINE_MAX];
    int iInSection = 0;
    int iTaken = 0;
    size_t uiUsed = uiDataSize > 0 ? strnlen(pcData, uiDataSize - 1) : 0;
    while (iNextSectionLine(pfFile, pcSection, &iInSection, cLine, sizeof(cLine))) {
        if (!iIsAsciiAlnum(cLine[0]) || strchr(cLine, '=') == NULL)
            continue;
        vCutAtLineEnd(cLine);
        size_t uiLen = strlen(cLine);
        size_t uiSep = uiUsed > 0 ? 1 : 0;
        if (uiUsed + uiSep + uiLen + 1 > uiDataSize) {
            fclose(pfFile);
            if (pcBadKey != NULL && uiBadKeySize > 0)
                (void)iStrCopyN(pcBadKey, uiBadKeySize, cLine, strcspn(cLine, "="));
            *piErrKind = INI_KIND_TOO_LONG;
            return 1;
        }
        if (uiSep)
            pcData[uiUsed++] = ' ';
        memcpy(pcData + uiUsed, cLine, uiLen + 1);
        uiUsed += uiLen;
        iTaken = 1;
    }
    fclose(pfFile);
    if (!iTaken) {
        *piErrKind = INI_KIND_MISSING;
        return 1;
    }
    return 0;
}

/* Names the refused item for the caller's event: the text before its '=', or "NONE". */
static void vNameBadItem(const char *pcItem, size_t uiItemLen, char *pcBadKey,
                         size_t uiBadKeySize)
{
    if (pcBadKey == NULL || uiBadKeySize == 0)
        return;
    const char *pcEq = (const char *)memchr(pcItem, '=', uiItemLen);
    size_t uiNameLen = pcEq != NULL ? (size_t)(pcEq - pcItem) : uiItemLen;
    if (uiNameLen == 0)
        (void)iStrCopy(pcBadKey, uiBadKeySize, "NONE");
    else
        (void)iStrCopyN(pcBadKey, uiBadKeySize, pcItem, uiNameLen);
}

int iBuildIpTable(const char *pcSecText, IPINFO *pstTable, int iMax, int *piCnt,
                  char *pcBadKey, size_t uiBadKeySize)
{
    *piCnt = 0;
    memset(pstTable, 0, sizeof(IPINFO) * (size_t)(iMax > 0 ? iMax : 0));

    const char *pcPos = pcSecText;
    for (;;) {
        pcPos += strspn(pcPos, " ");
        if (*pcPos == '\0')
            return 0;
        size_t uiItemLen = strcspn(pcPos, " ");
        const char *pcEq = (const char *)memchr(pcPos, '=', uiItemLen);
        /* An item without a name, or without '=', is what is left of a line with blanks
         * in it: no address can be taken from it with any confidence. */
        int iFits = *piCnt < iMax && uiItemLen < IPITEM_SIZE && pcEq != NULL &&
                    pcEq != pcPos && uiItemLen - (size_t)(pcEq + 1 - pcPos) < IPADDR_SIZE;
        if (!iFits) {
            vNameBadItem(pcPos, uiItemLen, pcBadKey, uiBadKeySize);
            *piCnt = 0;
            memset(pstTable, 0, sizeof(IPINFO) * (size_t)(iMax > 0 ? iMax : 0));
            return 1;
        }
        IPINFO *pstEntry = &pstTable[*piCnt];
        if (strncmp(pcPos, "IPADD_A", 7) == 0)
            pstEntry->iCtrlSide = CTRL_SIDE_A;
        else if (strncmp(pcPos, "IPADD_B", 7) == 0)
            pstEntry->iCtrlSide = CTRL_SIDE_B;
        else
            pstEntry->iCtrlSide = CTRL_SIDE_OTHER;
        size_t uiAddrLen = uiItemLen - (size_t)(pcEq + 1 - pcPos);
        memcpy(pstEntry->cIpAddr, pcEq + 1, uiAddrLen);
        pstEntry->cIpAddr[uiAddrLen] = '\0';
        (*piCnt)++;
        pcPos += uiItemLen;
    }
}
