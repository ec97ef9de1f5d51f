#pragma once

#include <QByteArray>
#include <QSettings>
#include <QTemporaryDir>
#include <QVariant>

#include <memory>

// A QSettings (INI format) on a private copy of a settings file's bytes. QSettings never
// gets the path of a file that other accounts may swap: it would follow a link there
// when it reads and when it writes. The copy lies in a folder of this process's own,
// and every copy is parsed afresh, so what it reads is what any process reading those
// bytes reads. Used by one thread at a time; it syncs only when asked.
class CSettingsCopy
{
public:
    explicit CSettingsCopy(const QByteArray& content);
    ~CSettingsCopy();

    // False when no private copy could be made: it then holds nothing and keeps nothing.
    bool isValid() const { return m_settings != nullptr; }
    // What reading the bytes gave: a damaged file is a FormatError.
    QSettings::Status status() const;

    bool contains(const QString& key) const;
    QVariant value(const QString& key, const QVariant& defaultValue = QVariant()) const;
    void setValue(const QString& key, const QVariant& value);
    // The bytes with the changes made since: what the file would hold.
    QByteArray content();

private:
    Q_DISABLE_COPY(CSettingsCopy)

    QTemporaryDir m_folder;
    std::unique_ptr<QSettings> m_settings;
};
