// The bulk-mode driver's private channel as both sides see it: control codes, the records exchanged
// and the sizes of read and write data. One definition for the driver and its user-mode clients.
#pragma once

#include <stddef.h>

#ifndef CTL_CODE
#include <winioctl.h>
#endif

#define BLK_CHANNEL_CTL(function, method) CTL_CODE(FILE_DEVICE_UNKNOWN, function, method, FILE_ANY_ACCESS)

#define IOCTL_BLK_ASIO_START BLK_CHANNEL_CTL(0x800, METHOD_BUFFERED)
#define IOCTL_BLK_ASIO_STOP BLK_CHANNEL_CTL(0x801, METHOD_BUFFERED)
#define IOCTL_BLK_SET_BUFFER_SIZE BLK_CHANNEL_CTL(0x802, METHOD_BUFFERED)
#define IOCTL_BLK_SET_SAMPLE_RATE BLK_CHANNEL_CTL(0x803, METHOD_BUFFERED)
#define IOCTL_BLK_SET_CLOCK_SOURCE BLK_CHANNEL_CTL(0x804, METHOD_BUFFERED)
#define IOCTL_BLK_GET_USB_SPEED BLK_CHANNEL_CTL(0x805, METHOD_BUFFERED)
#define IOCTL_BLK_GET_SAMPLE_RATE BLK_CHANNEL_CTL(0x806, METHOD_BUFFERED)
#define IOCTL_BLK_SET_SAMPLE_RATE_FORCED BLK_CHANNEL_CTL(0x807, METHOD_BUFFERED)
#define IOCTL_BLK_WAIT_STOP BLK_CHANNEL_CTL(0x808, METHOD_OUT_DIRECT)
#define IOCTL_BLK_GET_SERIAL_STRING BLK_CHANNEL_CTL(0x809, METHOD_BUFFERED)
#define IOCTL_BLK_SET_DSD_NATIVE BLK_CHANNEL_CTL(0x80A, METHOD_BUFFERED)
#define IOCTL_BLK_GET_RANGE_COUNT BLK_CHANNEL_CTL(0x80B, METHOD_BUFFERED)
#define IOCTL_BLK_GET_RANGES BLK_CHANNEL_CTL(0x80C, METHOD_BUFFERED)
#define IOCTL_BLK_GET_DSD_SUPPORT BLK_CHANNEL_CTL(0x80D, METHOD_BUFFERED)
#define IOCTL_BLK_CLAIM BLK_CHANNEL_CTL(0x80E, METHOD_BUFFERED)
#define IOCTL_BLK_RELEASE BLK_CHANNEL_CTL(0x80F, METHOD_BUFFERED)
#define IOCTL_BLK_GET_ERROR_COUNT BLK_CHANNEL_CTL(0x814, METHOD_BUFFERED)
#define IOCTL_BLK_SET_MARGIN BLK_CHANNEL_CTL(0x815, METHOD_BUFFERED)
#define IOCTL_BLK_GET_MARGIN BLK_CHANNEL_CTL(0x816, METHOD_BUFFERED)
#define IOCTL_BLK_SET_TRANSFER_MODE BLK_CHANNEL_CTL(0x840, METHOD_BUFFERED)
#define IOCTL_BLK_MODE_SWITCH_STATUS BLK_CHANNEL_CTL(0x841, METHOD_BUFFERED)

// Peers send these values as numbers: they must never move.
static_assert(IOCTL_BLK_ASIO_START == 0x222000 && IOCTL_BLK_ASIO_STOP == 0x222004, "channel codes");
static_assert(IOCTL_BLK_SET_BUFFER_SIZE == 0x222008 && IOCTL_BLK_SET_SAMPLE_RATE == 0x22200C, "channel codes");
static_assert(IOCTL_BLK_SET_CLOCK_SOURCE == 0x222010 && IOCTL_BLK_GET_USB_SPEED == 0x222014, "channel codes");
static_assert(IOCTL_BLK_GET_SAMPLE_RATE == 0x222018 && IOCTL_BLK_SET_SAMPLE_RATE_FORCED == 0x22201C, "channel codes");
static_assert(IOCTL_BLK_WAIT_STOP == 0x222022 && IOCTL_BLK_GET_SERIAL_STRING == 0x222024, "channel codes");
static_assert(IOCTL_BLK_SET_DSD_NATIVE == 0x222028 && IOCTL_BLK_GET_RANGE_COUNT == 0x22202C, "channel codes");
static_assert(IOCTL_BLK_GET_RANGES == 0x222030 && IOCTL_BLK_GET_DSD_SUPPORT == 0x222034, "channel codes");
static_assert(IOCTL_BLK_CLAIM == 0x222038 && IOCTL_BLK_RELEASE == 0x22203C, "channel codes");
static_assert(IOCTL_BLK_GET_ERROR_COUNT == 0x222050 && IOCTL_BLK_SET_MARGIN == 0x222054, "channel codes");
static_assert(IOCTL_BLK_GET_MARGIN == 0x222058, "channel codes");
static_assert(IOCTL_BLK_SET_TRANSFER_MODE == 0x222100 && IOCTL_BLK_MODE_SWITCH_STATUS == 0x222104, "channel codes");

// Input of IOCTL_BLK_CLAIM; the driver keeps it for the handle's release.
struct BlkClaimParams {
    ULONG captureOn;  // nonzero: claim the capture direction
    ULONG renderOn;   // nonzero: claim the render direction
    USHORT format;    // 1 native DSD, 0 PCM
    USHORT pad;
};
static_assert(sizeof(BlkClaimParams) == 12, "BlkClaimParams is 12 bytes");
static_assert(offsetof(BlkClaimParams, renderOn) == 4, "BlkClaimParams layout");
static_assert(offsetof(BlkClaimParams, format) == 8, "BlkClaimParams layout");

// One frame of read and write data: slot n carries device channel n as a 32-bit sample.
#define BLK_FRAME_SLOTS 32
struct BlkSampleFrame {
    LONG slot[BLK_FRAME_SLOTS];
};
#define BLK_FRAME_BYTES 128
static_assert(sizeof(BlkSampleFrame) == BLK_FRAME_BYTES, "BlkSampleFrame is 128 bytes");

// One record of the IOCTL_BLK_GET_RANGES reply (a KSDATARANGE_AUDIO): its size and where the lowest
// and highest rate sit in it.
#define BLK_RANGE_RECORD_SIZE 88
#define BLK_RANGE_MIN_RATE_OFFSET 76
#define BLK_RANGE_MAX_RATE_OFFSET 80

// Values of IOCTL_BLK_GET_USB_SPEED.
#define BLK_USB_SPEED_FULL 0
#define BLK_USB_SPEED_HIGH 2
#define BLK_USB_SPEED_SUPER 3
