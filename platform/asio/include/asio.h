// The Steinberg ASIO driver interface, written from its public description: types, records,
// callbacks, selectors and error codes. The interface's "long" is 32-bit on every Windows target, so
// it is declared with LONG and ULONG. The ASIO SDK is no part of the Windows SDK, so the Windows
// check reads these declarations too.
#pragma once

#include <windows.h>

#pragma pack(push, 4)

// ASIO booleans are 32-bit LONGs holding only 0 or 1, so they fit the interface's "long" slots.
typedef LONG ASIOBool;
enum { ASIOFalse = 0, ASIOTrue = 1 };

typedef LONG ASIOError;
// ASE_OK is zero, while ASE_SUCCESS is a separate nonzero code. Each error after ASE_NotPresent
// counts up from -1000, so ASE_NoMemory is -994.
enum {
    ASE_OK = 0,
    ASE_SUCCESS = 0x3f4847a0,
    ASE_NotPresent = -1000,
    ASE_HWMalfunction,
    ASE_InvalidParameter,
    ASE_InvalidMode,
    ASE_SPNotAdvancing,
    ASE_NoClock,
    ASE_NoMemory,
};

typedef double ASIOSampleRate;

// 64-bit values carried as two 32-bit halves.
struct ASIOSamples {
    // The 64-bit count is hi * 2^32 + lo, so hi 1 with lo 0 gives 4294967296.
    ULONG hi;
    ULONG lo;
};
struct ASIOTimeStamp {
    ULONG hi;
    ULONG lo;
};

typedef LONG ASIOSampleType;
// Each little-endian type is its big-endian twin plus 16, so Int16MSB 0 pairs with Int16LSB 16.
// DSD types start at 32, and ASIOSTLastEntry follows 40 as 41.
enum {
    ASIOSTInt16MSB = 0,
    ASIOSTInt24MSB = 1,
    ASIOSTInt32MSB = 2,
    ASIOSTFloat32MSB = 3,
    ASIOSTFloat64MSB = 4,
    ASIOSTInt32MSB16 = 8,
    ASIOSTInt32MSB18 = 9,
    ASIOSTInt32MSB20 = 10,
    ASIOSTInt32MSB24 = 11,
    ASIOSTInt16LSB = 16,
    ASIOSTInt24LSB = 17,
    ASIOSTInt32LSB = 18,
    ASIOSTFloat32LSB = 19,
    ASIOSTFloat64LSB = 20,
    ASIOSTInt32LSB16 = 24,
    ASIOSTInt32LSB18 = 25,
    ASIOSTInt32LSB20 = 26,
    ASIOSTInt32LSB24 = 27,
    ASIOSTDSDInt8LSB1 = 32,
    ASIOSTDSDInt8MSB1 = 33,
    ASIOSTDSDInt8NER8 = 40,
    ASIOSTLastEntry
};

// Four 4-byte fields plus a 32-char name give the 48 bytes asserted below.
struct ASIOClockSource {
    LONG index;
    LONG associatedChannel;
    LONG associatedGroup;
    ASIOBool isCurrentSource;
    char name[32];
};

// Five 4-byte fields plus the 32-char name give 52 bytes.
struct ASIOChannelInfo {
    LONG channel;
    ASIOBool isInput;
    ASIOBool isActive;
    LONG channelGroup;
    ASIOSampleType type;
    char name[32];
};

struct ASIOBufferInfo {
    ASIOBool isInput;
    LONG channelNum;
    // The two halves of a double buffer; bufferSwitch's doubleBufferIndex says which half to
    // process.
    void *buffers[2];
};

// AsioTimeInfo flags
enum AsioTimeInfoFlags {
    kSystemTimeValid = 1,
    kSamplePositionValid = 1 << 1,
    kSampleRateValid = 1 << 2,
    kSpeedValid = 1 << 3,
    kSampleRateChanged = 1 << 4,
    kClockSourceChanged = 1 << 5,
};

// Offsets 0, 8, 16, 24, 32 and 36 end at 48 bytes, with or without 4-byte packing.
struct AsioTimeInfo {
    double speed;
    ASIOTimeStamp systemTime;
    ASIOSamples samplePosition;
    ASIOSampleRate sampleRate;
    ULONG flags;
    char reserved[12];
};

