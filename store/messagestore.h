#pragma once

#include <QString>

// Names shared by everything that touches a message folder.

// The folder a message lives in under "messages/".
enum MessageDirType : int {
    MessageDirIncomplete = 0,
    MessageDirInput = 1,
    MessageDirOutput = 2,
    MessageDirDraft = 3,
    MessageDirTransit = 4
};

// Records inside a message folder.
extern const QString MessageInfoFileName;   // "message.info"
extern const QString TransmitInfoFileName;  // "transmit.info"
extern const QString MessageStatesFileName; // "message.states"
extern const QString VerifiedLengthFileName; // "verified.info", of a message being received
// Comment of a status that automatic deletion recorded.
extern const QString AutoDeleteComment;     // "<i>автоудаление</i>"

// The folder type as a Russian adjective ("Черновик" is a noun) for log texts.
// grammaticalCase: 0 nominative, 1 genitive, 2 dative, 3 accusative, 4 instrumental,
// 5 prepositional. letterCase: 0 lower case, 2 upper case, anything else as written.
QString messageDirTypeName(MessageDirType type, int grammaticalCase, bool plural, int letterCase);
