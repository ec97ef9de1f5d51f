#pragma once

#include "croutemodel.h"

#include <QMainWindow>

#include <memory>

namespace Platform {
class ElevatedRun;
}

namespace Ui {
class MainWindow;
}

// The route editor's window: the persistent routes, with Add and Delete when the
// program runs with administrator rights, otherwise an explanation and a button that
// starts the program again with them; hidden meanwhile, it asks for the password when
// pkexec has no agent to ask, closes when the restarted program ends, and shows again
// with pkexec's reason when the restart is refused (what pkexec said goes to the log).
// GUI thread only.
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
    void askPassword();
    void restartEnded(bool elevated, const QString& reason, const QString& said);

    Q_DISABLE_COPY(MainWindow)

    Ui::MainWindow* ui;
    CRouteModel m_model;
    std::unique_ptr<Platform::ElevatedRun> m_restart;
};
