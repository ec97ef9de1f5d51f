#pragma once

#include "cerrorlistmodel.h"

#include <QMainWindow>

namespace Ui {
class MainWindow;
}

// The access-check window: the level the user is meant to work at (or administrator),
// the start button, the count of violations and their table. GUI thread only.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

private slots:
    void on_pbnStart_clicked();

private:
    Q_DISABLE_COPY(MainWindow)

    void nameLevels();
    void fitLevelPopup();
    void widenToRows();

    Ui::MainWindow* ui;
    CErrorListModel m_model;
};
