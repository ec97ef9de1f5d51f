#pragma once

#include <QSettings>
#include <QString>
#include <QVariant>

// The desktop's own settings of the account that runs the program: where its windows
// stand ("COrmixNotificationWindow/pos", "/size", "/maximized") and whether Escape
// closes its dialogs ("closeChildWindows"). They are the user's own: kept in the
// account's configuration folder ($XDG_CONFIG_HOME, else ~/.config, then
// "ormix/desktop.ini"), read and written by the account's own programs, never in a file
// of the installation that other accounts read, and never by a root program on its
// behalf. The folder is the account's alone, so no other account, of a lower level or
// none, reads what one saves. Made on the stack for one use, in one thread.
class CDesktopSettings
{
public:
    CDesktopSettings();

    // Empty when the account has no configuration folder.
    static QString filePath();

    bool contains(const QString& key) const { return m_settings.contains(key); }
    QVariant value(const QString& key, const QVariant& defaultValue = QVariant()) const
    {
        return m_settings.value(key, defaultValue);
    }
    // Kept when the folder is the account's alone; written when this object goes.
    void setValue(const QString& key, const QVariant& value);

private:
    Q_DISABLE_COPY(CDesktopSettings)

    QSettings m_settings;
};
