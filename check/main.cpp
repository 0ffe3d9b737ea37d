/* Entry of the check for monitoring systems. */
#include <stdlib.h>

#include "KelvoOrviskCheck00.h"

int main(int argc, char **argv)
{
    exit(iKelvoOrviskCheckMain(argc, argv));
}
