/*
 * Holds the record file names of a message folder and turns a folder type into a word for log
 * texts. messageDirTypeName looks the word up in a table indexed by type, by singular or plural
 * and by grammatical case, then applies the letter case asked for. A type or case outside the
 * table yields an error text carrying the type's number instead.
 */
#include "messagestore.h"

const QString MessageInfoFileName = QStringLiteral("message.info");
const QString TransmitInfoFileName = QStringLiteral("transmit.info");
const QString MessageStatesFileName = QStringLiteral("message.states");
const QString VerifiedLengthFileName = QStringLiteral("verified.info");
const QString AutoDeleteComment = QStringLiteral("<i>автоудаление</i>");

namespace {

// Sizes the innermost dimension of the table and bounds the grammaticalCase check, so the two
// cannot disagree.
const int CaseCount = 6;

// [type][plural][case]
const char* const DirTypeNames[5][2][CaseCount] = {
    { { "Принимаемое", "Принимаемого", "Принимаемому", "Принимаемое", "Принимаемым", "Принимаемом" },
      { "Принимаемые", "Принимаемых", "Принимаемым", "Принимаемые", "Принимаемыми", "Принимаемых" } },
    { { "Входящее", "Входящего", "Входящему", "Входящее", "Входящим", "Входящем" },
      { "Входящие", "Входящих", "Входящим", "Входящие", "Входящими", "Входящих" } },
    { { "Исходящее", "Исходящего", "Исходящему", "Исходящее", "Исходящим", "Исходящем" },
      { "Исходящие", "Исходящих", "Исходящим", "Исходящие", "Исходящими", "Исходящих" } },
    { { "Черновик", "Черновика", "Черновику", "Черновик", "Черновиком", "Черновике" },
      { "Черновики", "Черновиков", "Черновикам", "Черновики", "Черновиками", "Черновиках" } },
    { { "Транзитное", "Транзитного", "Транзитному", "Транзитное", "Транзитным", "Транзитном" },
      { "Транзитные", "Транзитных", "Транзитным", "Транзитные", "Транзитными", "Транзитных" } },
};

} // namespace

QString messageDirTypeName(MessageDirType type, int grammaticalCase, bool plural, int letterCase)
{
    // Both indexes are checked before the table is read, while plural needs no check since it
    // becomes 0 or 1. Example: MessageDirTransit (4) with case 6 fails the check and gives the
    // error text naming 4.
    const bool known = type >= MessageDirIncomplete && type <= MessageDirTransit
                       && grammaticalCase >= 0 && grammaticalCase < CaseCount;
    const QString text = known ? QString::fromUtf8(DirTypeNames[type][plural ? 1 : 0][grammaticalCase])
                               : QStringLiteral("Неизвестный тип каталога '%1'").arg(int(type));
    // The letter case applies to the error text too. Example: letterCase 1 returns the table word
    // as written, with its capital first letter.
    if (letterCase == 0)
        return text.toLower();
    if (letterCase == 2)
        return text.toUpper();
    return text;
}
