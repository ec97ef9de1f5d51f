#include "elevation.h"

#include <QFile>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QStringList>

#include <atomic>
#include <vector>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace Platform {

namespace {

std::atomic_int elevatedOverride { -1 };

// pkexec: 126 the user dismissed the dialog, 127 not authorized or no agent.
const int Dismissed = 126;
const int NotAuthorized = 127;
const int KeptOutput = 4096;
const int ReapInterval = 50;

// The reason pkexec gives: its "Error executing ..." line, else its last line, without
// the colours of its textual agent.
QString reasonIn(const QByteArray& output)
{
    static const QRegularExpression colours(QStringLiteral("\x1b\\[[0-9;]*m"));
    static const QRegularExpression errorLine(QStringLiteral("Error executing[^\r\n]*"));
    QString text = QString::fromUtf8(output);
    text.remove(colours);
    const QRegularExpressionMatch error = errorLine.match(text);
    if (error.hasMatch())
        return error.captured().trimmed();
    const QStringList lines = text.split(QRegularExpression(QStringLiteral("[\r\n]+")), Qt::SkipEmptyParts);
    return lines.isEmpty() ? QString() : lines.last().trimmed();
}

// Without the system bus, or without polkit's daemon on it, pkexec prints only GLib's
// English error ("Error getting authority: ... Could not connect", "Error checking for
// authorization ...: The name org.freedesktop.PolicyKit1 was not provided ..."): the
// operator reads what is missing and what to do.
QString explained(const QString& said)
{
    if (said.startsWith(QLatin1String("Error getting authority")))
        return QStringLiteral("не работает системная шина D-Bus, через которую pkexec спрашивает службу polkit. "
                              "Запустите службы dbus и polkit (systemctl start dbus polkit) или запустите программу "
                              "от имени root.");
    if (said.contains(QLatin1String("org.freedesktop.PolicyKit1")))
        return QStringLiteral("не работает служба polkit, у которой pkexec спрашивает разрешение. Установите пакет "
                              "polkitd и запустите службу (systemctl start polkit) или запустите программу от имени "
                              "root.");
    return said;
}

// Typed input is not echoed on the terminal; false when it still may be.
bool echoOff(int terminal)
{
    termios settings {};
    if (::tcgetattr(terminal, &settings) != 0)
        return false;
    settings.c_lflag &= ~tcflag_t(ECHO);
    return ::tcsetattr(terminal, TCSANOW, &settings) == 0;
}

} // namespace

bool isElevated()
{
    const int forced = elevatedOverride;
    if (forced >= 0)
        return forced == 1;
    return geteuid() == 0;
}

ElevatedRun::ElevatedRun(QObject* parent)
    : QObject(parent)
{
    m_reaper.setInterval(ReapInterval);
    connect(&m_reaper, &QTimer::timeout, this, &ElevatedRun::reapChild);
}

ElevatedRun::~ElevatedRun()
{
    m_notifier.reset();
    if (m_terminal >= 0)
        ::close(m_terminal);
}

bool ElevatedRun::start(const QString& program, QString* error)
{
    const QString pkexec = QStandardPaths::findExecutable(QStringLiteral("pkexec"));
    if (pkexec.isEmpty()) {
        *error = QStringLiteral("не найдена программа pkexec");
        return false;
    }
    QList<QByteArray> arguments { QFile::encodeName(pkexec), QByteArrayLiteral("/usr/bin/env") };
    for (const char* name : { "DISPLAY", "XAUTHORITY" }) {
        if (qEnvironmentVariableIsSet(name))
            arguments << QByteArray(name) + '=' + qgetenv(name);
    }
    arguments << QFile::encodeName(program);
    // Built before the fork: the child only calls what is safe there.
    std::vector<char*> argv;
    for (QByteArray& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    const pid_t child = ::forkpty(&m_terminal, nullptr, nullptr, nullptr);
    if (child < 0) {
        *error = QStringLiteral("не удалось запустить %1: %2").arg(pkexec, qt_error_string(errno));
        return false;
    }
    if (child == 0) {
        // The password typed goes to pkexec, never back into what is read here; the
        // prompts come in the one language looked for.
        echoOff(STDIN_FILENO);
        ::setenv("LC_ALL", "C", 1);
        ::execv(argv.front(), argv.data());
        ::_exit(NotAuthorized);
    }
    m_child = child;
    ::fcntl(m_terminal, F_SETFL, ::fcntl(m_terminal, F_GETFL) | O_NONBLOCK);
    m_notifier = std::make_unique<QSocketNotifier>(m_terminal, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &ElevatedRun::readTerminal);
    m_reaper.start();
    return true;
}

void ElevatedRun::answer(const QString& password)
{
    m_sinceAnswer.clear();
    if (m_child <= 0)
        return;
    // Whatever the agent did to the terminal, the password never comes back into what
    // is read here, nor into the reason shown.
    if (password.isEmpty() || !echoOff(m_terminal)) {
        ::kill(m_child, SIGTERM);
        return;
    }
    QByteArray line = password.toUtf8() + '\n';
    const bool written = ::write(m_terminal, line.constData(), size_t(line.size())) == line.size();
    // Our copy does not outlive the answer.
    ::explicit_bzero(line.data(), size_t(line.size()));
    if (!written)
        ::kill(m_child, SIGTERM);
}

void ElevatedRun::readTerminal()
{
    static const QRegularExpression prompt(QStringLiteral("[Pp]assword:\\s*$"));
    char buffer[1024];
    for (;;) {
        const ssize_t got = ::read(m_terminal, buffer, sizeof(buffer));
        if (got <= 0) {
            // EIO: nothing holds the terminal's other end any more.
            if (got == 0 || errno != EAGAIN)
                m_notifier->setEnabled(false);
            break;
        }
        m_output.append(buffer, int(got));
        m_sinceAnswer.append(buffer, int(got));
    }
    m_output = m_output.right(KeptOutput);
    m_sinceAnswer = m_sinceAnswer.right(KeptOutput);
    if (prompt.match(QString::fromUtf8(m_sinceAnswer)).hasMatch()) {
        m_sinceAnswer.clear();
        emit passwordRequested();
    }
}

void ElevatedRun::reapChild()
{
    int status = 0;
    if (::waitpid(m_child, &status, WNOHANG) != m_child)
        return;
    // Its number may be another process's from now on.
    m_child = -1;
    m_reaper.stop();
    readTerminal();
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const bool elevated = code != Dismissed && code != NotAuthorized && code != -1;
    const QString said = elevated ? QString() : reasonIn(m_output);
    emit finished(elevated, explained(said), said);
}

void setElevatedOverride(int elevated)
{
    elevatedOverride = elevated;
}

} // namespace Platform
