#pragma once

#include <QValidator>

// As CIp4AddressValidator, but 255 is allowed in every octet. The mask bits need not
// be contiguous.
class CMaskValidator : public QValidator
{
    Q_OBJECT

public:
    explicit CMaskValidator(QObject* parent = nullptr);

    State validate(QString& input, int& pos) const override;
};
