#pragma once

#include "csimlinedevice.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

// Dial-up modems on simulated lines, for tests and demonstrations: each modem sits at
// the device end of a line "sim:<folder>/modem<n>" and answers the AT dialogue a modem
// line expects: AT, ATZ, &F, E0/E1, V0/V1, X0-X4, &C, &D, Sn=v, ATD<number>, ATA, ATH,
// ATO, and "+++" between guard times. A number reaches the modem registered under it;
// the callee rings ("RING" with RI raised), answers by ATA or after S0 rings, and both
// get "CONNECT <speed>" and DCD. Online, the bytes go to the peer paced at the bit rate
// with an optional bit-error rate; ATH or a DTR drop (with &D2) ends the call and the
// peer gets "NO CARRIER". Fault knobs stand for a broken modem or line.
//
// Thread: the modems run in a thread of their own; every public operation may be
// called from any thread after start().
class CModemEmulator
{
public:
    enum Fault {
        NoFault = 0,
        DsrLow,       // the modem is switched off: DSR low, yet it still talks
        Silent,       // neither echo nor replies
        Garbage,      // a line of noise in reply to every command
        BareConnect,  // "CONNECT" without a speed on dialling or answering, and no carrier
        Busy,         // "BUSY" to every dial
        NoAnswer,     // "NO ANSWER" to every dial
        NoDialtone,   // "NO DIALTONE" to every dial
        DcdStuckHigh, // the carrier line is always up
        Unplugged     // the device is gone; clearing the fault plugs it in again
    };

    explicit CModemEmulator(const QString& folder, quint32 seed = 1);
    ~CModemEmulator();

    // Before start(): a modem reachable at number; returns its index.
    int addModem(const QString& number);
    bool start();

    QString lineName(int modem) const;

    void setFault(int modem, Fault fault);
    // Bits per second on the wire (10 bits a byte), also the speed of "CONNECT"; 0
    // carries at once and reports 115200.
    void setBitRate(int bitRate);
    void setBitErrorRate(double rate);
    // The time between two RINGs; RI is up for the first half of it.
    void setRingInterval(int msecs);
    // Rings after which an unanswered call gives the caller "NO ANSWER".
    void setMaxRings(int rings);
    // The silence needed before and after "+++".
    void setGuardTime(int msecs);

    // In place of a call: ATD and ATA are answered with exactly these bytes (after the
    // echo), and nothing else happens. Empty: calls as usual.
    void setScriptedReply(int modem, const QByteArray& reply);
    // The modem rings as for a call that no modem places.
    void startRinging(int modem);

    // Every command line the modem received, upper-cased, without CR.
    QStringList commands(int modem) const;
    // Every byte the modem received outside a connection.
    QByteArray commandBytes(int modem) const;
    bool isOnline(int modem) const;
    bool dataTerminalReady(int modem) const;

private:
    Q_DISABLE_COPY(CModemEmulator)

    enum Mode { Command, Dialling, Ringing, Online, OnlineCommand };

    struct Modem
    {
        QString path;
        QString number;
        std::unique_ptr<CSimLineDevice> device;
        std::atomic<int> fault { NoFault };
        std::atomic<int> mode { Command };
        std::atomic_bool dtr { false };
        std::atomic_bool ringRequested { false };
        // Used only by the modems' thread.
        bool plugged = true;
        bool echo = true;
        bool verbose = true;
        int autoAnswer = 0;
        int dtrMode = 2;
        QByteArray lineBuffer;
        int peer = -1;
        int rings = 0;
        qint64 nextRingAt = 0;
        qint64 ringUntil = 0;
        qint64 lastDataAt = 0;
        qint64 plusAt = 0;
        int plusCount = 0;
        QByteArray toPeer;
        double credit = 0;
        qint64 bitsToError = -1;
        // Shared with the test, under m_logMutex.
        QStringList commands;
        QByteArray commandBytes;
        QByteArray scriptedReply;
    };

    void run();
    void step(int index, qint64 now, qint64 elapsedUs);
    void plug(Modem& modem, bool plugged);
    void takeCommandBytes(int index, const QByteArray& bytes, qint64 now);
    void takeData(Modem& modem, const QByteArray& bytes, qint64 now);
    void execute(int index, const QByteArray& line, qint64 now);
    bool executeSetting(Modem& modem, const QByteArray& command, int& pos);
    bool scripted(Modem& modem);
    void dial(int index, const QByteArray& number, qint64 now);
    void answer(int index, qint64 now);
    void hangUp(int index);
    void ring(int index, qint64 now);
    void carry(Modem& from, qint64 elapsedUs);
    void updateSignals(Modem& modem, qint64 now);
    void result(Modem& modem, const char* text);
    void connectResult(Modem& modem);
    void send(Modem& modem, const QByteArray& bytes);
    QByteArray impaired(Modem& modem, QByteArray bytes);
    quint64 nextRandom();

    const QString m_folder;
    std::vector<std::unique_ptr<Modem>> m_modems;
    std::atomic<int> m_bitRate { 0 };
    std::atomic<double> m_bitErrorRate { 0 };
    std::atomic<int> m_ringInterval { 1000 };
    std::atomic<int> m_maxRings { 10 };
    std::atomic<int> m_guardTime { 1000 };
    std::atomic_bool m_stop { false };
    mutable QMutex m_logMutex;
    quint64 m_random;
    QElapsedTimer m_clock;
    std::thread m_thread;
};
