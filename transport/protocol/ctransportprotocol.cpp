#include "ctransportprotocol.h"

#include "cabonentkeys.h"
#include "cabstractmanagerowner.h"
#include "cconnectionmanager.h"
#include "cchannel.h"
#include "channeltype.h"
#include "cpacketchallenge.h"
#include "cpacketcompatible.h"
#include "cpacketkeyproof.h"
#include "cpacketerror.h"
#include "cpacketinfo.h"
#include "cpacketnothingtosend.h"
#include "cpacketversion.h"
#include "csettings.h"
#include "ctransportpacketsfactory.h"
#include "global.h"

namespace {

// Before the peer's card: only the greeting's packets come.
bool isIntroducing(int state)
{
    return state == CTransportProtocol::StateNew || state == CTransportProtocol::StateVersionSent
        || state == CTransportProtocol::StateWaitingCompatible || state == CTransportProtocol::StateInfoSent;
}

// The states in which the answer time-out runs.
bool isWaitingForPeer(int state)
{
    return (isIntroducing(state) && state != CTransportProtocol::StateNew) || state == CTransportProtocol::StateProving;
}

// The states in which neither direction may have begun.
bool keepsDirectionsIdle(int state)
{
    return state != CTransportProtocol::StateWorking && state != CTransportProtocol::StateDisconnecting;
}

} // namespace

CTransportProtocol::Limits CTransportProtocol::processLimits()
{
    static const Limits limits = [] {
        CSettings settings;
        return Limits{ settings.transportProtocolMaxErrorCount(), settings.transportProtocolNothingToSendTimeout(),
                       settings.transportProtocolKeepAliveTimeout(), settings.transportProtocolAnswerTimeout() * 1000,
                       settings.transportProtocolNewMessagesCheckInterval(), settings.transportAbonentSmallSize() };
    }();
    return limits;
}

CTransportProtocol::CTransportProtocol(CChannel* channel, CConnectionManager* manager, CAbstractManagerOwner* owner)
    : CBaseProtocol(channel)
    , m_queues(manager->queues())
    , m_registers(manager->registers())
    , m_owner(owner)
    , m_limits(processLimits())
    , m_idle(*this, *this)
    , m_outgoing(*this, manager->queues(), manager->autoDeletion(), owner)
    , m_incoming(*this, manager->queues(), manager->registers(), manager->taskRouter(), owner)
{
    m_outgoing.setLimits(m_limits.recheckInterval, m_limits.smallSize);
    m_idle.setLimits(m_limits.nothingToSendTimeout, m_limits.keepAliveTimeout);
}

void CTransportProtocol::setLimits(const Limits& limits)
{
    m_limits = limits;
    m_outgoing.setLimits(limits.recheckInterval, limits.smallSize);
    m_idle.setLimits(limits.nothingToSendTimeout, limits.keepAliveTimeout);
}

CTransportProtocol::~CTransportProtocol() = default;

QString CTransportProtocol::disconnectReasonText(char reason) const
{
    switch (reason) {
    case ReasonVersion:
        return QStringLiteral("Несовпадение версий протокола");
    case ReasonIdle:
        return QStringLiteral("Нечего передавать или принимать");
    case ReasonErrors:
        return QStringLiteral("Ошибка в логике протокола");
    case ReasonDuplicate:
        return QStringLiteral("Соединение дублируется");
    case ReasonSelf:
        return QStringLiteral("Соединение с самим собой");
    case ReasonWrongAbonent:
        return QStringLiteral("Соединились не с тем абонентом");
    case ReasonIncomingDeleted:
        return QStringLiteral("Принимаемое сообщение было удалено");
    case ReasonKey:
        return QStringLiteral("Ключ не подтвержден");
    default:
        return CBaseProtocol::disconnectReasonText(reason);
    }
}

void CTransportProtocol::onStart()
{
    m_protocolState = StateNew;
    m_errorCount = 0;
    m_placedHere = !remoteAbonentFilteredName().isEmpty();
    m_peerChecks = false;
    m_claimedName.clear();
    m_peerSilentTimeout = 0;
    m_peerKey.clear();
    m_proof = CKeyProof();
    m_replaced = CConnectionRegisters::ReplacedFlag::create(false);
    m_idle.reset();
    m_answerTimer.invalidate();
    m_outgoing.reset();
    m_incoming.reset();
    limitFramesToGreeting(true);
    CBaseProtocol::onStart();
}

