/* The command line of the desktop tool and the setup program: both know only help. */
#include "KoOption.h"

#include <string.h>
#include <unistd.h>

int iHelpRequested(int argc, char **argv)
{
    /* The Windows-style "/h" counts as "-h", but only as a whole argument. */
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "/h") == 0)
            argv[i][0] = '-';
    }
    int iHelp = 0;
    int iOpt;
    while ((iOpt = getopt(argc, argv, "h")) != -1) {
        if (iOpt == 'h')
            iHelp = 1;
    }
    return iHelp;
}
