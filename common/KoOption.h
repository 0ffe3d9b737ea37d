/* The command line of the desktop tool and the setup program: both know only help. */
#ifndef KO_COMMON_KOOPTION_H
#define KO_COMMON_KOOPTION_H

/* Returns 1 when the arguments ask for help with "-h", or with "/h" as a whole argument
 * (that argument is rewritten to "-h" in place). Other words are ignored; getopt's own
 * complaint about an unknown option stays on standard error. */
int iHelpRequested(int argc, char **argv);

#endif