void CTransportProtocol::onStop()
{
    log(QStringLiteral("Остановка протокола"), ConnectsCategory);
    if (m_protocolState == StateProving && peerDisconnectReason() == ReasonKey)
        notePeerRefusedKey();
    m_registers->removeUniqueConnection(this);
    // Work the peer never heard of, queued as both sides were ending: call again soon.
    if (!remoteAbonentFilteredName().isEmpty() && (m_idle.ended() || peerDisconnectReason() == ReasonIdle))
        m_queues->noteWorkLeftAtIdleEnd(remoteAbonentFilteredName(), m_outgoing.refused());
    m_outgoing.stop(m_protocolState == StateWorking);
    m_incoming.stop(m_protocolState == StateWorking);
}

CPacketsFactory* CTransportProtocol::packetsFactory()
{
    return new CTransportPacketsFactory;
}

void CTransportProtocol::onHashMatched()
{
    m_incoming.keepVerified();
    m_outgoing.keepVerified();
}

// A card is held unless it is another release's, which sends no check after it (one
// that the line damaged is held: its check fails); the other packets of the list, when
// the checked card said that the peer checks them.
bool CTransportProtocol::awaitsCheck(const CPacket& packet) const
{
    if (packet.type() == CPacketInfo::Type)
        return CPeerRelease::cardKind(static_cast<const CPacketInfo&>(packet).secondText) != CPeerRelease::OtherRelease;
    return m_peerChecks && checkedType(packet.type());
}

// An error goes with a check too, so that a peer believes a refusal for good at once;
// it is not held, as peers of the previous version send no check after it.
bool CTransportProtocol::sendsCheckAfter(quint16 type) const
{
    return checkedType(type) || type == CPacketError::Type;
}

// A peer of this release takes the packets it holds together under one check; its card
// goes alone, as nothing after it is held before it counts.
bool CTransportProtocol::checkMayWait(quint16 type) const
{
    return m_peerChecks && type != CPacketInfo::Type && checkedType(type);
}

QString CTransportProtocol::packetName(quint16 type) const
{
    return CCheckedPackets::typeName(type);
}

// Only what a matched check covered is kept of what the peer sent.
void CTransportProtocol::onLinkCorrupted(const QString& text)
{
    // While the peer's card is due its operator hears why it was not taken too.
    if (m_protocolState != StateWorking && m_protocolState != StateInfoSent && m_protocolState != StateProving)
        return;
    workLog(CAbstractManagerOwner::WorkLogError, text);
    m_incoming.dropUnverified();
}

void CTransportProtocol::processPacket(CPacket* packet)
{
    if (!packet) {
        onTick();
        return;
    }
    checkInvariants();
    if (!accepts(*packet)) {
        onUnexpected(*packet);
        return;
    }
    switch (packet->type()) {
    case CPacketVersion::Type:
        onVersion(static_cast<CPacketVersion*>(packet)->version);
        break;
    case CPacketCompatible::Type:
        onCompatible(static_cast<CPacketCompatible*>(packet)->version);
        break;
    case CPacketInfo::Type:
        onInfo(*packet);
        break;
    case CPacketNothingToSend::Type:
        m_idle.onNothingToSend();
        break;
    case CPacketError::Type:
        onError(static_cast<const CPacketError&>(*packet));
        break;
    case CPacketChallenge::Type:
        onChallenge(static_cast<CPacketChallenge*>(packet)->value);
        break;
    case CPacketKeyProof::Type:
        onKeyProof(static_cast<CPacketKeyProof*>(packet)->proof);
        break;
    default:
        if (m_protocolState != StateWorking || !(m_outgoing.handlePacket(*packet) || m_incoming.handlePacket(*packet)))
            onUnexpected(*packet);
        break;
    }
}

