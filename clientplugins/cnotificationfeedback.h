#pragma once

#include <QObject>
#include <QString>
#include <QVariant>

// What a notification window tells the client program: the operator activated it, a
// value of its geometry is to be stored in "ui.ini" (the window never writes the file
// itself), and it is about to close.
class CNotificationFeedback : public QObject
{
    Q_OBJECT

signals:
    void activated();
    void saveUiSettings(const QString& name, const QVariant& setting);
    void aboutToClose();
};
