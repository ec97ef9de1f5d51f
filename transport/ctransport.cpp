#include "ctransport.h"

#include "cdevil.h"
#include "cjournalsmanager.h"
#include "ctransportipcserver.h"
#include "cworkingprotocol.h"
#include "global.h"

#include <QCoreApplication>
#include <QMutex>
#include <QThread>
#include <QTimer>
#include <QWaitCondition>

namespace {

const QString Source = QStringLiteral("CTransport");
// How long a stop from another thread waits for the main thread.
const unsigned long StopWaitMs = 10000;

QMutex g_stopMutex;
QWaitCondition g_stopDone;

} // namespace

CTransport::~CTransport()
{
    ORMIX_TRACE;
    CDevil::deleteInstance();
}

int CTransport::start()
{
    ORMIX_TRACE;
    if (hasInitArgument()) {
        recordInstallation();
        QTimer::singleShot(10, QCoreApplication::instance(), &QCoreApplication::quit);
        return 0;
    }
    // Out of reach of its account, the settings would be defaults: other ports, no
    // abonents, and a line of its own about every file after. The console had the line
    // when the settings were read; the log gets it here, once.
    const QString settingsRefusal = CSettings().accessRefusal();
    if (!settingsRefusal.isEmpty()) {
        Global::debug(Source, settingsRefusal + QStringLiteral(". Завершение работы."), 0, Global::NoEcho);
        return CDevil::DataFolderFailed;
    }
    Global::debug(Source, QStringLiteral("\nЗапуск транспорта"), 0, Global::NoEcho);
    CDevil* devil = CDevil::instance();
    Global::setStopRequested(false);
    m_running = true;
    const int result = devil->init(QCoreApplication::arguments().mid(1));
    if (result != 0)
        return result;
    connect(devil->ipcServer(), &CTransportIpcServer::stopTransport, this, &CTransport::stopByInterface);
    devil->workingProtocol()->write(CAbstractWorkingProtocol::Plain, QString(), QStringLiteral("\nЗапуск транспорта"));
    return devil->start();
}

// Exactly "init", the program path included.
bool CTransport::hasInitArgument()
{
    return QCoreApplication::arguments().contains(QStringLiteral("init"));
}

// Only the installation record, on the main thread and without the journal thread.
void CTransport::recordInstallation()
{
    Global::debug(Source, QStringLiteral("\nДобавление записи в журнал об установке"));
    CJournalsManager* journals = CJournalsManager::instance();
    if (!journals->open())
        Global::debug(Source, QStringLiteral("Ошибка открытия журналов"));
    else if (!journals->init())
        Global::debug(Source, QStringLiteral("Ошибка записи в журнал"));
    CJournalsManager::deleteInstance();
}

// The wait is bounded and ends as soon as any stop has finished, so a main thread that
// stopped on the operator's request and left its loop never leaves this caller hanging
// (the framework waits for this caller before the daemon goes).
void CTransport::stop()
{
    // No call is placed once a stop is asked for: call ticks that run on the main thread
    // before the queued stop below return at once.
    Global::setStopRequested(true);
    if (QThread::currentThread() == thread()) {
        internalStop();
        return;
    }
    QMutexLocker lock(&g_stopMutex);
    if (m_stopped)
        return;
    QMetaObject::invokeMethod(this, &CTransport::internalStop, Qt::QueuedConnection);
    if (!g_stopDone.wait(&g_stopMutex, StopWaitMs))
        Global::debug(Source, QStringLiteral("Транспорт не остановился за %1 мс").arg(StopWaitMs));
}

QStringList CTransport::runningThreads() const
{
    return m_running ? CDevil::instance()->runningThreads() : QStringList();
}

void CTransport::stopByInterface()
{
    stop();
    QCoreApplication::quit();
}

void CTransport::internalStop()
{
    ORMIX_TRACE;
    if (m_stopped)
        return;
    if (m_running) {
        Global::debug(Source, QStringLiteral("Получена команда остановки транспорта"), 0, Global::NoEcho);
        CDevil* devil = CDevil::instance();
        devil->stop();
        devil->workingProtocol()->write(CAbstractWorkingProtocol::Plain, QString(), QStringLiteral("Остановка транспорта"));
        Global::debug(Source, QStringLiteral("Транспорт остановлен"), 0, Global::NoEcho);
    }
    QMutexLocker lock(&g_stopMutex);
    m_stopped = true;
    g_stopDone.wakeAll();
}
