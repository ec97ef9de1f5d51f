#pragma once

#include <QMessageBox>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <functional>

// Answers the modal dialogs a test sets off, so that nothing blocks: every few
// milliseconds it looks for the active modal widget. A message box is recorded (title,
// text, icon, button captions, parent) and answered with the next queued button, or rejected
// when none is queued; any other dialog goes to onDialog, or is rejected.
class CModalAnswerer : public QObject
{
    Q_OBJECT

public:
    struct Box
    {
        QString title;
        QString text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QStringList captions;
        QWidget* parent = nullptr;
    };

    CModalAnswerer();

    void answer(QMessageBox::StandardButton button) { m_answers << button; }

    QList<Box> boxes;
    std::function<void(QDialog*)> onDialog;

private:
    void poll();

    QTimer m_timer;
    QList<QMessageBox::StandardButton> m_answers;
};
