/* Readers of the settings file KelvoOrvisk.ini and the controller table built from it,
 * shared by the daemon and the message box tool. */
#ifndef KO_COMMON_INIFILE_H
#define KO_COMMON_INIFILE_H

#include <stddef.h>

/* One read of the settings file takes at most this many bytes of a line; a longer line
 * is read in pieces, each of them seen as a line of its own. */
#define INI_LINE_MAX 512

/* Size of the buffers that receive a value or a section text. */
#define INI_VALUE_MAX 4816

/* Failure kinds the readers report through their last argument. */
#define INI_KIND_OK 0
#define INI_KIND_OPEN 1     /* the file cannot be opened for reading */
#define INI_KIND_MISSING 2  /* the section or the key is not there */
#define INI_KIND_TOO_LONG 3 /* the text does not fit the caller's buffer */

/* The controller table holds this many entries. */
#define IPINFO_MAX 200
/* An address is at most 15 characters (dotted IPv4), plus its terminator. */
#define IPADDR_SIZE 16
/* One NAME=address item of the [IPADDRESS] section is at most 31 characters. */
#define IPITEM_SIZE 32

/* Side codes of a controller entry; the side selects the tick limit. */
#define CTRL_SIDE_OTHER 0
#define CTRL_SIDE_A 1
#define CTRL_SIDE_B 2

typedef struct {
    char cIpAddr[IPADDR_SIZE];
    int iCtrlSide;
} IPINFO;

/* Finds the value of pcKey in pcSection. Returns 0 with the value in pcValue, or
 * non-zero with *piErrKind set to INI_KIND_OPEN, INI_KIND_MISSING or INI_KIND_TOO_LONG
 * (the value does not fit uiValueSize bytes; pcValue is then left empty). */
int iGetIniKey(const char *pcPath, const char *pcSection, const char *pcKey,
               char *pcValue, size_t uiValueSize, int *piErrKind);

/* Appends every NAME=value line of pcSection to the text already in pcData, joined by
 * single blanks. Returns 0, or non-zero with *piErrKind set to INI_KIND_OPEN,
 * INI_KIND_MISSING (no section, or no such line in it) or INI_KIND_TOO_LONG. On
 * INI_KIND_TOO_LONG, pcBadKey (when not NULL) receives the name of the line that did
 * not fit, and pcData holds the lines before it. */
int iGetIniSecAllData(const char *pcPath, const char *pcSection, char *pcData,
                      size_t uiDataSize, int *piErrKind, char *pcBadKey,
                      size_t uiBadKeySize);

/* Fills pstTable from a section text of blank-separated NAME=address items, in order.
 * Returns 0 with *piCnt entries, or 1 when an item cannot be held: more than iMax
 * items, an item of 32 characters or more, an item without '=' or without a name
 * before it, or an address of more than 15 characters. Then *piCnt is 0, the table is cleared and pcBadKey
 * receives the item's name (the text before its '='), or "NONE" when it has none. */
int iBuildIpTable(const char *pcSecText, IPINFO *pstTable, int iMax, int *piCnt,
                  char *pcBadKey, size_t uiBadKeySize);

#endif
