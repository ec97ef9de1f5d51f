#pragma once

#include "cnotificationplugin.h"

#include <QPointer>

class COrmixNotificationWindow;

// The notification window "as in Ormix-Z v2": one window, made at the first display
// call, showing only the latest notification; closing hides it, destroying its parent
// or the plug-in destroys it. GUI thread only.
class COrmixNotificationPlugin : public CNotificationPlugin
{
public:
    COrmixNotificationPlugin() = default;
    ~COrmixNotificationPlugin() override;

    QString name() const override;
    QString description() const override;
    // kind is not used by this window.
    CNotificationFeedback* displayMessage(QWidget* parent, const QString& title, const QString& text,
                                          int kind) override;
    CNotificationFeedback* displayWarning(QWidget* parent, const QString& title, const QString& text) override;
    CNotificationFeedback* displayTest(QWidget* parent) override;

private:
    Q_DISABLE_COPY(COrmixNotificationPlugin)

    // Null until the first display call and again once the window is destroyed.
    QPointer<COrmixNotificationWindow> m_window;
};
