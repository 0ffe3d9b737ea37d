/* Reading one record of the daemon's log: its time stamp, level word and event text,
 * taken apart by the fixed columns of KoContract.h and checked against them, so that a
 * record half written or not written by the daemon is never taken for one. */
#ifndef KO_COMMON_KOLOGRECORD_H
#define KO_COMMON_KOLOGRECORD_H

#include <stddef.h>

/* Level words of a record. */
#define KO_LREC_INFO 1
#define KO_LREC_WARNING 2
#define KO_LREC_ERROR 3

/* What iLogRecordRead found in a slot. */
#define KO_LREC_OK 0   /* a record in the daemon's format */
#define KO_LREC_FREE 1 /* a free slot: blanks up to the end or to a NUL */
#define KO_LREC_BAD 2  /* neither: not written by the daemon, or caught half written */

typedef struct {
    int iYear, iMon, iDay, iHour, iMin, iSec, iMsec; /* local time of the write */
    int iLevel;                                      /* KO_LREC_INFO, ... */
    const char *pcText; /* the event text inside the record, not terminated */
    size_t uiTextLen;   /* its length without the padding blanks */
} KOLOGREC;

/* Takes apart the KO_RECORD_SIZE bytes at pcSlot. Returns KO_LREC_OK with *pstRec
 * filled (pcText points into pcSlot), KO_LREC_FREE or KO_LREC_BAD. A record is in the
 * format when its stamp has digits and separators in their columns and a real date, a
 * blank follows it, the level word is one of the three padded with blanks, the text
 * begins in its column, and CR LF end it. The text itself is not looked into: it may
 * hold any byte. */
int iLogRecordRead(const char *pcSlot, KOLOGREC *pstRec);

/* Finds the event code of a text that begins with "<EVENT=0x": returns it, or -1 when
 * the text carries no code (the start message) or the tag is not complete. */
long lLogRecordCode(const char *pcText, size_t uiLen);

#endif
