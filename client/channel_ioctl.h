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

// Bulk-mode driver: its codes and records
#include "blkchannel.h"

// The isochronous channel's rate-range reply.
struct IsoRateRange {
    ULONG minRate;
    ULONG maxRate;
};
static_assert(sizeof(IsoRateRange) == 8, "IsoRateRange layout");
