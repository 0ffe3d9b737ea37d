/* Writer of the daemon's trace log: a fixed-size file of 256-byte text records. */
#ifndef KO_DAEMON_TRACE_H
#define KO_DAEMON_TRACE_H

#include <stddef.h>

#include "KoContract.h"

/* Appends one record with the level word ("Info", "War", "Err") and the event text to
 * the log named by gcTraceName, of giFileSize MiB. Returns 1 when it was written, 0
 * when the file could not be made, opened or mapped. A NULL word or text stays blank. */
int iTrcWriteLog(const char *pcLevel, const char *pcText);

/* Fills one record: time stamp of the given moment, level word and text in their
 * columns, blanks between, CR LF at the end, no terminator. */
void vTrcBuildRecord(char *pcRecord, long lSec, int iMilli, const char *pcLevel,
                     const char *pcText);

#endif