// The directions check their own packets.
bool CTransportProtocol::accepts(const CPacket& packet) const
{
    switch (packet.type()) {
    case CPacketVersion::Type:
        return m_protocolState == StateNew || m_protocolState == StateVersionSent;
    case CPacketCompatible::Type:
        return m_protocolState == StateWaitingCompatible;
    case CPacketInfo::Type:
        return isIntroducing(m_protocolState);
    case CPacketChallenge::Type:
    case CPacketKeyProof::Type:
        return m_protocolState == StateProving;
    default:
        // Of an unproved peer nothing is taken.
        return m_protocolState != StateProving;
    }
}

// What each state promises, where a packet is handled; debug builds stop on a breach.
void CTransportProtocol::checkInvariants() const
{
    Q_ASSERT(!keepsDirectionsIdle(m_protocolState)
             || (m_outgoing.state() == COutgoingTransfer::Idle && m_incoming.state() == CIncomingTransfer::Idle));
    Q_ASSERT(m_outgoing.holdsInvariants());
    Q_ASSERT(m_incoming.holdsInvariants());
}

void CTransportProtocol::onTick()
{
    switch (m_protocolState) {
    case StateNew:
        sendVersion();
        setState(StateVersionSent);
        break;
    case StateWorking:
        if (*m_replaced) {
            giveWay();
            break;
        }
        m_outgoing.step();
        m_incoming.step();
        m_idle.checkIdle();
        checkAnswerTime();
        break;
    default:
        checkAnswerTime();
        break;
    }
}

void CTransportProtocol::sendVersion()
{
    log(QStringLiteral("Отправляем версию протокола %1").arg(int(ProtocolVersion)));
    CPacketVersion version;
    version.version = ProtocolVersion;
    write(version);
}

void CTransportProtocol::onVersion(int version)
{
    log(QStringLiteral("Получен пакет с версией протокола %1").arg(version));
    if (m_protocolState == StateNew) {
        sendVersion();
        setState(StateVersionSent);
    }
    if (version == ProtocolVersion) {
        sendInfo();
        setState(StateInfoSent);
    } else if (version > ProtocolVersion) {
        setState(StateWaitingCompatible);
    } else {
        versionMismatch(version);
    }
}

void CTransportProtocol::onCompatible(int version)
{
    log(QStringLiteral("Получен пакет совместимости с версией протокола %1").arg(version));
    if (version != ProtocolVersion) {
        versionMismatch(version);
        return;
    }
    sendInfo();
    setState(StateInfoSent);
}

void CTransportProtocol::versionMismatch(int version)
{
    const QString text = QStringLiteral("Версия протокола %1 абонента отличается от ожидаемой %2. Разъединение.")
                             .arg(version)
                             .arg(int(ProtocolVersion));
    endConnection(ReasonVersion, text, CAbstractManagerOwner::WorkLogWarning, text);
}

void CTransportProtocol::sendInfo()
{
    CPacketInfo info;
    info.abonentName = m_queues->ownName();
    info.secondText = cardText();
    info.silentTimeout = CSettings().transportProtocolSilentTimeout() * 1000;
    log(QStringLiteral("Отправляем визитную карточку: абонент '%1', таймаут молчания %2 мс")
            .arg(info.abonentName)
            .arg(info.silentTimeout));
    // Goes with its check: the peer believes it only under that check.
    write(info);
}

