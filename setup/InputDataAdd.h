/* The address addition dialog of an installed system: registers further controllers
 * and restarts the daemon so that it reads them. */
#ifndef KO_SETUP_INPUTDATAADD_H
#define KO_SETUP_INPUTDATAADD_H

#include <QDialog>

#include "ui_InputDataAdd.h"

class InputDataAdd : public QDialog, public Ui::InputDataAdd
{
    Q_OBJECT

public:
    explicit InputDataAdd(QWidget *parent = nullptr, const char *name = nullptr,
                          bool modal = false, Qt::WindowFlags fl = Qt::WindowFlags());
    ~InputDataAdd() override;

public slots:
    virtual void TourokuButtonClick();
    virtual void RestartButtonClick();

protected slots:
    virtual void languageChange();
};

#endif
