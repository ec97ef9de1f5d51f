#pragma once

// What the benchmarks of one receiving connection share: the counts to run from the
// command line, and the receiving daemon "own", which knows "hq", in this process.
#include "ctestinstallation.h"
#include "ctransportjournals.h"
#include "protocolfixture.h"

#include <QVariantMap>

#include <memory>

class CReceivingBench
{
public:
    // The counts the command line names, else the defaults.
    static QList<int> counts(const QStringList& arguments, const QList<int>& defaults)
    {
        QList<int> result;
        for (const QString& argument : arguments.mid(1))
            result << argument.toInt();
        return result.isEmpty() ? defaults : result;
    }

    ~CReceivingBench()
    {
        m_manager.reset();
        CTransportJournals::deleteInstance();
    }

    // The tree with the settings given, its journals open and its manager loaded.
    bool open(const QVariantMap& settings)
    {
        CSettings::resetShared();
        for (auto it = settings.cbegin(); it != settings.cend(); ++it)
            m_tree.writeSetting(it.key(), it.value());
        if (!ManagerFixture::writeAbonents(QStringLiteral("own"), { ManagerFixture::AbonentSpec(QStringLiteral("hq")) })
            || !CTransportJournals::instance()->open())
            return false;
        m_manager = std::make_unique<CConnectionManager>(&m_owner);
        m_manager->init();
        return true;
    }

    CConnectionManager* manager() const { return m_manager.get(); }
    CManagerOwnerStandIn* owner() { return &m_owner; }

    // Ends the connection, so that the next one with the same peer is not a duplicate.
    static void end(ProtocolFixture::CConnection& connection)
    {
        connection.peer->disconnectFromAbonent();
        connection.protocol->tick();
    }

private:
    CTestInstallation m_tree;
    CManagerOwnerStandIn m_owner;
    std::unique_ptr<CConnectionManager> m_manager;
};
