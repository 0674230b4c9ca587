// Control codes of the kernel drivers' private channels that the device client sends.
#pragma once

#include <windows.h>

// Isochronous driver
#define IOCTL_ISO_GET_RATE_RANGE 0x222000
#define IOCTL_ISO_GET_SAMPLE_RATE 0x222008
#define IOCTL_ISO_SET_SAMPLE_RATE 0x22200C
#define IOCTL_ISO_GET_DSD_SUPPORT 0x222010
#define IOCTL_ISO_SET_TRANSFER_MODE 0x222100
#define IOCTL_ISO_MODE_SWITCH_STATUS 0x222104

// Bulk-mode driver
#define IOCTL_BLK_SET_SAMPLE_RATE 0x22200C
#define IOCTL_BLK_GET_SAMPLE_RATE 0x222018
#define IOCTL_BLK_GET_RANGE_COUNT 0x22202C
#define IOCTL_BLK_GET_RANGES 0x222030
#define IOCTL_BLK_GET_DSD_SUPPORT 0x222034
#define IOCTL_BLK_SET_TRANSFER_MODE 0x222100
#define IOCTL_BLK_MODE_SWITCH_STATUS 0x222104

// One range record of the bulk channel's range reply (a KSDATARANGE_AUDIO): its size and where the
// lowest and highest rate sit in it.
#define BLK_RANGE_RECORD_SIZE 88
#define BLK_RANGE_MIN_RATE_OFFSET 76
#define BLK_RANGE_MAX_RATE_OFFSET 80

// The isochronous channel's rate-range reply.
struct IsoRateRange {
    ULONG minRate;
    ULONG maxRate;
};
static_assert(sizeof(IsoRateRange) == 8, "IsoRateRange layout");
