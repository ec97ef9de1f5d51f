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
    if (!CRelayRecord::read(FileName, Mark.size(), &content, &error)) {
        Global::debug(Source, error, 0);
        content.clear();
    }
    if (content.isEmpty())
        return false;
    error = CRelayRecord::remove(FileName);
    if (!error.isEmpty()) {
        Global::debug(Source, error, 0);
        return false;
    }
    return content == Mark;
}

void CCleanStop::mark()
{
    ::sync();
    const QString error = CRelayRecord::write(FileName, Mark);
    if (!error.isEmpty())
        Global::debug(Source, error, 0);
}
