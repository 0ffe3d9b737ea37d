/* Opening the files our programs write safely. */
#include "KoFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int iOpenPlainFile(const char *pcPath, int iFlags, mode_t uiMode)
{
    int iFd = open(pcPath, iFlags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, uiMode);
    if (iFd < 0) {
        /* The final part of the path is a symbolic link. */
        if (errno == ELOOP)
            errno = EPERM;
        return -1;
    }
    struct stat stInfo;
    if (fstat(iFd, &stInfo) != 0 || !S_ISREG(stInfo.st_mode) || stInfo.st_nlink != 1) {
        (void)close(iFd);
        errno = EPERM;
        return -1;
    }
    return iFd;
}
