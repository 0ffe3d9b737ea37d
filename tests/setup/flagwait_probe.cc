// Waits for the start-up flag in a directory as the setup program does and prints the
// result and the seconds that passed on the (possibly faked) wall clock:
//   setup_flagwait_probe <dir> <timeout>   ->   "<result> <seconds>"
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "KoStr.h"
#include "main.h"

int main(int argc, char** argv) {
  if (argc != 3 || iStrCopy(gcDirPath, sizeof gcDirPath, argv[1]) != 0) return 2;
  const time_t start = time(nullptr);
  const int result = iCheckFlgFile(atoi(argv[2]));
  printf("%d %ld\n", result, static_cast<long>(time(nullptr) - start));
  return 0;
}
