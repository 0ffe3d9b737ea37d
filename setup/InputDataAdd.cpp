/* The address addition dialog: Register further controllers and restart the daemon. */
#include "InputDataAdd.h"

#include "Register.h"
#include "SetupSteps.h"
#include "main.h"

InputDataAdd::InputDataAdd(QWidget *parent, const char *name, bool modal, Qt::WindowFlags fl)
    : QDialog(parent, fl)
{
    /* Its form names it "InputDataAdd" when no name was given. */
    vBuildDialog(this, name, modal, QSize(565, 218));

    connect(TourokuButton, &QPushButton::clicked, this, &InputDataAdd::TourokuButtonClick);
    connect(RestartButton, &QPushButton::clicked, this, &InputDataAdd::RestartButtonClick);
    connect(CancelButton, &QPushButton::clicked, this, &QWidget::close);
}

InputDataAdd::~InputDataAdd() = default;

void InputDataAdd::languageChange()
{
    retranslateUi(this);
}

void InputDataAdd::TourokuButtonClick()
{
    /* The daemon reads the new lines at its next start; nothing else changes here. */
    (void)iRegisterFromEdits(IPA_Edit, IPB_Edit);
}

/* The same restart as the remaining-days check, with texts of its own. */
void InputDataAdd::RestartButtonClick()
{
    vRunProcAndShow(&gstRestartAdd);
}
