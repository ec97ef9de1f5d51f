#pragma once

#include <QString>

// The packets that go with a hash check right after them, for both sides: the one list
// a card of this release promises (CPeerRelease::cardText()). The receiver acts on them
// only once that check matched. Any thread.
class CCheckedPackets
{
public:
    // Whether a packet of the type goes with a hash check right after it, and the name
    // the logs give it.
    static bool checkedType(quint16 type);
    static QString typeName(quint16 type);

private:
    CCheckedPackets() = delete;
};
