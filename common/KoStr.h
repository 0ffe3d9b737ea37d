/* Bounded string copies for fixed buffers: truncation is reported, never silent. */
#ifndef KO_COMMON_KOSTR_H
#define KO_COMMON_KOSTR_H

#include <stddef.h>
#include <string.h>

/* Copies at most uiLen bytes of pcSrc (stopping at a NUL) into pcDst of uiSize bytes
 * and terminates it. Returns 0, or 1 when the text did not fit; pcDst then holds the
 * part that fits. */
static inline int iStrCopyN(char *pcDst, size_t uiSize, const char *pcSrc, size_t uiLen)
{
    if (uiSize == 0)
        return 1;
    size_t uiSrcLen = strnlen(pcSrc, uiLen);
    int iCut = 0;
    if (uiSrcLen >= uiSize) {
        uiSrcLen = uiSize - 1;
        iCut = 1;
    }
    memcpy(pcDst, pcSrc, uiSrcLen);
    pcDst[uiSrcLen] = '\0';
    return iCut;
}

static inline int iStrCopy(char *pcDst, size_t uiSize, const char *pcSrc)
{
    return iStrCopyN(pcDst, uiSize, pcSrc, (size_t)-1);
}

/* True when an snprintf into a buffer of uiSize bytes returned iRet and was cut. */
static inline int iFmtCut(int iRet, size_t uiSize)
{
    return iRet < 0 || (size_t)iRet >= uiSize;
}

#endif
