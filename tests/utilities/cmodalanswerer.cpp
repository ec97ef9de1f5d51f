/*
 * A 10 ms timer calls poll(), which looks at the active modal widget: message boxes are recorded
 * and answered from the queue that answer() fills, and other dialogs go to onDialog. The timer
 * only fires while an event loop runs, as it does inside a modal dialog's exec().
 */
#include "cmodalanswerer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QPushButton>

CModalAnswerer::CModalAnswerer()
{
    connect(&m_timer, &QTimer::timeout, this, &CModalAnswerer::poll);
    m_timer.start(10);
}

void CModalAnswerer::poll()
{
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    // A modal widget that is not yet visible is left for a later poll.
    if (!dialog || !dialog->isVisible())
        return;
    auto* box = qobject_cast<QMessageBox*>(dialog);
    if (!box) {
        if (onDialog)
            onDialog(dialog);
        else
            dialog->reject();
        return;
    }
    Box seen { box->windowTitle(), box->text(), box->icon(), {}, box->parentWidget() };
    for (QAbstractButton* button : box->buttons())
        seen.captions << button->text();
    boxes << seen;
    // If the box lacks the queued button, button() gives null and the box is rejected; that queued
    // answer is used up all the same.
    QAbstractButton* button = m_answers.isEmpty() ? nullptr : box->button(m_answers.takeFirst());
    if (button)
        button->click();
    else
        box->reject();
}
