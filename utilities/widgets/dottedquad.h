#pragma once

#include "globaladdress.h"

#include <QValidator>

#include <functional>

class QKeyEvent;
class QLineEdit;

// What the address and mask edits share: the validation of a dotted quad being typed
// and the key handling that types one quickly.
namespace DottedQuad {

// Global::dottedQuadState as a validator's state.
QValidator::State validate(const QString& input, Global::DottedQuadKind kind);

using KeyHandler = std::function<void(QKeyEvent*)>;

// Space, ',', '/' and the Cyrillic Ю act as '.', which is swallowed at the start or
// after a dot and steps over a dot under the cursor; a '0' after a dot completes its
// octet. base is QLineEdit's handler, self the edit's own.
void keyPress(QLineEdit* edit, QKeyEvent* event, const KeyHandler& base, const KeyHandler& self);

// After a digit typed at the end, appends the dot once the octet has its three digits,
// unless the validator refuses the result.
void keyRelease(QLineEdit* edit, const QValidator& validator, QKeyEvent* event);

} // namespace DottedQuad
