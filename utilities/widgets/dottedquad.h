#pragma once

#include <QValidator>

#include <functional>

class QKeyEvent;
class QLineEdit;

// What the address and mask edits share: the validation of a dotted quad being typed
// and the key handling that types one quickly.
namespace DottedQuad {

enum class Kind { Address, Mask };

QValidator::State validate(const QString& input, Kind kind);

using KeyHandler = std::function<void(QKeyEvent*)>;

// Space, ',', '/' and the Cyrillic Ю act as '.', which is swallowed at the start or
// after a dot and steps over a dot under the cursor; a '0' after a dot completes its
// octet. base is QLineEdit's handler, self the edit's own.
void keyPress(QLineEdit* edit, QKeyEvent* event, const KeyHandler& base, const KeyHandler& self);

// After a digit typed at the end, appends the dot once the octet can take no further
// digit, unless the validator refuses the result.
void keyRelease(QLineEdit* edit, const QValidator& validator, QKeyEvent* event);

} // namespace DottedQuad
