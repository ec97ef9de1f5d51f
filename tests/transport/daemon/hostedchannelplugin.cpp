// A channel plug-in library whose type, name and interface version are set at build
// time, so that one source gives the libraries of the host's load tests. Its plug-in
// object notes its destruction in the file named by ORMIX_TEST_PLUGIN_TRACE.
#include "cchannelserver.h"
#include "channelpluginexports.h"

#include <QFile>

namespace {

class CHostedChannelPlugin : public CChannelPlugin
{
public:
    ~CHostedChannelPlugin() override
    {
        QFile trace(QString::fromLocal8Bit(qgetenv("ORMIX_TEST_PLUGIN_TRACE")));
        if (trace.fileName().isEmpty() || !trace.open(QIODevice::Append))
            return;
        trace.write(QByteArray(HOSTED_PLUGIN_NAME) + '\n');
    }

    int type() const override { return HOSTED_PLUGIN_TYPE; }
    QString name() const override { return QStringLiteral(HOSTED_PLUGIN_NAME); }
    CChannelServer* createServer() override { return nullptr; }
};

} // namespace

#if HOSTED_PLUGIN_API == 16
ORMIX_CHANNEL_PLUGIN(CHostedChannelPlugin)
#else
extern "C" Q_DECL_EXPORT int apiVersion() { return HOSTED_PLUGIN_API; }
extern "C" Q_DECL_EXPORT CChannelPlugin* instance() { return new CHostedChannelPlugin; }
extern "C" Q_DECL_EXPORT void deleteInstance(CChannelPlugin* plugin) { delete plugin; }
#endif

// Lets the test see which logging context the library uses.
extern "C" Q_DECL_EXPORT _CDebugContext* hostedDebugContext() { return Global::debugContext(); }