void CTransportProtocol::onInfo(const CPacket& packet)
{
    const auto& info = static_cast<const CPacketInfo&>(packet);
    log(QStringLiteral("Получена визитная карточка: абонент '%1', таймаут молчания %2 мс")
            .arg(info.abonentName)
            .arg(info.silentTimeout));
    const CPeerRelease::CardKind kind = CPeerRelease::cardKind(info.secondText);
    // Held for its check, which the line's error should have failed: still a line error.
    if (kind == CPeerRelease::DamagedCard) {
        endConnection(CBaseProtocol::ReasonHashMismatch,
                      QStringLiteral("Визитная карточка абонента '%1' повреждена на линии. Разъединение.").arg(info.abonentName),
                      CAbstractManagerOwner::WorkLogError, QStringLiteral("Визитная карточка абонента повреждена на линии. Разъединение."));
        return;
    }
    m_peerChecks = kind == CPeerRelease::ThisRelease;
    const QString filteredName = Global::filteredName(info.abonentName);
    if (!remoteAbonentFilteredName().isEmpty() && remoteAbonentFilteredName() != filteredName) {
        const QString text = QStringLiteral("Соединение с абонентом '%1' будет разорвано т.к. мы ожидали соединиться с другим абонентом '%2'")
                                 .arg(info.abonentName, remoteAbonentName());
        endConnection(ReasonWrongAbonent, text, CAbstractManagerOwner::WorkLogWarning, text);
        return;
    }
    if (filteredName == Global::filteredName(m_queues->ownName())) {
        endConnection(ReasonSelf,
                      QStringLiteral("Соединение с абонентом '%1' будет разорвано т.к. мы соединились с самим собой").arg(info.abonentName),
                      CAbstractManagerOwner::WorkLogWarning,
                      QStringLiteral("Соединение будет разорвано т.к. мы соединились с самим собой"));
        return;
    }
    if (!readPeerKey(info.abonentName, filteredName))
        return;
    // A call placed here reached the abonent's own address; a stranger goes as one.
    if (!m_placedHere && !peerMayBe(info.abonentName, filteredName))
        return;
    m_claimedName = info.abonentName;
    m_peerSilentTimeout = info.silentTimeout;
    if (!m_peerChecks) {
        if (believesOtherRelease(info.abonentName, filteredName))
            acceptPeer();
        return;
    }
    // Nothing of the peer counts before the proof: its name is only what it claims.
    m_proof = CKeyProof(proofRole(), m_queues->ownName(), m_claimedName, m_peerKey);
    CPacketChallenge challenge;
    challenge.value = m_proof.ownValue();
    write(challenge);
    setState(StateProving);
}

// The key shared with the abonent the card names, read at each connection; keys that
// cannot be read let no abonent in.
bool CTransportProtocol::readPeerKey(const QString& name, const QString& filteredName)
{
    QHash<QString, QByteArray> keys;
    QString error;
    if (CAbonentKeys::read(&keys, &error)) {
        m_peerKey = keys.value(filteredName);
        return true;
    }
    log(error, ErrorCategory);
    refuseKey(name, error);
    return false;
}

// The side that placed the call proves first, to the abonent it dialled; the called side
// only once that proof matched; a dedicated line takes only its own abonent, and both
// of its ends prove at once.
CKeyProof::Role CTransportProtocol::proofRole() const
{
    if (m_placedHere)
        return CKeyProof::Caller;
    return channel()->channelType() == DedicatedChannelType ? CKeyProof::Line : CKeyProof::Called;
}

void CTransportProtocol::onChallenge(const QByteArray& value)
{
    const QString refused = m_proof.takePeerValue(value);
    if (!refused.isEmpty()) {
        refuseKey(m_claimedName, refused);
        return;
    }
    proveWhenDue();
}

void CTransportProtocol::onKeyProof(const QByteArray& proof)
{
    const QString refused = m_proof.takePeerProof(proof);
    if (!refused.isEmpty()) {
        refuseKey(m_claimedName, refused);
        return;
    }
    proveWhenDue();
    if (m_proof.isComplete())
        acceptPeer();
}

void CTransportProtocol::proveWhenDue()
{
    if (!m_proof.ownProofDue())
        return;
    CPacketKeyProof proof;
    proof.proof = m_proof.proveOwn();
    write(proof);
}

// The peer proved its key, or has none and is taken as today; from here it is the
// abonent its card names.
void CTransportProtocol::acceptPeer()
{
    const QString name = m_claimedName;
    const QString filteredName = Global::filteredName(name);
    setPeerSilentTimeout(m_peerSilentTimeout);
    setRemoteAbonentName(name);
    emit remoteAbonentNameChanged(remoteAbonentName());
    if (!m_registers->addUniqueConnection({ remoteAbonentName(), channel()->channelType(), this, m_placedHere, m_replaced })) {
        log(QStringLiteral("Соединение с абонентом '%1' будет разорвано т.к. оно дублирующее на данном типе канала '%2'")
                .arg(remoteAbonentName())
                .arg(channel()->channelType()));
        disconnectFromAbonent(ReasonDuplicate);
        setState(StateDisconnecting);
        return;
    }
    setState(StateWorking);
    CPeerRelease::note(*this, name, filteredName, !m_peerKey.isEmpty(), m_peerChecks);
    // The bound on a peer's lines holds back what a caller may cause before it proves
    // itself; the lines of an abonent that proved its key, one or more per message, are
    // all written. One without a key proves nothing and stays bounded.
    if (!m_peerKey.isEmpty())
        Global::setThreadPeer(QString());
}

