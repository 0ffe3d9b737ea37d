/* The main setup dialog and its five actions. Each action that gets past its
 * installation check either hands over to another dialog or ends the program. */
#include "kelvoorvisk_setup.h"

#include "InputData.h"
#include "InputDataAdd.h"
#include "KoStr.h"
#include "SetupCmd.h"
#include "SetupSteps.h"
#include "main.h"

#define MESS_INSTALLED "%sデーモンはインストールされています。\nインストールを中止します。"
#define MESS_UNINST_NOT_INSTALLED "%sデーモンがインストールされていません。\nアンインストールを中止します。"
#define MESS_VIEW_NOT_INSTALLED "%sデーモンがインストールされていません。\n残日数確認を中止します。"
#define MESS_ADD_NOT_INSTALLED "%sデーモンがインストールされていません。\nデーモンの再起動を中止します。"

KelvoOrvisk_SETUP::KelvoOrvisk_SETUP(QWidget *parent, const char *name, bool modal,
                                     Qt::WindowFlags fl)
    : QDialog(parent, fl)
{
    /* Its form sets the size policy and names it "KelvoOrvisk_SETUP" when no name was
     * given. */
    vBuildDialog(this, name, modal, QSize(612, 154));

    connect(CancelButton, &QPushButton::clicked, this, &QWidget::close);
    connect(InstallButton, &QPushButton::clicked, this, &KelvoOrvisk_SETUP::InstallButtonClick);
    connect(UnInstallButton, &QPushButton::clicked, this,
            &KelvoOrvisk_SETUP::UnInstallButtonClick);
    connect(IPAddButton, &QPushButton::clicked, this, &KelvoOrvisk_SETUP::IPAddButtonClick);
    connect(ViewButton, &QPushButton::clicked, this, &KelvoOrvisk_SETUP::ViewButtonClick);
}

KelvoOrvisk_SETUP::~KelvoOrvisk_SETUP() = default;

void KelvoOrvisk_SETUP::languageChange()
{
    retranslateUi(this);
}

/* Every action works on the installation directory under /usr/sbin, and starts only
 * where the daemon is installed (iInstalled 1) or is not (0); otherwise the refusal is
 * shown and the dialog stays. */
static int iActionMayStart(int iInstalled, const char *pcRefusal)
{
    (void)iStrCopy(gcDirPath, sizeof gcDirPath, KO_INSTALL_DIR);
    if ((iDaemonInstCheck(KO_DAEMON_NAME) == 0) == (iInstalled == 1))
        return 1;
    char cMess[SETUP_MESS_SIZE];
    vFmtMess(cMess, sizeof cMess, pcRefusal, KO_DAEMON_NAME);
    vMessageBox(cMess, MESS_CRITICAL);
    return 0;
}

/* The next dialog is shown before this one closes, so that the program does not end
 * with its last window. It lives until the program ends. */
static void vHandOver(QDialog *pdlgFrom, QDialog *pdlgNext)
{
    pdlgNext->show();
    pdlgFrom->close();
}

void KelvoOrvisk_SETUP::InstallButtonClick()
{
    if (!iActionMayStart(0, MESS_INSTALLED))
        return;
    /* A failed copy is reported, undone and ends the program. */
    vRunProcAndShow(&gstInstallCopy);
    vHandOver(this, new InputData(nullptr, nullptr, false, Qt::WindowFlags()));
}

void KelvoOrvisk_SETUP::UnInstallButtonClick()
{
    if (iActionMayStart(1, MESS_UNINST_NOT_INSTALLED))
        vRunProcAndShow(&gstUninstall);
}

void KelvoOrvisk_SETUP::IPAddButtonClick()
{
    if (iActionMayStart(1, MESS_ADD_NOT_INSTALLED))
        vHandOver(this, new InputDataAdd(nullptr, nullptr, false, Qt::WindowFlags()));
}

void KelvoOrvisk_SETUP::ViewButtonClick()
{
    if (iActionMayStart(1, MESS_VIEW_NOT_INSTALLED))
        vRunProcAndShow(&gstRestartView);
}
