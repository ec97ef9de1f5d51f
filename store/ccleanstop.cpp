#include "ccleanstop.h"

#include "crelayrecord.h"
#include "global.h"

#include <unistd.h>

namespace {

const QString Source = QStringLiteral("CCleanStop");
const QByteArray FileName = QByteArrayLiteral("clean.stop");
const QByteArray Mark = QByteArrayLiteral("clean");

} // namespace

bool CCleanStop::take()
{
    QByteArray content;
    QString error;
    const bool read = CRelayRecord::read(FileName, Mark.size(), &content, &error);
    if (!read)
        Global::debug(Source, error, 0);
    else if (content.isEmpty())
        return false;
    // Any other file in its place goes too, or it would stand there at every start.
    error = CRelayRecord::remove(FileName);
    if (!error.isEmpty()) {
        Global::debug(Source, error, 0);
        return false;
    }
    return read && content == Mark;
}

void CCleanStop::mark()
{
    ::sync();
    const QString error = CRelayRecord::write(FileName, Mark);
    if (!error.isEmpty())
        Global::debug(Source, error, 0);
}
