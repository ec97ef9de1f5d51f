/*
 * Keeps one process-wide CHelp that starts Qt Assistant on demand and drives it by writing
 * remote-control commands to its standard input. showHelpSlot calls startAssistant when Assistant
 * is not running; startAssistant first needs a help.qhc in the cache folder or a folder it can
 * create and write. The page command follows, repeated after a delay on a fresh start, and
 * syncContents is sent again later. checkStarted reports an Assistant that exited soon after
 * starting, and every F1 shortcut from bindHelpKey reaches the shared instance.
 */
#include "chelp.h"

#include "global.h"
#include "messageboxes.h"

#include <QShortcut>
#include <QStandardPaths>
#include <QTimer>
#include <QWidget>

namespace {

// Set by each constructor, so a second object replaces the first here, which stays alive; cleared
// only by the destructor of the object it points to.
CHelp* helpInstance = nullptr;

const char source[] = "CHelp";
// Must match <cacheDirectory> of the collection project in utilities/help.
const char cacheFolder[] = "ormix/assistant";
const char collectionName[] = "help.qhc";
const char assistantName[] = "assistant";
// Milliseconds: the wait for launch, the delay before the resend and exit check, the delay before
// the extra syncContents, and the wait on destruction.
const int startTimeout = 2000;
const int startCheckDelay = 500;
const int syncDelay = 1000;
const int finishTimeout = 500;

QByteArray setSourceCommand(const QString& helpUrl)
{
    return QByteArrayLiteral("setSource ") + helpUrl.toUtf8() + QByteArrayLiteral(";syncContents\n");
}

} // namespace

CHelp::CHelp(QObject* parent)
    : QObject(parent)
{
    if (helpInstance)
        qWarning("CHelp::CHelp(): Создание еще одного экземпляра этого класса не рекомендуется");
    helpInstance = this;
}

CHelp::~CHelp()
{
    if (helpInstance == this)
        helpInstance = nullptr;
    // close kills Assistant; the bounded wait lets it end before m_process is destroyed.
    m_process.close();
    m_process.waitForFinished(finishTimeout);
}

CHelp* CHelp::instance()
{
    // The constructor registers the new object in helpInstance; it has no parent, so only
    // deleteInstance frees it.
    if (!helpInstance)
        new CHelp();
    return helpInstance;
}

void CHelp::deleteInstance()
{
    // Does nothing when no instance exists; the destructor clears helpInstance.
    delete helpInstance;
}

QDir CHelp::cacheDir()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QLatin1Char('/')
                + QLatin1String(cacheFolder));
}

void CHelp::bindHelpKey(QWidget* window, const QString& helpUrl)
{
    auto* shortcut = new QShortcut(QKeySequence(Qt::Key_F1), window);
    // The shortcut is the window's child; the instance is the connection's context, so the
    // connection ends if the instance is deleted.
    connect(shortcut, &QShortcut::activated, instance(), [helpUrl] { CHelp::instance()->showHelpSlot(helpUrl); });
}

void CHelp::showHelpSlot(const QString& helpUrl)
{
    _CFunctionDebug trace("void CHelp::showHelpSlot(const QString&)");
    // Taken before startAssistant, after which the process would count as running.
    const bool wasRunning = m_process.state() != QProcess::NotRunning;
    if (!wasRunning && !startAssistant())
        return;
    sendCommand(setSourceCommand(helpUrl));
    if (!wasRunning)
        QTimer::singleShot(startCheckDelay, this, [this, helpUrl] { sendCommand(setSourceCommand(helpUrl)); });
    QTimer::singleShot(syncDelay, this, [this] { sendCommand(QByteArrayLiteral("syncContents\n")); });
}

bool CHelp::startAssistant()
{
    const QDir cache = cacheDir();
    // Creation and the access check run only when the collection copy is missing; an existing
    // help.qhc is enough without write access.
    if (!cache.exists(QLatin1String(collectionName))
        && (!Global::makePath(cache) || !Global::checkAccess(cache))) {
        Global::debug(source,
                      QStringLiteral("Нет кэша помощи и нет доступа на запись в каталог '%1'").arg(cache.absolutePath()));
        showInformation(messageParent, QStringLiteral("Внимание"),
                        QStringLiteral("Для инициализации помощи необходимо первый запуск выполнить в несекретном режиме"),
                        QMessageBox::Ok, QMessageBox::NoButton);
        return false;
    }
    const QDir appDir = Global::applicationDir();
    // The collection passed is the one beside the program, not the cached copy.
    m_process.start(appDir.absoluteFilePath(QLatin1String(assistantName)),
                    { QStringLiteral("-collectionFile"), appDir.absoluteFilePath(QLatin1String(collectionName)),
                      QStringLiteral("-enableRemoteControl") },
                    QIODevice::ReadWrite);
    if (!m_process.waitForStarted(startTimeout)) {
        const QString error = m_process.errorString();
        Global::debug(source, QStringLiteral("Не удалось дождаться запуска assistant. %1").arg(error));
        showAttention(messageParent, QStringLiteral("Не удалось запустить assistant для отображения помощи: %1").arg(error),
                      QMessageBox::Ok, QMessageBox::NoButton);
        return false;
    }
    sendCommand(QByteArrayLiteral("hide bookmarks;"));
    sendCommand(QByteArrayLiteral("hide search;"));
    // waitForStarted only proves the launch; checkStarted catches an Assistant that exited within
    // startCheckDelay.
    QTimer::singleShot(startCheckDelay, this, &CHelp::checkStarted);
    return true;
}

void CHelp::checkStarted()
{
    if (m_process.state() != QProcess::NotRunning)
        return;
    Global::debug(source, QStringLiteral("Ошибка запуска assistant. Код завершения %1").arg(m_process.exitCode()));
    showAttention(messageParent, QStringLiteral("Ошибка запуска assistant для отображения помощи"), QMessageBox::Ok,
                  QMessageBox::NoButton);
}

void CHelp::sendCommand(const QByteArray& command)
{
    // Not waited for; QProcess writes it out from the event loop.
    m_process.write(command);
}
