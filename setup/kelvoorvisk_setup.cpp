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
    if (name != nullptr)
        setObjectName(QString::fromUtf8(name));
    setModal(modal);
    /* Creates the labels and the buttons, sets the size policy, the texts and the tab
     * order, and names the dialog "KelvoOrvisk_SETUP" when no name was given. */
    setupUi(this);
    resize(QSize(612, 154).expandedTo(minimumSizeHint()));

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

/* Every action works on the installation directory under /usr/sbin. */
static void vSetInstallDir(void)
{
    (void)iStrCopy(gcDirPath, sizeof gcDirPath, KO_INSTALL_DIR);
}

/* Shows the check's refusal: the action does not start, the dialog stays. */
static int iRefuse(int iRefused, const char *pcFmt)
{
    if (iRefused) {
        char cMess[SETUP_MESS_SIZE];
        vFmtMess(cMess, sizeof cMess, pcFmt, KO_DAEMON_NAME);
        vMessageBox(cMess, MESS_CRITICAL);
    }
    return iRefused;
}

void KelvoOrvisk_SETUP::InstallButtonClick()
{
    vSetInstallDir();
    if (iRefuse(iDaemonInstCheck(KO_DAEMON_NAME) != 1, MESS_INSTALLED))
        return;

    /* A failed copy is reported, undone and ends the program. */
    vRunProcAndShow(&gstInstallCopy);

    /* The address dialog is shown before this one closes, so that the program does not
     * end with its last window. It lives until the program ends. */
    InputData *pdlgInput = new InputData(nullptr, nullptr, false, Qt::WindowFlags());
    pdlgInput->show();
    close();
}

void KelvoOrvisk_SETUP::UnInstallButtonClick()
{
    vSetInstallDir();
    if (iRefuse(iDaemonInstCheck(KO_DAEMON_NAME) == 1, MESS_UNINST_NOT_INSTALLED))
        return;

    vRunProcAndShow(&gstUninstall);
}

void KelvoOrvisk_SETUP::IPAddButtonClick()
{
    vSetInstallDir();
    if (iRefuse(iDaemonInstCheck(KO_DAEMON_NAME) == 1, MESS_ADD_NOT_INSTALLED))
        return;

    InputDataAdd *pdlgAdd = new InputDataAdd(nullptr, nullptr, false, Qt::WindowFlags());
    pdlgAdd->show();
    close();
}

void KelvoOrvisk_SETUP::ViewButtonClick()
{
    vSetInstallDir();
    if (iRefuse(iDaemonInstCheck(KO_DAEMON_NAME) == 1, MESS_VIEW_NOT_INSTALLED))
        return;

    vRunProcAndShow(&gstRestartView);
}
