// The channel plug-in host's loading: which libraries of a folder become channel
// types, and that every plug-in object it made goes back to its own library.
#include "ctransportplugins.h"
#include "plugintrace.h"
#include "globaldebug.h"

#include <QLibrary>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// Each test builds its own folder and host; only m_trace outlives them, so every test drains it
// before loading and then counts just the lines its own host caused.
class tst_TransportPlugins : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void faultyLibrariesAreRefusedOthersLoad_data();
    void faultyLibrariesAreRefusedOthersLoad();
    void acceptedLibraryUsesTheHostsLog();
    void nameOfAnUnknownType();

private:
    static QString plant(const QDir& folder, const QString& name);
    QStringList takeTrace();

    QTemporaryDir m_scratch;
    CPluginTrace m_trace;
};

void tst_TransportPlugins::initTestCase()
{
    QVERIFY(m_scratch.isValid());
    // The trace file is removed and the environment variable set before any library is loaded, so
    // every plug-in of this process notes its lines in the scratch folder.
    m_trace.setPath(m_scratch.filePath(QStringLiteral("trace")));
}

// Copies a built test library into the folder, writable by its owner only.
QString tst_TransportPlugins::plant(const QDir& folder, const QString& name)
{
    // For example, the name "alpha" becomes libalpha.so in the folder, copied from
    // libhosted_alpha.so in the build's plug-in directory.
    const QString target = folder.filePath(QStringLiteral("lib%1.so").arg(name));
    QFile::copy(QStringLiteral(HOSTED_PLUGIN_DIR "/libhosted_%1.so").arg(name), target);
    // Mode 0644: only the owner may write, which the rows with an open folder or library
    // deliberately break.
    QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    return target;
}

QStringList tst_TransportPlugins::takeTrace()
{
    return m_trace.take();
}

// handedBackAtLoad counts the trace lines written during load itself, that is, plug-in objects
// returned to their library before the host ends; the duplicate row expects one, since alphatwin's
// type 71 is already taken by alpha.
void tst_TransportPlugins::faultyLibrariesAreRefusedOthersLoad_data()
{
    QTest::addColumn<QStringList>("libraries");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QList<int>>("types");
    QTest::addColumn<int>("handedBackAtLoad");

    const QStringList none;
    QTest::newRow("two types") << QStringList{"alpha", "beta"} << QString() << QList<int>{71, 72} << 0;
    QTest::newRow("duplicate type") << QStringList{"alpha", "alphatwin"} << QString() << QList<int>{71} << 1;
    QTest::newRow("wrong interface version") << QStringList{"oldapi", "beta"} << QString() << QList<int>{72} << 0;
    QTest::newRow("symbolic link to a library") << QStringList{"alpha"} << "link" << QList<int>{71} << 0;
    QTest::newRow("library that does not load") << QStringList{"beta"} << "broken" << QList<int>{72} << 0;
    QTest::newRow("folder writable by all") << QStringList{"beta"} << "open folder" << QList<int>{} << 0;
    // planted.last() is beta made group-writable, yet alpha is expected not to load either: the
    // list of types is empty, not {71}.
    QTest::newRow("library writable by group") << QStringList{"alpha", "beta"} << "open library" << QList<int>{}
                                               << 0;
    QTest::newRow("empty folder") << none << QString() << QList<int>{} << 0;
}

void tst_TransportPlugins::faultyLibrariesAreRefusedOthersLoad()
{
    QFETCH(QStringList, libraries);
    QFETCH(QString, fault);
    QFETCH(QList<int>, types);
    QFETCH(int, handedBackAtLoad);

    QTemporaryDir temporary;
    QVERIFY(temporary.isValid());
    const QDir folder(temporary.path());
    QStringList planted;
    for (const QString& name : libraries)
        planted.append(plant(folder, name));
    if (fault == QLatin1String("link"))
        QVERIFY(QFile::link(planted.first(), folder.filePath(QStringLiteral("libz.so"))));
    if (fault == QLatin1String("broken")) {
        QFile broken(folder.filePath(QStringLiteral("libbroken.so")));
        QVERIFY(broken.open(QIODevice::WriteOnly));
        broken.write("not a library\n");
    }
    if (fault == QLatin1String("open folder"))
        QVERIFY(QFile::setPermissions(folder.path(), QFile::permissions(folder.path()) | QFile::WriteOther));
    if (fault == QLatin1String("open library"))
        QVERIFY(QFile::setPermissions(planted.last(), QFile::permissions(planted.last()) | QFile::WriteGroup));
    // Drops lines left by earlier rows so that both counts below belong to this row alone.
    takeTrace();

    auto host = std::make_unique<CTransportPlugins>(nullptr, nullptr);
    host->load(folder);
    QCOMPARE(host->types(), types);
    for (int type : types)
        QVERIFY(host->channelName(type) != QString::number(type));
    QCOMPARE(takeTrace().size(), handedBackAtLoad);
    host.reset();
    // Ending the host gives one trace line per accepted type: each plug-in object it kept goes
    // back to its library.
    QCOMPARE(takeTrace().size(), types.size());
}

void tst_TransportPlugins::acceptedLibraryUsesTheHostsLog()
{
    QTemporaryDir temporary;
    QVERIFY(temporary.isValid());
    const QString path = plant(QDir(temporary.path()), QStringLiteral("beta"));
    CTransportPlugins host(nullptr, nullptr);
    host.load(QDir(temporary.path()));
    QCOMPARE(host.channelName(72), QStringLiteral("beta"));
    // Opening the same path again yields the library the host already loaded, so the resolved
    // function is the one inside the host's copy.
    QLibrary library(path);
    using ContextFunction = _CDebugContext* (*)();
    auto hostedDebugContext = reinterpret_cast<ContextFunction>(library.resolve("hostedDebugContext"));
    QVERIFY(hostedDebugContext);
    // The pointers match only if the plug-in writes into the process's one debug context rather
    // than a copy of its own.
    QCOMPARE(hostedDebugContext(), Global::debugContext());
}

void tst_TransportPlugins::nameOfAnUnknownType()
{
    // No folder was loaded, so type 3 is unknown and its name is just the number.
    QCOMPARE(CTransportPlugins(nullptr, nullptr).channelName(3), QStringLiteral("3"));
}

QTEST_GUILESS_MAIN(tst_TransportPlugins)

#include "tst_transportplugins.moc"
