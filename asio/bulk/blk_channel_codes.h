// The bulk-mode kernel driver's private channel as the bulk mode ASIO driver speaks it: control
// codes, the claim record and where the fields it reads sit in a format-range record.
#pragma once

#include <windows.h>

#define IOCTL_BLK_ASIO_START 0x222000
#define IOCTL_BLK_ASIO_STOP 0x222004
#define IOCTL_BLK_SET_BUFFER_SIZE 0x222008
#define IOCTL_BLK_SET_SAMPLE_RATE 0x22200C
#define IOCTL_BLK_GET_USB_SPEED 0x222014
#define IOCTL_BLK_WAIT_STOP 0x222022
#define IOCTL_BLK_GET_SERIAL_STRING 0x222024
#define IOCTL_BLK_SET_DSD_NATIVE 0x222028
#define IOCTL_BLK_GET_RANGE_COUNT 0x22202C
#define IOCTL_BLK_GET_RANGES 0x222030
#define IOCTL_BLK_CLAIM 0x222038
#define IOCTL_BLK_RELEASE 0x22203C

// Directions on the channel.
#define BLK_DIRECTION_RENDER 0
#define BLK_DIRECTION_CAPTURE 1

// One KSDATARANGE_AUDIO as the channel sends it, and the words read from it.
#define BLK_RANGE_BYTES 88
#define BLK_RANGE_MAX_CHANNELS 64
#define BLK_RANGE_MIN_BITS 68
#define BLK_RANGE_MAX_BITS 72
#define BLK_RANGE_MIN_RATE 76
#define BLK_RANGE_MAX_RATE 80

// Reads and writes carry frames of 32 slots of 32-bit samples, slot n being channel n.
#define BLK_FRAME_SLOTS 32
#define BLK_FRAME_BYTES 128
#define BLK_MAX_FRAMES 32768
#define BLK_MIN_FRAMES 32

#define BLK_SPEED_SUPER 3
#define BLK_SPEED_HIGH 2

#define BLK_SERIAL_BYTES 512

#pragma pack(push, 1)
struct BlkClaimParams {
    ULONG captureOn;
    ULONG renderOn;
    USHORT format;  // 1 native DSD, 0 PCM
    USHORT pad;
};
#pragma pack(pop)
static_assert(sizeof(BlkClaimParams) == 12, "BlkClaimParams is 12 bytes on the channel");

inline ULONG BlkRangeWord(const BYTE *range, ULONG offset)
{
    return (ULONG)range[offset] | ((ULONG)range[offset + 1] << 8) | ((ULONG)range[offset + 2] << 16) |
           ((ULONG)range[offset + 3] << 24);
}
