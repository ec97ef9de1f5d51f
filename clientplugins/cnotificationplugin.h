#pragma once

#include <QString>

class CNotificationFeedback;
class QWidget;

// A notification plug-in as the client program sees it. Each display call returns the
// feedback object of the window it used; the plug-in keeps ownership. GUI thread only.
class CNotificationPlugin
{
public:
    virtual ~CNotificationPlugin() = default;

    virtual QString name() const = 0;
    virtual QString description() const = 0;
    // kind is the client program's own classification of the message.
    virtual CNotificationFeedback* displayMessage(QWidget* parent, const QString& title, const QString& text,
                                                  int kind) = 0;
    virtual CNotificationFeedback* displayWarning(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual CNotificationFeedback* displayTest(QWidget* parent) = 0;
};
