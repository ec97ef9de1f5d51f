#pragma once

#include "cnotificationfeedback.h"

#include <QDialog>
#include <QTimer>

#include <memory>

namespace Ui {
class COrmixNotificationWindow;
}

// The always-on-top notification window: its title and, below it, bold text wrapped to
// the window's width, whose background blinks between red and yellow every second until
// the operator closes it. Its geometry is the user's own (CDesktopSettings): read when
// built, stored when destroyed, and told to the host as well (saveUiSettings); a text
// that needs more room makes it grow, within the screen's free area. Closing only hides
// it. GUI thread only.
class COrmixNotificationWindow : public QDialog
{
    Q_OBJECT

public:
    explicit COrmixNotificationWindow(QWidget* parent = nullptr);
    ~COrmixNotificationWindow() override;

    // The title, in the window's caption and above the text, and the text; the window
    // grows to show them whole: as wide as one line of the text needs, up to two thirds
    // of the screen, and as high as the wrapped text needs, up to the whole screen.
    // A word too long for a line is broken anywhere.
    void setMessage(const QString& title, const QString& text);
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
    void fitText();

    std::unique_ptr<Ui::COrmixNotificationWindow> m_ui;
    CNotificationFeedback m_feedback;
    QTimer m_timer;
    QSize m_ownSize; // the size the user gave it: a short text needs no less
};
