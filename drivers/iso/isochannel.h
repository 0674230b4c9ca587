// The isochronous driver's private channel as both sides see it: control codes and the records
// that travel in the system buffer. Included after <windows.h> in user mode or <wdm.h> in the kernel.
#pragma once

#ifndef FILE_DEVICE_UNKNOWN
#error include windows.h or wdm.h first
#endif

// Every code is CTL_CODE(FILE_DEVICE_UNKNOWN, function, METHOD_BUFFERED, FILE_ANY_ACCESS); written out so
// the device client's and the ASIO driver's copies of a value are the same definition.
#define ISO_CHANNEL_CODE(function) CTL_CODE(FILE_DEVICE_UNKNOWN, (function), METHOD_BUFFERED, FILE_ANY_ACCESS)

#define IOCTL_ISO_GET_RATE_RANGE 0x222000
#define IOCTL_ISO_QUERY_FORMAT 0x222004
#define IOCTL_ISO_GET_SAMPLE_RATE 0x222008
#define IOCTL_ISO_SET_SAMPLE_RATE 0x22200C
#define IOCTL_ISO_GET_DSD_SUPPORT 0x222010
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
#define IOCTL_ISO_SET_TRANSFER_MODE 0x222100
#define IOCTL_ISO_MODE_SWITCH_STATUS 0x222104

// The highest transfer mode the device takes.
#define ISO_TRANSFER_MODE_MAX 4
// The longest ASIO buffer a session prepares, in frames.
#define ISO_PREPARE_MAX_FRAMES 65536

#pragma pack(push, 1)
struct IsoRateRange {
    ULONG minRate;
    ULONG maxRate;
};
struct IsoFormatInfo {
    ULONG rate;
    ULONG renderChannels;
    ULONG renderBits;
    ULONG captureChannels;
    ULONG captureBits;
};
struct IsoPrepareParams {
    ULONG frames;
    ULONG captureOn;
    ULONG renderOn;
    ULONG percent;
    USHORT format;  // 0 PCM, 1 native DSD
};
#pragma pack(pop)
static_assert(sizeof(IsoRateRange) == 8, "IsoRateRange layout");
static_assert(sizeof(IsoFormatInfo) == 20, "IsoFormatInfo layout");
static_assert(sizeof(IsoPrepareParams) == 18, "IsoPrepareParams layout");
static_assert(IOCTL_ISO_GET_RATE_RANGE == ISO_CHANNEL_CODE(0x800) && IOCTL_ISO_QUERY_FORMAT == ISO_CHANNEL_CODE(0x801) &&
                  IOCTL_ISO_GET_SAMPLE_RATE == ISO_CHANNEL_CODE(0x802) && IOCTL_ISO_SET_SAMPLE_RATE == ISO_CHANNEL_CODE(0x803) &&
                  IOCTL_ISO_GET_DSD_SUPPORT == ISO_CHANNEL_CODE(0x804) && IOCTL_ISO_ACQUIRE == ISO_CHANNEL_CODE(0x806) &&
                  IOCTL_ISO_PREPARE == ISO_CHANNEL_CODE(0x807) && IOCTL_ISO_START == ISO_CHANNEL_CODE(0x808) &&
                  IOCTL_ISO_STOP == ISO_CHANNEL_CODE(0x809) && IOCTL_ISO_UNPREPARE == ISO_CHANNEL_CODE(0x80A) &&
                  IOCTL_ISO_RELEASE == ISO_CHANNEL_CODE(0x80B) && IOCTL_ISO_GET_IN_TRANSFER_MS == ISO_CHANNEL_CODE(0x80C) &&
                  IOCTL_ISO_PING == ISO_CHANNEL_CODE(0x80D) && IOCTL_ISO_GET_RESET_FLAG == ISO_CHANNEL_CODE(0x80E) &&
                  IOCTL_ISO_ARM_CAPTURE == ISO_CHANNEL_CODE(0x80F) && IOCTL_ISO_GET_POSITION == ISO_CHANNEL_CODE(0x810) &&
                  IOCTL_ISO_SYNC_POSITION == ISO_CHANNEL_CODE(0x811) &&
                  IOCTL_ISO_SET_TRANSFER_MODE == ISO_CHANNEL_CODE(0x840) &&
                  IOCTL_ISO_MODE_SWITCH_STATUS == ISO_CHANNEL_CODE(0x841),
              "channel codes: buffered, any access");
