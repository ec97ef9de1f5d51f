#pragma once

#include <QDialog>

namespace Ui {
class CRouteDialog;
}

// Adds a persistent route: address, mask and gateway, run through "route -p ADD";
// accepted only when the command succeeded. GUI thread only.
class CRouteDialog : public QDialog
{
    Q_OBJECT

public:
    explicit CRouteDialog(QWidget* parent = nullptr);
    ~CRouteDialog() override;

private slots:
    void on_pbnOk_clicked();

private:
    Q_DISABLE_COPY(CRouteDialog)

    QString emptyField() const;

    Ui::CRouteDialog* ui;
};
