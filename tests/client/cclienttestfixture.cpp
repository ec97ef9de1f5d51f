/*
 * Runs the client program against the fixture's temporary installation tree, and keeps an IPC
 * server with a recorder of its notices inside this process. Both run and start put --root and the
 * tree's root ahead of the caller's arguments. startServer first tears down any server already
 * running. The recorder is always destroyed before the server it was built on.
 */
#include "cclienttestfixture.h"

#include "cipckey.h"

#include <QProcess>

CClientTestFixture::CClientTestFixture()
{
    CIpcKey::shared();
}

CClientTestFixture::~CClientTestFixture()
{
    stopServer();
}

QString CClientTestFixture::programPath()
{
    return QStringLiteral(ORMIX_CLIENT_PATH);
}

CClientTestFixture::Run CClientTestFixture::run(const QStringList& arguments) const
{
    QProcess process;
    start(process, arguments);
    Run result;
    // A program that has not ended within Timeout is killed, and the Run keeps exitCode -1 and no
    // output.
    if (!process.waitForFinished(Timeout)) {
        process.kill();
        process.waitForFinished();
        return result;
    }
    // A crash also gives -1, which keeps it apart from any exit code the program chose itself.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

void CClientTestFixture::start(QProcess& process, const QStringList& arguments) const
{
    process.start(programPath(), QStringList { "--root", m_tree.root() } + arguments);
}

void CClientTestFixture::moveToFreePort()
{
    m_tree.writeSetting(QStringLiteral("Ports/transportIpc"), freePort());
}

bool CClientTestFixture::startServer()
{
    stopServer();
    // A new server on each start, with a new recorder, so events() holds only what this server
    // heard.
    m_server = std::make_unique<CTransportIpcServer>();
    m_recorder = std::make_unique<Recorder>(*m_server);
    return m_server->start();
}

void CClientTestFixture::stopServer()
{
    // The recorder was constructed on the server, so it goes first.
    m_recorder.reset();
    m_server.reset();
}
