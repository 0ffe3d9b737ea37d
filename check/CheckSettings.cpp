/* The settings the check needs: the poll interval, the warning days and the
 * controllers with their names, read as the daemon reads them. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "KelvoOrviskCheck00.h"
#include "KoStr.h"

// Any kind other than the two named ones is reported as missing.
static const char *pcKindWords(int iKind)
{
    switch (iKind) {
    case INI_KIND_OPEN:
        return "cannot be read";
    case INI_KIND_TOO_LONG:
        return "is too long";
    default:
        return "is missing";
    }
}

/* The names of the NAME=address items, in the order iBuildIpTable took them. */
static void vTakeNames(const char *pcSecText, CHKDATA *pstData)
{
    const char *pc = pcSecText;
    for (int i = 0; i < pstData->iCtrlCnt; i++) {
        while (*pc == ' ')
            pc++;
        size_t uiLen = strcspn(pc, "= ");
        (void)iStrCopyN(pstData->stCtrl[i].cName, sizeof(pstData->stCtrl[i].cName), pc, uiLen);
        pc += strcspn(pc, " ");
    }
}

int iChkReadSettings(const char *pcIniPath, CHKDATA *pstData, char *pcMsg, size_t uiMsgSize)
{
    // The loop below handles index 0 as POOL_WAIT and index 1 as LIMIT_DAYS, so the order of these
    // rows matters.
    static const struct {
        const char *pcSection;
        const char *pcKey;
    } stKeys[] = {{"[POOL]", "POOL_WAIT"}, {"[NOTIFY]", "LIMIT_DAYS"}};
    // A single static buffer serves every read; clearing it before each read keeps leftovers from
    // an earlier value out of the next one.
    static char cValue[INI_VALUE_MAX];
    int iKind = 0;

    for (int i = 0; i < 2; i++) {
        memset(cValue, 0, sizeof(cValue));
        if (iGetIniKey(pcIniPath, stKeys[i].pcSection, stKeys[i].pcKey, cValue, sizeof(cValue),
                       &iKind) != 0) {
            // An unreadable file gets a shorter message that names no key.
            if (iKind == INI_KIND_OPEN)
                snprintf(pcMsg, uiMsgSize, "settings %s cannot be read", pcIniPath);
            else
                snprintf(pcMsg, uiMsgSize, "settings %s: %s %s %s", pcIniPath,
                         stKeys[i].pcSection, stKeys[i].pcKey, pcKindWords(iKind));
            return 1;
        }
        /* The daemon's conversion: base 10, what does not parse counts as 0, and a
         * negative LIMIT_DAYS becomes a huge unsigned number (always a Warning). */
        long lValue = strtol(cValue, NULL, 10);
        if (i == 0)
            pstData->lPoolWaitHours = lValue < 0 ? 0 : lValue;
        else
            pstData->uiLimitDays = (uint32_t)lValue;
    }

    char cBadKey[IPITEM_SIZE + 8] = "NONE";
    memset(cValue, 0, sizeof(cValue));
    if (iGetIniSecAllData(pcIniPath, "[IPADDRESS]", cValue, sizeof(cValue), &iKind, cBadKey,
                          sizeof(cBadKey)) != 0) {
        snprintf(pcMsg, uiMsgSize, "settings %s: [IPADDRESS] %s", pcIniPath,
                 pcKindWords(iKind));
        return 1;
    }
    static IPINFO stTable[IPINFO_MAX];
    int iCnt = 0;
    // On failure cBadKey names what could not be held, or keeps "NONE".
    if (iBuildIpTable(cValue, stTable, IPINFO_MAX, &iCnt, cBadKey, sizeof(cBadKey)) != 0) {
        snprintf(pcMsg, uiMsgSize, "settings %s: [IPADDRESS] cannot be held (%s)", pcIniPath,
                 cBadKey);
        return 1;
    }
    // A section with no controllers is an error, so later code can assume iCtrlCnt is at least 1.
    if (iCnt == 0) {
        snprintf(pcMsg, uiMsgSize, "settings %s: [IPADDRESS] names no controller", pcIniPath);
        return 1;
    }
    pstData->iCtrlCnt = iCnt;
    for (int i = 0; i < iCnt; i++) {
        memcpy(pstData->stCtrl[i].cIpAddr, stTable[i].cIpAddr, IPADDR_SIZE);
        // The stored length lets later matching compare addresses without scanning them again.
        pstData->stCtrl[i].uiAddrLen = strlen(stTable[i].cIpAddr);
        pstData->stCtrl[i].iCtrlSide = stTable[i].iCtrlSide;
    }
    // Names are read last, from the same section text left in cValue, so they line up with the
    // addresses only while iBuildIpTable keeps the items in text order.
    vTakeNames(cValue, pstData);
    return 0;
}
