#pragma once

#include <QDir>
#include <QMap>
#include <QObject>
#include <QString>

class CChannelPlugin;
class QLibrary;

// Loads the channel plug-in libraries once per process and keeps them for the
// daemon's lifetime. Lives in the daemon's main thread.
class CTransportPlugins : public QObject
{
    Q_OBJECT

public:
    explicit CTransportPlugins(QObject* parent = nullptr);
    ~CTransportPlugins() override;

    void load();
    void load(const QDir& folder);

    QString channelName(int type) const;
    QList<int> types() const;

private:
    static QStringList libraryPaths(const QDir& folder);
    static QString unsafeReason(const QString& path);
    void loadLibrary(const QString& path, QStringList& acceptedNames);
    void drop(QLibrary* library, const QString& text);

    QMap<QLibrary*, CChannelPlugin*> m_libraries;
    QMap<int, QString> m_names;
};
