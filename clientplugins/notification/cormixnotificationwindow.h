#pragma once

#include "cnotificationfeedback.h"

#include <QDialog>
#include <QTimer>

#include <memory>

namespace Ui {
class COrmixNotificationWindow;
}

// The always-on-top notification window: one line or two of bold text whose background
// blinks between red and yellow every second until the operator closes it. Its
// geometry is the user's own (CDesktopSettings): read when built, stored when destroyed,
// and told to the host as well (saveUiSettings); closing only hides it. GUI thread only.
class COrmixNotificationWindow : public QDialog
{
    Q_OBJECT

public:
    explicit COrmixNotificationWindow(QWidget* parent = nullptr);
    ~COrmixNotificationWindow() override;

    // Breaks a text wider than the label's room once, at the last blank of its first half.
    void setText(const QString& text);
    // Shows, activates and (re)starts the blinking.
    void display();

    CNotificationFeedback* feedback() { return &m_feedback; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private slots:
    void blink();

private:
    Q_DISABLE_COPY(COrmixNotificationWindow)

    void restoreGeometry(QWidget* parent);

    std::unique_ptr<Ui::COrmixNotificationWindow> m_ui;
    CNotificationFeedback m_feedback;
    QTimer m_timer;
};