// A peer that failed the proof, or may not go without one, gets nothing.
void CTransportProtocol::refuseKey(const QString& name, const QString& why)
{
    m_queues->noteKeyRefused(remoteAbonentFilteredName(), why);
    const QString text = QStringLiteral("Абонент '%1' (%2): ключ не подтвержден (%3). Разъединение.").arg(name, peerPlace(), why);
    endConnection(ReasonKey, text, CAbstractManagerOwner::WorkLogError, text);
}

// The peer ended the connection while the proofs were due, as it ends one whose key it
// does not take: this side's operator hears what the abonent wants.
void CTransportProtocol::notePeerRefusedKey()
{
    const QString text = m_peerKey.isEmpty()
        ? QStringLiteral("Абонент '%1' (%2) требует ключ: у нас для него ключ не задан (ormixClient abonent key). Разъединение.")
        : QStringLiteral("Абонент '%1' (%2) не принял наш ключ: ключи станций различаются, "
                         "или у абонента программа, не знающая этого подтверждения. Разъединение.");
    log(text.arg(m_claimedName, peerPlace()), ErrorCategory);
    workLog(CAbstractManagerOwner::WorkLogError, text.arg(m_claimedName, peerPlace()));
    // The link failed its key either way: a call of ours backs off as from a proof refused here.
    m_queues->noteKeyRefused(remoteAbonentFilteredName(), m_peerKey.isEmpty()
                                                              ? QStringLiteral("абонент требует ключ, у нас он не задан")
                                                              : QStringLiteral("абонент не принял наш ключ"));
}

// Where the peer is, in the words of a work-log line.
QString CTransportProtocol::peerPlace() const
{
    const QString address = channel()->peerText();
    return address.isEmpty() ? channelName() : address;
}

// A card of another release (the previous one, another implementation) comes without
// checks. It is not believed where the abonent has a key, was once seen to check, or
// where the operator turned other releases away.
bool CTransportProtocol::believesOtherRelease(const QString& name, const QString& filteredName)
{
    if (!m_peerKey.isEmpty()) {
        refuseKey(name, QStringLiteral("станция другой версии не подтверждает ключ"));
        return false;
    }
    const QString text = CPeerRelease::otherReleaseRefusal(name, filteredName);
    if (text.isEmpty())
        return true;
    endConnection(ReasonVersion, text, CAbstractManagerOwner::WorkLogError, text);
    return false;
}

// Whether the channel takes the peer for the abonent its card names. A line channel
// trusts its line; an IP connection must come from the abonent's address, and the
// channel reports a refusal once per address and minute, so that an impostor calling
// again and again does not fill the work log.
bool CTransportProtocol::peerMayBe(const QString& name, const QString& filteredName)
{
    QByteArray settings;
    const bool known = m_queues->channelSettings(filteredName, channel()->channelType(), &settings);
    if (channel()->mayBeAbonent(name, known ? &settings : nullptr))
        return true;
    // The channel wrote its refusal. A keyed abonent named on a line that is not its own
    // has not proved its key there; an IP channel's refusals stay its own, counted per
    // address.
    if (!m_peerKey.isEmpty() && proofRole() == CKeyProof::Line) {
        refuseKey(name, QStringLiteral("канал не подтверждает, что это он"));
        return false;
    }
    endConnection(ReasonWrongAbonent,
                  QStringLiteral("Соединение с абонентом '%1' будет разорвано т.к. канал не подтверждает, что это он").arg(name));
    return false;
}

// Another connection with the abonent over this channel type took its place.
void CTransportProtocol::giveWay()
{
    const QString text = QStringLiteral("Соединение с абонентом '%1' будет разорвано т.к. с ним остается другое соединение по этому каналу")
                             .arg(remoteAbonentName());
    endConnection(ReasonDuplicate, text, CAbstractManagerOwner::WorkLogPlain, text);
}

