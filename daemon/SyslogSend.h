/* The daemon's line to the system log: the datagram the C library's syslog() sends, but
 * sent without ever waiting long for a system log that has stopped reading. */
#ifndef KO_DAEMON_SYSLOGSEND_H
#define KO_DAEMON_SYSLOGSEND_H

/* How long one line may wait for room at a system log that does not read. */
#define SLG_WAIT_MS 1000

/* Sends "<pri>Mmm dd hh:mm:ss ident[pid]: text" (facility LOG_USER, local time) to
 * /dev/log. When it cannot be delivered, the line goes to the console instead (as
 * LOG_CONS asks), without waiting for it either. Returns 0 when the system log took
 * it, 1 otherwise. A line that finds no room within SLG_WAIT_MS is dropped; until the
 * system log takes a line again, later lines do not wait for room at all. */
int iSyslogSend(int iPriority, const char *pcIdent, const char *pcText);

#endif
