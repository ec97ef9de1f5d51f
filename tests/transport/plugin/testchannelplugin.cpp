// A channel plug-in library of the least kind: the defaults of the interfaces and a
// server that reports one connection as soon as it starts.
#include "cchannelserver.h"
#include "channelpluginexports.h"

namespace {

class CTestChannelServer : public CChannelServer
{
    Q_OBJECT

public:
    CTestChannelServer()
        : CChannelServer(1)
    {
    }

    bool hasFreeChannel() const override { return true; }
    bool isHardwareOn() const override { return true; }
    bool canCheckOnline() const override { return false; }
    void start() override { emit connected(QStringLiteral("Абонент"), 1); }

public slots:
    void connectToAbonent(const QString& name, const QByteArray&) override { emit notConnected(name); }
    void disconnectFromAbonent(const QString&, int) override {}
    void keepAliveConnection(int) override {}
};

class CTestChannelPlugin : public CChannelPlugin
{
public:
    int type() const override { return 1; }
    QString name() const override { return QStringLiteral("Тестовый канал"); }
    CChannelServer* createServer() override { return new CTestChannelServer; }
};

} // namespace

ORMIX_CHANNEL_PLUGIN(CTestChannelPlugin)

#include "testchannelplugin.moc"