void CTransportProtocol::onError(const CPacketError& packet)
{
    const bool whileReceiving = packet.whileReceiving;
    const QString text = QStringLiteral("Получен пакет с уведомлением об ошибке на %1 канале на стороне собеседника")
                             .arg(whileReceiving ? QStringLiteral("входящем") : QStringLiteral("исходящем"));
    log(text, ErrorCategory);
    workLog(CAbstractManagerOwner::WorkLogWarning, text);
    if (whileReceiving)
        m_outgoing.failedAtPeer(packet.forGood);
    else
        m_incoming.failedAtPeer();
}

void CTransportProtocol::onUnexpected(const CPacket& packet)
{
    log(QStringLiteral("Получен пакет %1 хотя мы его не ожидаем. Статус протокола %2, статус исходящего канала %3, статус входящего канала %4")
            .arg(packet.type())
            .arg(m_protocolState)
            .arg(m_outgoing.state())
            .arg(m_incoming.state()),
        ErrorCategory);
    if (m_protocolState != StateDisconnecting)
        addError();
}

void CTransportProtocol::addError()
{
    if (m_limits.maxErrorCount < 0)
        return;
    if (++m_errorCount <= m_limits.maxErrorCount)
        return;
    const QString text = QStringLiteral("Превышено количество ошибок в транспортном протоколе. Разъединение.");
    endConnection(ReasonErrors, text, CAbstractManagerOwner::WorkLogError, text);
}

void CTransportProtocol::checkAnswerTime()
{
    const bool waiting = isWaitingForPeer(m_protocolState)
        || (m_protocolState == StateWorking && m_outgoing.isWaitingForPeer());
    if (!waiting || !m_answerTimer.hasExpired(m_limits.answerTimeout))
        return;
    // A peer that owes a key's proof and gives none has not proved it.
    if (m_protocolState == StateProving && !m_peerKey.isEmpty()) {
        refuseKey(m_claimedName, QStringLiteral("абонент не ответил за %1 мс").arg(m_limits.answerTimeout));
        return;
    }
    const QString text = QStringLiteral("Собеседник не ответил за %1 мс (статус протокола %2, статус исходящего канала %3). Разъединение.")
                             .arg(m_limits.answerTimeout)
                             .arg(m_protocolState)
                             .arg(m_outgoing.state());
    // The peer's operator reads the reason: it was silence, not a fault of the protocol.
    endConnection(ReasonSilence, text, CAbstractManagerOwner::WorkLogWarning, text);
}

void CTransportProtocol::setState(int state)
{
    m_protocolState = state;
    limitFramesToGreeting(state != StateWorking);
    if (isWaitingForPeer(state))
        m_answerTimer.start();
    else
        m_answerTimer.invalidate();
}

void CTransportProtocol::endConnection(char reason, const QString& text, int workLogKind, const QString& workLogText)
{
    log(text, reason == ReasonIdle ? ProtocolCategory : ErrorCategory);
    disconnectFromAbonent(reason);
    if (workLogKind >= 0)
        workLog(workLogKind, workLogText);
    setState(StateDisconnecting);
}

void CTransportProtocol::writePacket(const CPacket& packet)
{
    write(packet);
}

void CTransportProtocol::checkSentPackets()
{
    checkSentFrames();
}

void CTransportProtocol::restartAnswerTimer()
{
    m_answerTimer.start();
}

void CTransportProtocol::stopAnswerTimer()
{
    m_answerTimer.invalidate();
}

qint64 CTransportProtocol::answerElapsed() const
{
    return m_answerTimer.elapsed();
}

void CTransportProtocol::workLog(int kind, const QString& text)
{
    m_owner->writeWorkLog(kind, channelName(), text);
}

QString CTransportProtocol::peerName() const
{
    return remoteAbonentName();
}

QString CTransportProtocol::peerFilteredName() const
{
    return remoteAbonentFilteredName();
}

void CTransportProtocol::markUseful()
{
    setUseful(true);
}

bool CTransportProtocol::keepsConnection() const
{
    return keepConnection();
}

int CTransportProtocol::freeWriteSpace() const
{
    return channel()->freeWriteSpace();
}

void CTransportProtocol::ownWorkFound()
{
    m_idle.ownWorkFound();
}

void CTransportProtocol::peerWorkFound()
{
    m_idle.peerWorkFound();
}

bool CTransportProtocol::announceNothingToSend()
{
    return m_idle.announceNothingToSend();
}
