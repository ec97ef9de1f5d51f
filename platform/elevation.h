#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>

#include <sys/types.h>

class QSocketNotifier;

// Administrator rights of a desktop program: "elevated" is running as root; the
// elevated restart goes through pkexec.
namespace Platform {

bool isElevated();

// A program started again as root through pkexec, handing over DISPLAY and XAUTHORITY
// (pkexec clears the environment); arguments, never a shell. pkexec asks for the
// password through the desktop's polkit agent; where no agent runs, its own textual
// agent asks on the terminal this object gives it, and passwordRequested asks the
// caller. The object stays with pkexec, and with the program it becomes, to the end:
// the terminal goes with it. Lives in the thread that made it.
class ElevatedRun : public QObject
{
    Q_OBJECT

public:
    explicit ElevatedRun(QObject* parent = nullptr);
    ~ElevatedRun() override;

    // False with the reason when pkexec is missing or cannot be started.
    bool start(const QString& program, QString* error);
    // The answer to the last request; empty gives up, and pkexec ends.
    void answer(const QString& password);

signals:
    void passwordRequested();
    // The elevated program ran and ended (elevated), or pkexec refused or was refused:
    // the reason for the operator (in Russian where pkexec only says that polkit or the
    // system bus is missing), and the line pkexec gave, for the log.
    void finished(bool elevated, const QString& reason, const QString& said);

private:
    Q_DISABLE_COPY(ElevatedRun)

    void readTerminal();
    void reapChild();

    int m_terminal = -1;
    pid_t m_child = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QTimer m_reaper;
    QByteArray m_output;       // the end of what pkexec and the program printed
    QByteArray m_sinceAnswer;  // what came after the last answer: the next prompt
};

// Replaces the answer of isElevated: 1 elevated, 0 not, -1 the real test again.
// For tests; products never call it.
void setElevatedOverride(int elevated);

} // namespace Platform
