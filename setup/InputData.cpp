/* The address entry dialog: Register, Install and Cancel of a fresh installation. */
#include "InputData.h"

#include <stdlib.h>

#include "Register.h"
#include "SetupSteps.h"
#include "main.h"

#define MESS_NO_IP_SET "IPアドレスを設定していません。\nIPアドレスを登録してからインストールしてください。"

InputData::InputData(QWidget *parent, const char *name, bool modal, Qt::WindowFlags fl)
    : QDialog(parent, fl)
{
    /* Its form names it "InputData" when no name was given. */
    vBuildDialog(this, name, modal, QSize(566, 219));

    connect(TourokuButton, &QPushButton::clicked, this, &InputData::TourokuButtonClick);
    connect(InstButton, &QPushButton::clicked, this, &InputData::InstallButtonClick);
    connect(CancelButton, &QPushButton::clicked, this, &InputData::CancelButtonClick);
}

InputData::~InputData() = default;

void InputData::languageChange()
{
    retranslateUi(this);
}

void InputData::TourokuButtonClick()
{
    if (iRegisterFromEdits(IPA_Edit, IPB_Edit) == 0)
        giInstallFlg = 1;
}

void InputData::InstallButtonClick()
{
    if (giInstallFlg != 1) {
        vMessageBox(MESS_NO_IP_SET, MESS_CRITICAL);
        return;
    }

    vRunProcAndShow(&gstInstallFinish);
}

void InputData::CancelButtonClick()
{
    /* Nothing is registered with the init system yet: removing the files undoes all. */
    vInitializeFile();
    exit(0);
}
