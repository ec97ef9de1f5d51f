/*
 * Builds and checks the key proof of one connection. Each side keeps a random value, takes the
 * peer's once, and signs both values with the shared key, its role and both filtered names.
 * takePeerValue must come first: until it does, no proof is taken and none is due. proveOwn counts
 * this side's proof sent, and the exchange is complete once the peer's proof was also taken.
 */
#include "ckeyproof.h"

#include "cabonentkeys.h"
#include "cpacket.h"
#include "global.h"

#include <QDataStream>
#include <QMessageAuthenticationCode>

namespace {

QString roleText(CKeyProof::Role role)
{
    switch (role) {
    case CKeyProof::Caller:
        return QStringLiteral("caller");
    case CKeyProof::Called:
        return QStringLiteral("called");
    case CKeyProof::Line:
        break;
    }
    return QStringLiteral("line");
}

// Compared in full whatever differs first.
bool sameBytes(const QByteArray& a, const QByteArray& b)
{
    // This starts nonzero when the lengths differ, so a proof that is cut short or padded never
    // matches even if its common bytes agree. Every byte of the shorter array is compared, with no
    // early exit.
    int differs = a.size() ^ b.size();
    for (int i = 0; i < qMin(a.size(), b.size()); ++i)
        differs |= a.at(i) ^ b.at(i);
    return differs == 0;
}

} // namespace

CKeyProof::CKeyProof(Role role, const QString& ownName, const QString& peerName, const QByteArray& key)
    : m_role(role)
    , m_ownName(ownName)
    , m_peerName(peerName)
    , m_key(key)
    , m_ownValue(CAbonentKeys::newKey())
{
}

QByteArray CKeyProof::proof(const QByteArray& key, Role role, const QString& prover, const QString& verifier,
                            const QByteArray& proverValue, const QByteArray& verifierValue)
{
    QByteArray message;
    QDataStream out(&message, QIODevice::WriteOnly);
    out.setVersion(CPacket::StreamVersion);
    out << QStringLiteral("ormix key proof") << roleText(role) << Global::filteredName(prover)
        << Global::filteredName(verifier) << proverValue << verifierValue;
    return QMessageAuthenticationCode::hash(message, key, QCryptographicHash::Sha256);
}

CKeyProof::Role CKeyProof::peerRole(Role role)
{
    switch (role) {
    case Caller:
        return Called;
    case Called:
        return Caller;
    case Line:
        break;
    }
    return Line;
}

QString CKeyProof::takePeerValue(const QByteArray& value)
{
    if (!m_peerValue.isEmpty() || value.size() != CAbonentKeys::KeyBytes || value == m_ownValue)
        return QStringLiteral("неверный вызов");
    m_peerValue = value;
    return QString();
}

QString CKeyProof::takePeerProof(const QByteArray& proof)
{
    if (m_peerValue.isEmpty())
        return QStringLiteral("ответ пришел раньше вызова");
    // The expected proof is computed as the peer made it: in the peer's role, with the peer as
    // prover, so its value comes first. Without a key, any proof is taken, an empty one included.
    if (hasKey() && !sameBytes(proof, CKeyProof::proof(m_key, peerRole(m_role), m_peerName, m_ownName, m_peerValue, m_ownValue)))
        return proof.isEmpty() ? QStringLiteral("у абонента нет ключа") : QStringLiteral("ответ не совпал");
    m_peerProved = true;
    return QString();
}

bool CKeyProof::ownProofDue() const
{
    if (m_ownSent || m_peerValue.isEmpty())
        return false;
    // Caller and Line prove as soon as the peer's value is held; Called waits until the peer's
    // proof was taken.
    return m_role != Called || m_peerProved;
}

QByteArray CKeyProof::proveOwn()
{
    m_ownSent = true;
    // Without a key an empty proof goes, which a keyed peer's takePeerProof reports as a missing
    // key.
    return hasKey() ? proof(m_key, m_role, m_ownName, m_peerName, m_ownValue, m_peerValue) : QByteArray();
}
