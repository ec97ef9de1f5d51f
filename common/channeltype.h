#pragma once

// The type number of a channel plug-in: what its plug-in objects give as their type, and
// what the abonents' channel records, channels.conf and the device registry store.
enum ChannelType : int {
    IpChannelType = 1,
    ModemChannelType = 2,
    DedicatedChannelType = 3,
};
