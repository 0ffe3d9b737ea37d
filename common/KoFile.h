/* Opening the files our programs write, or read as their own, safely: the programs run
 * as root, so a symbolic or hard link put in a file's place would have them overwrite
 * the file it leads to, and a FIFO or a device would hold them or worse. */
#ifndef KO_COMMON_KOFILE_H
#define KO_COMMON_KOFILE_H

#include <sys/types.h>

/* Opens pcPath with iFlags (O_RDONLY, O_RDWR or O_WRONLY, with O_CREAT and O_EXCL as
 * wanted, and uiMode for a new file) never through a symbolic link and without
 * blocking, and keeps it only when it is a regular file with one link. Returns the
 * descriptor (close-on-exec), or -1 with errno: EPERM when the file is refused (a link,
 * not a regular file), otherwise that of the failed call (ENOENT when it is missing). */
int iOpenPlainFile(const char *pcPath, int iFlags, mode_t uiMode);

#endif
