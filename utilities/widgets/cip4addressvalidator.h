#pragma once

#include <QValidator>

// Accepts a dotted IPv4 address as it is being typed: digits and dots, at most four
// octets of at most three digits and a value up to 255, and 255 neither first nor
// last. Acceptable once four non-empty octets stand; the cursor is never moved.
class CIp4AddressValidator : public QValidator
{
    Q_OBJECT

public:
    explicit CIp4AddressValidator(QObject* parent = nullptr);

    State validate(QString& input, int& pos) const override;
};
