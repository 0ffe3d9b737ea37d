/* Writer of the daemon's trace log: a fixed-size file of 256-byte text records. */
#ifndef KO_DAEMON_TRACE_H
#define KO_DAEMON_TRACE_H

#include <stddef.h>

/* One record: a fixed-column text line of 254 characters and CR LF. */
#define TRC_RECORD_SIZE 256
#define TRC_STAMP_LEN 23
#define TRC_LEVEL_COL 24
#define TRC_LEVEL_LEN 11
#define TRC_TEXT_COL 35
#define TRC_TEXT_LEN 219
#define TRC_MIB 1048576

/* Appends one record with the level word ("Info", "War", "Err") and the event text to
 * the log named by gcTraceName, of giFileSize MiB. Returns 1 when it was written, 0
 * when the file could not be made, opened or mapped. A NULL word or text stays blank. */
int iTrcWriteLog(const char *pcLevel, const char *pcText);

/* Fills one record: time stamp of the given moment, level word and text in their
 * columns, blanks between, CR LF at the end, no terminator. */
void vTrcBuildRecord(char *pcRecord, long lSec, int iMilli, const char *pcLevel,
                     const char *pcText);

#endif
