#pragma once

#include <QLocalServer>
#include <QObject>
#include <QStringList>

// The guard against a second instance of a daemon: a local server on a socket in the
// installation's "data/" folder, named after the program. The argument "dev" turns it
// off.
class CSingleApplicationHelper : public QObject
{
    Q_OBJECT

signals:
    void activateApp();
    void closeApp();
    void send(const QStringList& filePaths);

public:
    explicit CSingleApplicationHelper(QObject* parent = nullptr);

    // False when another instance answered: this one must end.
    bool mayStart() const;

    void daemonsProtection();

private:
    Q_DISABLE_COPY(CSingleApplicationHelper)

    void onNewConnection();

    QLocalServer m_server;
    bool m_listenFailed = false;
    bool m_developmentMode = false;
};