// ASIOTimeCode flags
enum ASIOTimeCodeFlags {
    kTcValid = 1,
    kTcRunning = 1 << 1,
    kTcReverse = 1 << 2,
    kTcOnspeed = 1 << 3,
    kTcStill = 1 << 4,
    kTcSpeedValid = 1 << 8,
};

// Packing to 4 keeps this at 8 + 8 + 4 + 64 = 84 bytes, where 8-byte alignment would pad it to 88.
struct ASIOTimeCode {
    double speed;
    ASIOSamples timeCodeSamples;
    ULONG flags;
    char future[64];
};

struct ASIOTime {
    // 16 reserved bytes + 48 + 84 make the asserted 148.
    LONG reserved[4];
    AsioTimeInfo timeInfo;
    ASIOTimeCode timeCode;
};

// The host's side: called by the driver.
struct ASIOCallbacks {
    void (*bufferSwitch)(LONG doubleBufferIndex, ASIOBool directProcess);
    void (*sampleRateDidChange)(ASIOSampleRate sRate);
    LONG (*asioMessage)(LONG selector, LONG value, void *message, double *opt);
    ASIOTime *(*bufferSwitchTimeInfo)(ASIOTime *params, LONG doubleBufferIndex, ASIOBool directProcess);
};

// asioMessage selectors
enum {
    // Message selectors count from 1, so kAsioNumMessageSelectors is 16, one past kAsioOverload.
    kAsioSelectorSupported = 1,
    kAsioEngineVersion,
    kAsioResetRequest,
    kAsioBufferSizeChange,
    kAsioResyncRequest,
    kAsioLatenciesChanged,
    kAsioSupportsTimeInfo,
    kAsioSupportsTimeCode,
    kAsioMMCCommand,
    kAsioSupportsInputMonitor,
    kAsioSupportsInputGain,
    kAsioSupportsInputMeter,
    kAsioSupportsOutputGain,
    kAsioSupportsOutputMeter,
    kAsioOverload,
    kAsioNumMessageSelectors
};

// future() selectors
enum {
    // The can-selectors continue the count from 1. The three I/O format selectors take fixed
    // values instead.
    kAsioEnableTimeCodeRead = 1,
    kAsioDisableTimeCodeRead,
    kAsioSetInputMonitor,
    kAsioTransport,
    kAsioSetInputGain,
    kAsioGetInputMeter,
    kAsioSetOutputGain,
    kAsioGetOutputMeter,
    kAsioCanInputMonitor,
    kAsioCanTimeInfo,
    kAsioCanTimeCode,
    kAsioCanTransport,
    kAsioCanInputGain,
    kAsioCanInputMeter,
    kAsioCanOutputGain,
    kAsioCanOutputMeter,
    kAsioOptionalOne,
    kAsioSetIoFormat = 0x23111961,
    kAsioGetIoFormat = 0x23111983,
    kAsioCanDoIoFormat = 0x23112004,
};

typedef LONG ASIOIoFormatType;
enum { kASIOFormatInvalid = -1, kASIOPCMFormat = 0, kASIODSDFormat = 1 };

struct ASIOIoFormat {
    ASIOIoFormatType FormatType;
    // The padding makes the record 512 bytes whatever the size of FormatType: 512 - 4 = 508 here.
    char future[512 - sizeof(ASIOIoFormatType)];
};

#pragma pack(pop)

// These checks stop the build if packing or a field change moves a record off the layout drivers
// and hosts share.
static_assert(sizeof(ASIOSamples) == 8 && sizeof(ASIOTimeStamp) == 8, "ASIO 64-bit halves");
static_assert(sizeof(ASIOClockSource) == 48, "ASIOClockSource layout");
static_assert(sizeof(ASIOChannelInfo) == 52, "ASIOChannelInfo layout");
static_assert(sizeof(AsioTimeInfo) == 48, "AsioTimeInfo layout");
static_assert(sizeof(ASIOTimeCode) == 84, "ASIOTimeCode layout");
static_assert(sizeof(ASIOTime) == 148, "ASIOTime layout");
static_assert(sizeof(ASIOIoFormat) == 512, "ASIOIoFormat layout");
