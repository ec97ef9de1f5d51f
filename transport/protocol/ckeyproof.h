#pragma once

#include <QByteArray>
#include <QString>

// The key proof of one connection (packets 80 and 81): this side's random value and the
// peer's, the key shared with the abonent the peer's card names (empty without one), the
// role this side plays, when its own proof goes, and the check of the peer's.
//
// The role decides the order. The side that placed the call proves as soon as it holds
// the called side's value: it proves only to the address or number it dialled itself.
// The called side proves only once the caller's proof matched, so it never proves to a
// claimant that proved nothing. On a dedicated line, which nobody dials, each side
// proves at once, as the line takes only the abonent its settings name. A proof covers
// its role, so one given in a role never matches another.
//
// proof = HMAC-SHA-256(key, QDataStream of QString "ormix key proof", QString role
// ("caller", "called", "line"), QString the prover's filtered name, QString the
// verifier's, QByteArray the prover's value, QByteArray the verifier's).
//
// Thread: a value of the protocol's connection thread.
class CKeyProof
{
public:
    enum Role { Caller, Called, Line };

    CKeyProof() = default;
    // A new random value for this side; key empty: this side holds no key for the peer.
    CKeyProof(Role role, const QString& ownName, const QString& peerName, const QByteArray& key);

    static QByteArray proof(const QByteArray& key, Role role, const QString& prover, const QString& verifier,
                            const QByteArray& proverValue, const QByteArray& verifierValue);
    // The role the peer plays when this side plays role.
    static Role peerRole(Role role);

    Role role() const { return m_role; }
    bool hasKey() const { return !m_key.isEmpty(); }
    const QByteArray& ownValue() const { return m_ownValue; }

    // The peer's value; empty on success, else why it is refused.
    QString takePeerValue(const QByteArray& value);
    // The peer's proof, checked in full when this side holds a key (without one it is
    // taken as it is); empty on success, else why it is refused.
    QString takePeerProof(const QByteArray& proof);
    // Whether this side's proof is due now; proveOwn() gives it (empty without a key)
    // and counts it sent.
    bool ownProofDue() const;
    QByteArray proveOwn();
    // The peer's proof matched and this side's own went: the peer is who its card says.
    bool isComplete() const { return m_peerProved && m_ownSent; }

private:
    Role m_role = Called;
    QString m_ownName;
    QString m_peerName;
    QByteArray m_key;
    QByteArray m_ownValue;
    QByteArray m_peerValue;
    bool m_peerProved = false;
    bool m_ownSent = false;
};
