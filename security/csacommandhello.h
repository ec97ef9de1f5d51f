#pragma once

#include "csingleapplicationcommand.h"

#include <QDateTime>
#include <QString>

// An instance introduces itself. Body: QString user, QString sid, qint32 secrecy,
// QDateTime time (start time, UTC). Times are read only in local, UTC or offset form;
// a named zone marks the frame corrupt (Qt's reader would open the zone file named).
class CSACommandHello : public CSingleApplicationCommand
{
public:
    CSACommandHello() : CSingleApplicationCommand(Hello) {}

    void writeBody(QDataStream& stream) const;
    void readBody(QDataStream& stream);

    QString user;
    QString sid;
    qint32 secrecy = -1;
    QDateTime time;

protected:
    void toDataStream(QDataStream& stream) const override { writeBody(stream); }
    void fromDataStream(QDataStream& stream) override { readBody(stream); }
};
