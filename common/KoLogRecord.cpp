/* Reading one record of the daemon's log. */
#include "KoLogRecord.h"

#include <stdint.h>
#include <string.h>

#include "KoContract.h"

/* The stamp "YYYY/MM/DD hh:mm:ss.mmm": 'd' stands for a digit, anything else for
 * itself. */
static const char gcStampMask[KO_STAMP_LEN + 1] = "dddd/dd/dd dd:dd:dd.ddd";

// Does no checking of its own: iReadStamp has already proved these characters are digits.
static int iDigits(const char *pc, int iCount)
{
    int iValue = 0;
    for (int i = 0; i < iCount; i++)
        iValue = iValue * 10 + (pc[i] - '0');
    return iValue;
}

static int iDaysInMonth(int iYear, int iMon)
{
    static const int iDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (iMon == 2 && ((iYear % 4 == 0 && iYear % 100 != 0) || iYear % 400 == 0))
        return 29;
    return iDays[iMon - 1];
}

static int iReadStamp(const char *pcSlot, KOLOGREC *pstRec)
{
    unsigned uiBad = 0;
    for (int i = 0; i < KO_STAMP_LEN; i++) {
        if (gcStampMask[i] == 'd')
            uiBad |= (unsigned)(unsigned char)(pcSlot[i] - '0') > 9;
        else
            uiBad |= pcSlot[i] != gcStampMask[i];
    }
    if (uiBad)
        return 1;
    pstRec->iYear = iDigits(pcSlot, 4);
    pstRec->iMon = iDigits(pcSlot + 5, 2);
    pstRec->iDay = iDigits(pcSlot + 8, 2);
    pstRec->iHour = iDigits(pcSlot + 11, 2);
    pstRec->iMin = iDigits(pcSlot + 14, 2);
    pstRec->iSec = iDigits(pcSlot + 17, 2);
    pstRec->iMsec = iDigits(pcSlot + 20, 3);
    // The month is tested before iDaysInMonth runs, so its table index stays within 0..11. A
    // second of 60 passes as a leap second.
    if (pstRec->iMon < 1 || pstRec->iMon > 12 || pstRec->iDay < 1 ||
        pstRec->iDay > iDaysInMonth(pstRec->iYear, pstRec->iMon) || pstRec->iHour > 23 ||
        pstRec->iMin > 59 || pstRec->iSec > 60)
        return 1;
    return 0;
}

/* The level field: one of the words, then blanks to the text column. */
static int iReadLevel(const char *pcField)
{
    // The word must be followed by blanks to the text column, so "Info" with anything else after
    // it is refused.
    static const char cFields[3][KO_LEVEL_LEN + 1] = {"Info       ", "War        ", "Err        "};
    static const int iLevels[3] = {KO_LREC_INFO, KO_LREC_WARNING, KO_LREC_ERROR};
    for (int i = 0; i < 3; i++)
        if (memcmp(pcField, cFields[i], KO_LEVEL_LEN) == 0)
            return iLevels[i];
    return 0;
}

// A slot counts as free when it holds only blanks up to its end or up to a NUL.
static int iSlotFree(const char *pcSlot)
{
    /* A record begins with a digit: most slots are told at once. */
    if (pcSlot[0] != ' ' && pcSlot[0] != '\0')
        return 0;
    for (int i = 0; i < KO_RECORD_SIZE; i++) {
        if (pcSlot[i] == '\0')
            return 1;
        if (pcSlot[i] != ' ')
            return 0;
    }
    return 1;
}

int iLogRecordRead(const char *pcSlot, KOLOGREC *pstRec)
{
    if (iSlotFree(pcSlot))
        return KO_LREC_FREE;
    memset(pstRec, 0, sizeof(*pstRec));
    // Each record ends in CR LF at columns 254 and 255.
    if (pcSlot[KO_RECORD_SIZE - 2] != '\r' || pcSlot[KO_RECORD_SIZE - 1] != '\n')
        return KO_LREC_BAD;
    if (iReadStamp(pcSlot, pstRec) != 0 || pcSlot[KO_STAMP_LEN] != ' ')
        return KO_LREC_BAD;
    pstRec->iLevel = iReadLevel(pcSlot + KO_LEVEL_COL);
    if (pstRec->iLevel == 0)
        return KO_LREC_BAD;
    const char *pcText = pcSlot + KO_TEXT_COL;
    size_t uiLen = KO_TEXT_LEN;
    /* The padding is most of a record: passed eight blanks at a time. */
    const uint64_t uiBlanks = 0x2020202020202020ull;
    // Trims trailing blanks a word at a time, reading through memcpy since the address may be
    // unaligned. For a 10-character text, 26 words pass (219 to 11), then the byte loop drops
    // index 10.
    while (uiLen >= 8) {
        uint64_t uiWord;
        memcpy(&uiWord, pcText + uiLen - 8, sizeof(uiWord));
        if (uiWord != uiBlanks)
            break;
        uiLen -= 8;
    }
    while (uiLen > 0 && pcText[uiLen - 1] == ' ')
        uiLen--;
    // An empty text, or one starting with a blank, is not a daemon record.
    if (uiLen == 0 || pcText[0] == ' ')
        return KO_LREC_BAD;
    pstRec->pcText = pcText;
    pstRec->uiTextLen = uiLen;
    return KO_LREC_OK;
}

long lLogRecordCode(const char *pcText, size_t uiLen)
{
    size_t uiPrefix = strlen(KO_TAG_PREFIX);
    // At least one character must follow "<EVENT=0x".
    if (uiLen <= uiPrefix || memcmp(pcText, KO_TAG_PREFIX, uiPrefix) != 0)
        return -1;
    long lCode = 0;
    size_t i = uiPrefix;
    // Only lowercase hex digits count, and at most eight of them.
    for (; i < uiLen && i < uiPrefix + 8; i++) {
        char c = pcText[i];
        int iDigit;
        if (c >= '0' && c <= '9')
            iDigit = c - '0';
        else if (c >= 'a' && c <= 'f')
            iDigit = c - 'a' + 10;
        else
            break;
        lCode = lCode * 16 + iDigit;
    }
    // The code must be followed by ':'. "<EVENT=0x1f:Error>" gives 31; a ninth digit, no digit or
    // an uppercase one gives -1.
    if (i == uiPrefix || i >= uiLen || pcText[i] != ':')
        return -1;
    return lCode;
}
