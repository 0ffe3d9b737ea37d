/* The program entry of KelvoOrvisk_SETUP; start-up itself lives with the shared
 * routines, where the tests can reach it. */
#include "main.h"

int main(int argc, char **argv)
{
    return iSetupMain(argc, argv);
}
