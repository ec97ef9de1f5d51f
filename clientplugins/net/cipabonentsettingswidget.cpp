/*
 * Edits one abonent's IP address and port, stored as an AbonentIpSettings blob, and starts a
 * terminal ping of a stored address. A new form's port defaults to the channel's listening port,
 * which comes from one process-wide cache that rereads the IP channel file only when its
 * modification time differs. loadData rejects a blob that does not parse without touching the
 * form. canApply checks only the address, because the spin box range already bounds the port.
 */
#include "cipabonentsettingswidget.h"
#include "ui_cipabonentsettingswidget.h"

#include "abonentipsettings.h"
#include "channelipsettings.h"
#include "globaldebug.h"
#include "ipsettingsstream.h"
#include "globalpaths.h"
#include "messageboxes.h"
#include "pingcommand.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

namespace {

// The channel's own listening port, offered to new abonents; "channelIp.conf" is read
// again only when its modification time changes.
struct _CDefaultPortCache
{
    // Holds the defaults of ChannelIpSettings until a file has been read.
    ChannelIpSettings settings;
    // Null at first, and a missing file also reports a null modification time, so then port()
    // returns the defaults without opening anything.
    QDateTime fileTime;

    int port()
    {
        QFileInfo info(Global::channelIpFilePath());
        if (info.lastModified() == fileTime)
            return settings.port;
        QFile file(info.absoluteFilePath());
        // An unreadable file leaves fileTime unchanged, so the next call tries again.
        if (!file.open(QIODevice::ReadOnly))
            return settings.port;
        const QByteArray bytes = file.readAll();
        file.close();
        // The time is stamped before parsing, so a damaged file is not parsed again until it
        // changes.
        fileTime = info.lastModified();
        // A damaged file keeps the port last read rather than a half-read record.
        ChannelIpSettings read;
        if (read.fromByteArray(bytes).isEmpty())
            settings = read;
        return settings.port;
    }
};

_CDefaultPortCache& defaultPortCache()
{
    // A function-local static: one cache per process, made on first use.
    static _CDefaultPortCache cache;
    return cache;
}

} // namespace

CIPAbonentSettingsWidget::CIPAbonentSettingsWidget(QWidget* parent)
    : CChannelAbonentSettingsWidget(parent)
    , m_ui(new Ui::CIPChannelWidget)
{
    m_ui->setupUi(this);
    m_ui->sbxPort->setRange(IpSettingsStream::MinPort, IpSettingsStream::MaxPort);
    m_ui->sbxPort->setValue(defaultPortCache().port());
}

CIPAbonentSettingsWidget::~CIPAbonentSettingsWidget() = default;

QByteArray CIPAbonentSettingsWidget::saveData() const
{
    AbonentIpSettings settings;
    settings.address = m_ui->leIPAdress->text();
    settings.port = m_ui->sbxPort->value();
    return settings.toByteArray();
}

QString CIPAbonentSettingsWidget::loadData(const QByteArray& data)
{
    AbonentIpSettings settings;
    const QString error = settings.fromByteArray(data);
    if (!error.isEmpty())
        return error;
    m_ui->leIPAdress->setText(settings.address);
    m_ui->sbxPort->setValue(settings.port);
    return QString();
}

QString CIPAbonentSettingsWidget::canApply()
{
    AbonentIpSettings settings;
    settings.address = m_ui->leIPAdress->text();
    return settings.check();
}

QString CIPAbonentSettingsWidget::prettySettings() const
{
    return tr("IP-адрес: %1").arg(m_ui->leIPAdress->text());
}

void CIPAbonentSettingsWidget::setDisplayExtendedSettings(bool on)
{
    m_ui->lPort->setVisible(on);
    m_ui->sbxPort->setVisible(on);
}

void CIPAbonentSettingsWidget::ping(const QByteArray& abonentSettings)
{
    AbonentIpSettings settings;
    if (!settings.fromByteArray(abonentSettings).isEmpty() || settings.address.isEmpty())
        return;
    const QStringList arguments = PingCommand::arguments(settings.address);
    if (arguments.isEmpty()) {
        Global::debug(QStringLiteral("CIPAbonentSettingsWidget"),
                      QStringLiteral("Адрес абонента '%1' не является IPv4 адресом или именем узла, ping не запущен")
                          .arg(settings.address));
        return;
    }
    // startDetached returns false when the terminal cannot be started; the ping itself runs
    // unwatched in the terminal.
    if (QProcess::startDetached(PingCommand::program(), arguments))
        return;
    Global::debug(QStringLiteral("CIPAbonentSettingsWidget"),
                  QStringLiteral("Не удалось запустить %1 для ping %2").arg(PingCommand::program(), settings.address));
    showCritical(nullptr, tr("Ping"),
                 tr("Не удалось открыть окно терминала для ping %1: программа %2 не найдена или не запускается")
                     .arg(settings.address, PingCommand::program()),
                 QMessageBox::Ok, QMessageBox::NoButton);
}
