#include "cworkingprotocol.h"

#include "globaldebug.h"
#include "globalfiles.h"
#include "globalformat.h"
#include "globalpaths.h"

#include <QFile>
#include <QtDebug>

namespace {

const int LevelCount = 4;

QString kindColumn(CAbstractWorkingProtocol::Type type)
{
    switch (type) {
    case CAbstractWorkingProtocol::Warning:
        return QStringLiteral("предупреждение");
    case CAbstractWorkingProtocol::Error:
        return QStringLiteral("    ошибка    ");
    default:
        return QString(14, QLatin1Char(' '));
    }
}

} // namespace

QString CWorkingProtocol::fileName(const QDate& date)
{
    return QStringLiteral("workingProtocol_%1.log").arg(date.toString(QStringLiteral("yyyy.MM.dd")));
}

QByteArray CWorkingProtocol::formatLine(const QTime& time, Type type, const QString& source, const QString& text)
{
    QString line;
    QString body = text;
    if (body.startsWith(QLatin1Char('\n'))) {
        line += QStringLiteral("\r\n");
        body.remove(0, 1);
    }
    line += time.toString(QStringLiteral("hh:mm:ss")) + QLatin1Char('\t') + kindColumn(type) + QLatin1Char('\t');
    // One line per entry, its columns split by tabs: nothing a peer named may add either.
    if (!source.isEmpty())
        line += Global::escapedControls(source) + QStringLiteral(": ");
    line += Global::escapedControls(body) + QStringLiteral("\r\n");
    return line.toUtf8();
}

void CWorkingProtocol::write(Type type, const QString& source, const QString& text)
{
    QMutexLocker lock(&m_mutex);
    const QDateTime moment = now();
    const QByteArray line = formatLine(moment.time(), type, source, text);
    const QString name = fileName(moment.date());
    for (int level = 0; level < LevelCount; ++level) {
        if (writeLine(Global::logDir(level).filePath(name), line)) {
            m_failureReported = false;
            return;
        }
    }
    if (!m_failureReported) {
        Global::debug(QStringLiteral("CWorkingProtocol"),
                      QStringLiteral("Не удалось записать рабочий протокол ни в один каталог журналов (%1). "
                                     "Его строки пишутся сюда.")
                          .arg(name));
        m_failureReported = true;
    }
    Global::debug(QStringLiteral("CWorkingProtocol"), QString::fromUtf8(line).trimmed());
}

bool CWorkingProtocol::writeLine(const QString& path, const QByteArray& line)
{
    QFile file(path);
    const bool existed = file.exists();
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        qWarning() << "Can not open working protocol file" << path << file.errorString();
        return false;
    }
    const bool written = file.write(line) == line.size();
    file.close();
    if (!existed)
        Global::setFilePermissions(path);
    return written;
}

QDateTime CWorkingProtocol::now() const
{
    return QDateTime::currentDateTime();
}
