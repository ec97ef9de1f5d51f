// Measures the serial link across the null-modem cable of the tests: payload bytes per
// byte on the line and the time for a transfer, for each bit-error rate and block size.
// The link's timers are set as short as their ranges allow (resend 100 ms, confirmations
// 50 ms, 128 KiB in the queue) unless the defaults are asked for.
//
//   seriallinkbench [size] [--defaults]   (default size: 1048576 bytes)
#include "clinkfixture.h"
#include "globalpaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QRandomGenerator>
#include <QSettings>
#include <QTextStream>

namespace {

QTextStream out(stdout);

void useShortTimers(const QString& root)
{
    QSettings settings(root + QStringLiteral("/settings/settings.ini"), QSettings::IniFormat);
    settings.setValue(QStringLiteral("Details/linkSerialResendInterval"), 100);
    settings.setValue(QStringLiteral("Details/linkSerialConfirmationInterval"), 50);
    settings.setValue(QStringLiteral("Details/linkSerialMaxBytesInQueue"), 131072);
}

void measure(const QByteArray& data, double bitErrorRate, int blockSize)
{
    CComChannel::setBlockSize(blockSize);
    CLinkPair<CComChannel> pair;
    pair.cable.setBitErrorRate(bitErrorRate);
    if (!pair.start()) {
        out << "the null-modem cable did not start\n";
        return;
    }
    QElapsedTimer timer;
    timer.start();
    QByteArray received;
    const bool complete = pair.transfer(data, 600000, &received) && received == data;
    const double forward = double(pair.cable.bytesWritten(CNullModem::A));
    const double back = double(pair.cable.bytesWritten(CNullModem::B));
    out << QStringLiteral("BER %1  block %2  %3 ms  payload per line byte %4 forward, %5 both ways%6\n")
               .arg(bitErrorRate, 0, 'g', 2)
               .arg(blockSize, 4)
               .arg(timer.elapsed(), 6)
               .arg(data.size() / forward, 0, 'f', 4)
               .arg(data.size() / (forward + back), 0, 'f', 4)
               .arg(complete ? QString() : QStringLiteral("  INCOMPLETE"));
    out.flush();
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments().mid(1);
    const bool defaults = arguments.contains(QStringLiteral("--defaults"));
    int size = 1 << 20;
    for (const QString& argument : arguments) {
        if (!argument.startsWith(QLatin1String("--")))
            size = argument.toInt();
    }
    QTemporaryDir root;
    QDir(root.path()).mkpath(QStringLiteral("bin"));
    QDir(root.path()).mkpath(QStringLiteral("settings"));
    QDir(root.path()).mkpath(QStringLiteral("data"));
    Global::setApplicationDirOverride(root.filePath(QStringLiteral("bin")));
    if (!defaults)
        useShortTimers(root.path());

    QByteArray data(size, Qt::Uninitialized);
    for (char& byte : data)
        byte = char(QRandomGenerator::global()->bounded(256));
    for (double bitErrorRate : { 0.0, 1e-5, 1e-4 }) {
        for (int blockSize : { 256, 1024, 4096 })
            measure(data, bitErrorRate, blockSize);
    }
    return 0;
}
