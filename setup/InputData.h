/* The address entry dialog of a fresh installation: registers the controllers and
 * completes the installation. */
#ifndef KO_SETUP_INPUTDATA_H
#define KO_SETUP_INPUTDATA_H

#include <QDialog>

#include "ui_InputData.h"

class InputData : public QDialog, public Ui::InputData
{
    Q_OBJECT

public:
    explicit InputData(QWidget *parent = nullptr, const char *name = nullptr, bool modal = false,
                       Qt::WindowFlags fl = Qt::WindowFlags());
    ~InputData() override;

public slots:
    virtual void TourokuButtonClick();
    virtual void InstallButtonClick();
    virtual void CancelButtonClick();

protected slots:
    virtual void languageChange();
};

#endif
