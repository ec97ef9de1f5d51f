#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTcpSocket>

class CSingleApplicationCommand;

// An interface program's end of the single-start protection: connects to the hub
// in ormixGuard, keeps reconnecting while it is away, says hello, and turns the
// hub's Activate and Close commands into signals. Lives in the thread that makes it.
class COrmixSingleAppClient : public QObject
{
    Q_OBJECT

signals:
    void activateApp();
    void closeApp();

public:
    explicit COrmixSingleAppClient(QObject* parent = nullptr);
    ~COrmixSingleAppClient() override;

    // Sends a command to other instances of the same account (target -2: all).
    void sendCommand(CSingleApplicationCommand& command);

public slots:
    void start();
    void stop();

private slots:
    void disconnected();
    void readyRead();

private:
    Q_DISABLE_COPY(COrmixSingleAppClient)

    void processCommand(CSingleApplicationCommand& command);

    QTcpSocket m_socket;
    QString m_userName;
    int m_secrecyLevel = -1;
    QDateTime m_startTime;
};
