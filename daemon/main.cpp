/* Entry of the monitoring daemon. */
#include <stdlib.h>

#include "KelvoOrvisk00.h"

int main(int argc, char **argv)
{
    exit(iKelvoOrviskMain(argc, argv));
}
