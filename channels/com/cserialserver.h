#pragma once

#include "cchannelserver.h"
#include "comportsettings.h"

#include <QList>
#include <QMutex>
#include <QString>

#include <functional>

class CSerialPortThread;

// What the modem server and the dedicated-line server share: one line thread per
// active port of the channel's settings file, in the file's order (a thread's 1-based
// place is its connection id), their start, stop and rebuild, and the hang-up and
// keep-alive of a connection.
//
// Thread: lives in the host's server thread, where start(), the slots and the rebuild
// run. hasFreeChannel(), isHardwareOn(), canCheckOnline() and stop() may be called
// from the host's thread; the list of threads is replaced under a lock for them.
class CSerialServer : public CChannelServer
{
    Q_OBJECT

public:
    ~CSerialServer() override;

    bool canCheckOnline() const override;
    void start() override;
    void stop() override;

public slots:
    void disconnectFromAbonent(const QString& abonentName, int connectionId) override;
    void keepAliveConnection(int connectionId) override;

protected:
    CSerialServer(int channelType, const QString& source, const QString& workSource);

    // Reads the channel's settings file into the server.
    virtual void loadSettings() = 0;
    // The ports of the loaded settings, in the file's order.
    virtual QList<ComPortSettings> ports() const = 0;
    virtual CSerialPortThread* createThread(const ComPortSettings& port) = 0;
    // The stop asked from the server's own thread (a rebuild).
    virtual void stopInOwnThread();

    // Reads path, only a file of the settings folder's own (never a link, a pipe or
    // another account's file), and hands its bytes to parse, which returns an error
    // text; the failures are logged. A missing file is no error.
    void readSettingsFile(const QString& path, const std::function<QString(const QByteArray&)>& parse) const;
    // "\r", "\n" and "\t" in every initialisation string become CR, LF and tab.
    static void unescapeInitStrings(QList<ComPortSettings>& ports);

    void internalStart();
    void internalStop();
    // Whether a thread's state passes the test; safe from any thread.
    bool anyThread(const std::function<bool(int state)>& test) const;
    // The threads, for the server's own thread.
    QList<CSerialPortThread*> threads() const { return m_threads; }

    void setState(const QString& text) const;
    void workLog(const QString& text) const;
    void log(const QString& text, int category = 0) const;

private slots:
    void internalStopSlot();

private:
    Q_DISABLE_COPY(CSerialServer)

    QList<CSerialPortThread*> takeThreads();
    // Stops the threads and waits for them within the time-out; those that outlast
    // it stay with the server until they end.
    void stopThreads(const QList<CSerialPortThread*>& threads);

    const QString m_source;
    const QString m_workSource;
    mutable QMutex m_threadsMutex;
    QList<CSerialPortThread*> m_threads;
};
