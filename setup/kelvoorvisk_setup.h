/* The main setup dialog: install, uninstall, add addresses, check the remaining days. */
#ifndef KO_SETUP_KELVOORVISK_SETUP_H
#define KO_SETUP_KELVOORVISK_SETUP_H

#include <QDialog>

#include "ui_kelvoorvisk_setup.h"

/* Inherits the generated form class besides QDialog, so the form's widgets are members of the
   dialog itself. */
class KelvoOrvisk_SETUP : public QDialog, public Ui::KelvoOrvisk_SETUP
{
    Q_OBJECT

public:
    /* iSetupMain constructs it with no arguments, so its one instance has no parent and no name,
       and is not modal. */
    explicit KelvoOrvisk_SETUP(QWidget *parent = nullptr, const char *name = nullptr,
                               bool modal = false, Qt::WindowFlags fl = Qt::WindowFlags());
    ~KelvoOrvisk_SETUP() override;

public slots:
    virtual void InstallButtonClick();
    virtual void UnInstallButtonClick();
    virtual void IPAddButtonClick();
    virtual void ViewButtonClick();

protected slots:
    virtual void languageChange();
};

#endif
