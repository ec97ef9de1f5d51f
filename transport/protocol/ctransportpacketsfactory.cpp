/*
 * Turns a packet type number into a newly allocated, default-constructed packet of the matching
 * class. There is one case for each packet class included here, and any other number yields null.
 */
#include "ctransportpacketsfactory.h"

#include "cpacketversion.h"
#include "cpacketchallenge.h"
#include "cpacketkeyproof.h"
#include "cpacketcompatible.h"
#include "cpacketinfo.h"
#include "cpacketnothingtosend.h"
#include "cpacketerror.h"
#include "cpacketmessagesendingrequest.h"
#include "cpacketmessagesendingresponse.h"
#include "cpacketmessage.h"
#include "cpacketmessagereset.h"
#include "cpacketmessagetransitinfo.h"
#include "cpacketmessagetransitinfoconfirmation.h"
#include "cpacketmessageattachrequest.h"
#include "cpacketmessageattachresponse.h"
#include "cpacketmessageattach.h"
#include "cpackettask.h"
#include "cpackettaskconfirmation.h"

// Each call allocates a fresh object with new, so two calls with the same type give two distinct
// packets. The caller takes ownership of the result and must delete it.
CPacket* CTransportPacketsFactory::create(int type) const
{
    // The case labels are the classes' own Type constants. Duplicate values would stop the switch
    // from compiling, and a packet class added to the protocol needs its own case here.
    switch (type) {
    case CPacketVersion::Type:
        return new CPacketVersion;
    case CPacketCompatible::Type:
        return new CPacketCompatible;
    case CPacketInfo::Type:
        return new CPacketInfo;
    case CPacketNothingToSend::Type:
        return new CPacketNothingToSend;
    case CPacketError::Type:
        return new CPacketError;
    case CPacketMessageSendingRequest::Type:
        return new CPacketMessageSendingRequest;
    case CPacketMessageSendingResponse::Type:
        return new CPacketMessageSendingResponse;
    case CPacketMessage::Type:
        return new CPacketMessage;
    case CPacketMessageReset::Type:
        return new CPacketMessageReset;
    case CPacketMessageTransitInfo::Type:
        return new CPacketMessageTransitInfo;
    case CPacketMessageTransitInfoConfirmation::Type:
        return new CPacketMessageTransitInfoConfirmation;
    case CPacketMessageAttachRequest::Type:
        return new CPacketMessageAttachRequest;
    case CPacketMessageAttachResponse::Type:
        return new CPacketMessageAttachResponse;
    case CPacketMessageAttach::Type:
        return new CPacketMessageAttach;
    case CPacketTask::Type:
        return new CPacketTask;
    case CPacketTaskConfirmation::Type:
        return new CPacketTaskConfirmation;
    case CPacketChallenge::Type:
        return new CPacketChallenge;
    case CPacketKeyProof::Type:
        return new CPacketKeyProof;
    // Any number not among the listed constants gives null, and nothing is allocated. Callers must
    // test the result before using it.
    default:
        return nullptr;
    }
}
