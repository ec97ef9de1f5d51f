#pragma once

#include "comportsettings.h"

#include <QByteArray>
#include <QDataStream>
#include <QList>
#include <QString>

// What the channel and abonent settings records of both serial channels share: their
// error texts, the block size rule and the reading of their port lists.
namespace ComSettingsStream {

constexpr int MinBlockSize = 32;
constexpr int MaxBlockSize = 4096;
constexpr int BlockSizeStep = 32;
constexpr int DefaultBlockSize = 1024;

QString damagedError();
// Reads the leading version: empty when it is expected, else the version error (an
// empty input reads as version 0).
QString readVersion(QDataStream& in, qint32 expected);

// The settings panels offer 32..4096; a file may hold anything, and a block of 10
// bytes or less leaves a packet no room for data.
int boundedBlockSize(qint32 stored);
// Empty when a block size lies within what the settings panels offer, else the text
// for the operator.
QString checkBlockSize(int blockSize);

void writePorts(QDataStream& out, const QList<ComPortSettings>& ports);
// Reads up to count records and stops at the first stream error; the count never sizes
// an allocation and an incomplete record is not kept. A negative count reads nothing.
QList<ComPortSettings> readPorts(QDataStream& in, qint32 count);

// Empty when the stream is intact, else the damaged-data text.
QString streamResult(const QDataStream& in);

} // namespace ComSettingsStream
