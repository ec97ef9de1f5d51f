#pragma once

#include "croutemodel.h"

#include <QMainWindow>

namespace Ui {
class MainWindow;
}

// The route editor's window: the persistent routes, with Add and Delete when the
// program runs with administrator rights, otherwise an explanation and a button that
// starts the program again with them. GUI thread only.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

private slots:
    void update();
    void on_pbnAdd_clicked();
    void on_pbnDelete_clicked();
    void on_pbnReset_clicked();

private:
    Q_DISABLE_COPY(MainWindow)

    Ui::MainWindow* ui;
    CRouteModel m_model;
};
