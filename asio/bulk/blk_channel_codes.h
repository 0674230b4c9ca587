// The bulk-mode kernel driver's private channel as the bulk mode ASIO driver speaks it: control
// codes, the claim record and where the fields it reads sit in a format-range record.
#pragma once

#include <windows.h>

// The codes, the claim record and the frame size: one definition with the kernel driver.
#include "blkchannel.h"

// Directions on the channel.
#define BLK_DIRECTION_RENDER 0
#define BLK_DIRECTION_CAPTURE 1

// One KSDATARANGE_AUDIO as the channel sends it, and the words read from it.
#define BLK_RANGE_BYTES BLK_RANGE_RECORD_SIZE
#define BLK_RANGE_MAX_CHANNELS 64
#define BLK_RANGE_MIN_BITS 68
#define BLK_RANGE_MAX_BITS 72
#define BLK_RANGE_MIN_RATE BLK_RANGE_MIN_RATE_OFFSET
#define BLK_RANGE_MAX_RATE BLK_RANGE_MAX_RATE_OFFSET

// Reads and writes carry frames of 32 slots of 32-bit samples, slot n being channel n.
#define BLK_MAX_FRAMES 32768
#define BLK_MIN_FRAMES 32

#define BLK_SPEED_SUPER BLK_USB_SPEED_SUPER
#define BLK_SPEED_HIGH BLK_USB_SPEED_HIGH

#define BLK_SERIAL_BYTES 512

inline ULONG BlkRangeWord(const BYTE *range, ULONG offset)
{
    return (ULONG)range[offset] | ((ULONG)range[offset + 1] << 8) | ((ULONG)range[offset + 2] << 16) |
           ((ULONG)range[offset + 3] << 24);
}
