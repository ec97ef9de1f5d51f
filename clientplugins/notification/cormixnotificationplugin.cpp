/*
 * Shows every notification in one COrmixNotificationWindow, created lazily with the first caller's
 * parent and reused afterwards. A new message replaces the old one. Warnings look the same as
 * messages, and the test call picks one of the two at random.
 */
#include "cormixnotificationplugin.h"

#include "cormixnotificationwindow.h"

#include <QCoreApplication>
#include <QRandomGenerator>

namespace {

QString translated(const char* text)
{
    return QCoreApplication::translate("COrmixNotificationPlugin", text);
}

} // namespace

COrmixNotificationPlugin::~COrmixNotificationPlugin()
{
    // The QPointer is null once the window has been destroyed, for instance with its parent, and
    // deleting null does nothing.
    delete m_window.data();
}

QString COrmixNotificationPlugin::name() const
{
    return translated("Как в Ormix-Z v2");
}

QString COrmixNotificationPlugin::description() const
{
    return translated("Окно уведомления как в старой Ormix.\nВнимание: данное окно отображает только самое последнее уведомление.");
}

CNotificationFeedback* COrmixNotificationPlugin::displayMessage(QWidget* parent, const QString& title,
                                                                const QString& text, int kind)
{
    Q_UNUSED(kind)
    if (!m_window) {
        // The window becomes a child of the first parent, and later calls with another parent
        // still reuse it.
        m_window = new COrmixNotificationWindow(parent);
        if (parent)
            QObject::connect(parent, &QObject::destroyed, m_window.data(), &QWidget::close);
    }
    m_window->setMessage(title, text);
    m_window->display();
    return m_window->feedback();
}

CNotificationFeedback* COrmixNotificationPlugin::displayWarning(QWidget* parent, const QString& title,
                                                                const QString& text)
{
    return displayMessage(parent, title, text, 0);
}

CNotificationFeedback* COrmixNotificationPlugin::displayTest(QWidget* parent)
{
    QRandomGenerator* random = QRandomGenerator::global();
    // bounded(3) yields 0 to 2, so two calls in three show a message with a random kind from 0 to
    // 3, and one in three shows a warning.
    if (random->bounded(3) != 0)
        return displayMessage(parent, translated("Тестовое уведомление"), translated("Получено новое сообщение"), random->bounded(4));
    return displayWarning(parent, translated("Тестовое уведомление"), translated("Тестовое уведомление"));
}
