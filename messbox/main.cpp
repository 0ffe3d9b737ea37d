/* Entry of the message box tool: start-up in order, then the log watcher. */
#include "KelvoOrviskMessBox00.h"

int main(int argc, char **argv)
{
    char cExePath[MB_EXE_PATH_SIZE];

    vOptionAnalys(argc, argv);
    if (giHelpFlg == 1) {
        vHelpDsp();
        return 0;
    }
    /* Nothing can be shown yet when the handlers cannot be installed. */
    if (!iSetSignal())
        return 1;
    g_iSignalRecv = 0;

    if (!iGetModulePath(cExePath, sizeof(cExePath)))
        return 1;
    /* Older copies are told to stop before the settings are read, so that the newest
     * copy wins even when it then fails. */
    if (iAlreadyExists(cExePath) != 1)
        return 1;
    /* A copy told to stop meanwhile, or that found a newer one, ends quietly. */
    if (g_iSignalRecv)
        return 0;
    if (iIniFileRead() != 1)
        return 1;
    /* Only the newest copy gets past this point, once the older ones have ended, so
     * that ProcessID.txt names the copy that stays. */
    if (!iTakeInstanceLock())
        return 0;
    if (iWriteProcessId() != 1)
        return 1;

    vMainProc();
    return 0;
}
