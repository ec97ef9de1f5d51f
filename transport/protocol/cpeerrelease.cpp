/*
 * Judges what a peer's card text says of its release, decides whether a peer of another release is
 * refused, and logs what each peer risks. cardKind compares the text with this release's own.
 * otherReleaseRefusal weighs the operator setting and the stored record of releases. note records
 * a checking abonent, or warns about an unchecked one and about a missing key.
 */
#include "cpeerrelease.h"

#include "cabonentreleases.h"
#include "cabstractmanagerowner.h"
#include "csettings.h"
#include "ctransferhost.h"

QString CPeerRelease::cardText()
{
    return QStringLiteral("ormix: checked control packets, key proof");
}

QString CPeerRelease::previousCardText()
{
    return QStringLiteral("ormix");
}

CPeerRelease::CardKind CPeerRelease::cardKind(const QString& text)
{
    const QString own = cardText();
    if (text == own)
        return ThisRelease;
    // A different length always means another release; the previous release's shorter text lands
    // here.
    if (text.size() != own.size())
        return OtherRelease;
    // The own text has 41 characters, so 10 or fewer differing positions give DamagedCard and 11
    // or more give OtherRelease.
    int changed = 0;
    for (int i = 0; i < text.size(); ++i)
        changed += text.at(i) != own.at(i);
    // A line error changes a few characters, another release's text most of them.
    return changed <= own.size() / 4 ? DamagedCard : OtherRelease;
}

// Not believed where the abonent was once seen to check, or where the operator turned
// other releases away.
QString CPeerRelease::otherReleaseRefusal(const QString& name, const QString& filteredName)
{
    QString text;
    QString recordError;
    // The setting outranks the record: while it is on, every card of another release is refused.
    if (CSettings().boolValue(QStringLiteral("Details/transportRefusePreviousRelease"), false)) {
        text = QStringLiteral("Абонент '%1' назвался станцией прежней версии, которая не подтверждает свои пакеты проверкой хешей, "
                              "а такие станции не принимаются (Details/transportRefusePreviousRelease). Разъединение.")
                   .arg(name);
    } else if (CAbonentReleases::verified(filteredName, &recordError) < CAbonentReleases::CheckingRelease) {
        return QString();
    } else if (!recordError.isEmpty()) {
        text = QStringLiteral("Абонент '%1' назвался станцией прежней версии, а запись о версиях абонентов не читается (%2): "
                              "станции прежней версии не принимаются, пока root не удалит файл '%3'. Разъединение.")
                   .arg(name, recordError, CAbonentReleases::filePath());
    } else {
        text = QStringLiteral("Абонент '%1' назвался станцией прежней версии, хотя раньше подтверждал свои пакеты проверкой хешей: "
                              "его визитная карточка могла быть изменена на линии и не принята. Разъединение. "
                              "Если на абоненте действительно снова прежняя версия, удалите файл '%2'.")
                   .arg(name, CAbonentReleases::filePath());
    }
    return text;
}

void CPeerRelease::note(CTransferHost& host, const QString& name, const QString& filteredName, bool keyed, bool checks)
{
    // A missing key only adds a warning to the work log; this method does not end the connection.
    if (!keyed)
        host.workLog(CAbstractManagerOwner::WorkLogWarning,
                     QStringLiteral("Абонент '%1' не подтвержден ключом: для него не задан ключ (ormixClient abonent key).").arg(name));
    // A checking peer is recorded, which lets otherReleaseRefusal later refuse another-release
    // cards from it. A failed write goes only to the error log.
    if (checks) {
        const QString error = CAbonentReleases::setVerified(filteredName, CAbonentReleases::CheckingRelease);
        if (!error.isEmpty())
            CTransferHost::log(error, CTransferHost::ErrorCategory);
        return;
    }
    // An unchecked peer gets the same warning in both the error log and the work log.
    const QString text = QStringLiteral("Абонент '%1' работает на прежней версии программы: его пакеты, меняющие принятое и переданное, "
                                        "принимаются без проверки хешей, и ошибка линии в них может дать ложное \"Доставлено\" "
                                        "или потерю сообщения. Обновите программу абонента.")
                             .arg(name);
    CTransferHost::log(text, CTransferHost::ErrorCategory);
    host.workLog(CAbstractManagerOwner::WorkLogWarning, text);
}
