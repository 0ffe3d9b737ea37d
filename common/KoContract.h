/* The contract of the files the programs share: names, the install directory, the
 * event tags and words the daemon writes and the others look for, and the layout of a
 * record of the daemon's log. The daemon, the tool, the setup program and the check all
 * take these from here; the tests keep their own literal copies to catch a drift. */
#ifndef KO_COMMON_KOCONTRACT_H
#define KO_COMMON_KOCONTRACT_H

/* ---- Programs and where they are installed ---- */
#define KO_DAEMON_NAME "KelvoOrvisk"
#define KO_MESSBOX_NAME "KelvoOrviskMessBox"
#define KO_CHECK_NAME "KelvoOrviskCheck"
#define KO_DESKTOP_NAME "KelvoOrviskMessBox.desktop"
#define KO_INSTALL_PARENT "/usr/sbin"
#define KO_INSTALL_DIR KO_INSTALL_PARENT "/" KO_DAEMON_NAME

/* ---- Files beside the programs ---- */
#define KO_INI_NAME "KelvoOrvisk.ini"
#define KO_LOG_NAME "KelvoOrvisk.log"
/* The daemon's log at its installed place: where the tool always reads it. */
#define KO_LOG_PATH KO_INSTALL_DIR "/" KO_LOG_NAME
/* The tool's own files: its process ID, its copy of the ps output, its reading position
 * in the log, and the flag it raises once the daemon has reported every controller. */
#define KO_PID_NAME "ProcessID.txt"
#define KO_WORK_NAME "work.txt"
#define KO_LASTLINE_NAME "LastLine.txt"
#define KO_FLAG_NAME "KelvoOrvisk.dat"

/* ---- What the daemon writes ---- */
#define KO_VERSION "(Ver 1.0.2.0)"
#define KO_SYSLOG_IDENT "KelvoOrvisk"
/* The start message is "KelvoOrvisk (Ver 1.0.2.0) started successfully."; readers look
 * for its last words only. */
#define KO_START_WORDS "started successfully."
#define KO_TAG_INFO "<EVENT=0x3e8:Information>"
#define KO_TAG_WARNING "<EVENT=0x3e9:Warning>"
/* Every error event begins with "<EVENT=0x" and its code, then ":Error>". */
#define KO_TAG_PREFIX "<EVENT=0x"
#define KO_TAG_ERROR_END ":Error>"
/* Error events about a controller name its address as "(IP Address=" address ")". */
#define KO_ADDR_OPEN "(IP Address="

/* Level words of a record. */
#define KO_LEVEL_INFO "Info"
#define KO_LEVEL_WARNING "War"
#define KO_LEVEL_ERROR "Err"

/* ---- The daemon's log ----
 * A fixed-size file of KO_LOG_RECORDS records of KO_RECORD_SIZE bytes, oldest first.
 * Each record is one text line: the local time stamp "YYYY/MM/DD hh:mm:ss.mmm" in
 * columns 0-22, the level word from column 24, the event text from column 35, blanks
 * in between and after, CR LF at the end. A free record is all blanks. */
#define KO_RECORD_SIZE 256
#define KO_STAMP_LEN 23
#define KO_LEVEL_COL 24
#define KO_LEVEL_LEN 11
#define KO_TEXT_COL 35
#define KO_TEXT_LEN 219
#define KO_LOG_MIB 1
#define KO_MIB 1048576
#define KO_LOG_RECORDS (KO_LOG_MIB * KO_MIB / KO_RECORD_SIZE)

#endif
