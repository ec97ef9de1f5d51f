#pragma once

#include <QDir>
#include <QObject>
#include <QProcess>
#include <QString>

class QWidget;

// Context help: one object per process drives Qt Assistant, started from the program's
// folder on the help collection "help.qhc" beside it, through its remote-control
// commands on standard input. Assistant is started on the first request and again
// whenever it is no longer running. Lives on the GUI thread.
class CHelp : public QObject
{
    Q_OBJECT

public:
    explicit CHelp(QObject* parent = nullptr);
    ~CHelp() override;

    static CHelp* instance();
    static void deleteInstance();

    // The per-user folder where Assistant keeps its copy of the help collection: the
    // generic data location with the cache folder that our collection project names.
    // The access check tests this same folder.
    static QDir cacheDir();

    // Binds F1 of the window to showing the page.
    static void bindHelpKey(QWidget* window, const QString& helpUrl);

    // Parent of the message boxes that help shows; the main window sets itself here.
    QWidget* messageParent = nullptr;

public slots:
    void showHelpSlot(const QString& helpUrl);

private:
    Q_DISABLE_COPY(CHelp)

    bool startAssistant();
    void checkStarted();
    void sendCommand(const QByteArray& command);

    QProcess m_process;
};
