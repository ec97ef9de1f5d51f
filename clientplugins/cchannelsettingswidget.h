#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QWidget>

class CChannelUsedDevices;

// The editor of a channel type's settings file. The client program sets usedDevices
// (the one registry shared by the editors of every channel type) before it loads,
// saves or lets the operator edit; the editors use it without testing it for null.
// The editor never writes the file: saveData hands its path and complete new content
// to the caller. Results are empty on success, else a Russian text for the operator.
class CChannelSettingsWidget : public QWidget
{
    Q_OBJECT

public:
    explicit CChannelSettingsWidget(QWidget* parent = nullptr);

    virtual QString saveData(QString* path, QByteArray* data) const = 0;
    virtual QString loadData() = 0;
    virtual void setDisplayExtendedSettings(bool on);
    // The files saveData produces, relative to the settings folder.
    virtual QStringList settingsFiles() const = 0;

    CChannelUsedDevices* usedDevices = nullptr;

signals:
    void dataChanged();
};
