#pragma once

#include <QString>

class CTransferHost;

// What a peer's visiting card says of the release at the other end, and what this side
// makes of it. A card of this release sends a hash check right after each packet of
// CCheckedPackets and proves its key; one of another release (the previous one, another
// implementation of the packet table) does neither, and is believed only when the
// abonent has no key, "Details/transportRefusePreviousRelease" is off and the abonent was
// never seen to check (CAbonentReleases). Thread: the connection's.
class CPeerRelease
{
public:
    // What the second text of a card says of its sender: this release (checks, proves
    // its key), this release's text that the line changed, or another release.
    enum CardKind { ThisRelease, DamagedCard, OtherRelease };
    static CardKind cardKind(const QString& text);

    // The second text of this daemon's visiting card: it sends a hash check right after
    // each packet of CCheckedPackets. The previous release's card says previousCardText().
    static QString cardText();
    static QString previousCardText();

    // Why a card of another release from an abonent without a key is not believed, in
    // the words of both logs; empty when it is.
    static QString otherReleaseRefusal(const QString& name, const QString& filteredName);
    // Once per connection: what a station of the previous release risks, or the record
    // that this abonent checks; and that an abonent without a key is taken on its address.
    static void note(CTransferHost& host, const QString& name, const QString& filteredName, bool keyed, bool checks);

private:
    CPeerRelease() = delete;
};
