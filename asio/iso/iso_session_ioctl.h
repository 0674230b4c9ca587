// The isochronous kernel driver's private channel as the session client uses it: the request codes
// beyond the device client's and the records that travel with them.
#pragma once

#include <windows.h>

#include "channel_ioctl.h"

#define IOCTL_ISO_QUERY_FORMAT 0x222004
#define IOCTL_ISO_ACQUIRE 0x222018
#define IOCTL_ISO_PREPARE 0x22201C
#define IOCTL_ISO_START 0x222020
#define IOCTL_ISO_STOP 0x222024
#define IOCTL_ISO_UNPREPARE 0x222028
#define IOCTL_ISO_RELEASE 0x22202C
#define IOCTL_ISO_GET_IN_TRANSFER_MS 0x222030
#define IOCTL_ISO_PING 0x222034
#define IOCTL_ISO_GET_RESET_FLAG 0x222038
#define IOCTL_ISO_ARM_CAPTURE 0x22203C
#define IOCTL_ISO_GET_POSITION 0x222040
#define IOCTL_ISO_SYNC_POSITION 0x222044

// Channels and container widths of both directions at one rate; 0 and 0 for a missing direction.
struct IsoFormatInfo {
    ULONG rate;
    ULONG renderChannels;
    ULONG renderBits;
    ULONG captureChannels;
    ULONG captureBits;
};
static_assert(sizeof(IsoFormatInfo) == 20, "IsoFormatInfo layout");

#pragma pack(push, 2)
struct IsoPrepareParams {
    ULONG frames;
    ULONG captureOn;
    ULONG renderOn;
    ULONG percent;
    USHORT format;  // 0 PCM, 1 native DSD
};
#pragma pack(pop)
static_assert(sizeof(IsoPrepareParams) == 18, "IsoPrepareParams layout");
