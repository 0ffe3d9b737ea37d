/* Paths of the programs' files: where the running program lives, and names joined to a
 * directory without ever being cut silently. */
#ifndef KO_COMMON_KOPATH_H
#define KO_COMMON_KOPATH_H

#include <stddef.h>

/* Forms "pcDir/pcName" in pcPath (uiSize bytes). Returns 0, or 1 when it does not fit;
 * pcPath is then empty, so that a cut path is never used. */
int iPathJoin(char *pcPath, size_t uiSize, const char *pcDir, const char *pcName);

/* Reads the symbolic link pcLink (a program's /proc entry, "/proc/self/exe" or
 * "/proc/<pid>/exe") into pcExe (uiExeSize bytes) and the directory of its target,
 * without the trailing '/', into pcDir (uiDirSize bytes). Either may be NULL. Returns
 * 0, or 1 when the link cannot be read or a result does not fit; then both are empty. */
int iProgramDir(const char *pcLink, char *pcExe, size_t uiExeSize, char *pcDir,
                size_t uiDirSize);

#endif
