/* Which program a process runs, so that a signal only ever reaches our own programs:
 * process IDs come from files and command listings that outlive the processes, and a
 * command line can be made to look like anything. */
#ifndef KO_COMMON_KOPROC_H
#define KO_COMMON_KOPROC_H

#include <stddef.h>
#include <sys/types.h>

/* Reads the path of the program that process iPid runs (its /proc/<pid>/exe) into
 * pcExe (uiSize bytes); a program file replaced or removed since it started still
 * counts as that path. Returns 0, or 1 when the process does not exist, cannot be
 * looked at, or its path does not fit; pcExe is then empty. */
int iProcExe(pid_t iPid, char *pcExe, size_t uiSize);

/* 1 when process iPid runs the program at pcExePath exactly, 0 otherwise. */
int iProcRunsPath(pid_t iPid, const char *pcExePath);

/* 1 when process iPid runs a program whose file is named pcName (in any directory),
 * 0 otherwise. */
int iProcRunsName(pid_t iPid, const char *pcName);

/* Fills piPids (at most iMax) with the IDs of the processes, other than the calling
 * one, that run a program named pcName, found by walking /proc. Returns how many there
 * are (which may exceed iMax; only iMax are stored), or -1 when /proc cannot be read. */
int iFindProgramPids(const char *pcName, pid_t *piPids, int iMax);

#endif
