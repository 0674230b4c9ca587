// Driver states of the mode ASIO drivers and the answer each operation gets in each state, for the
// isochronous and the bulk flavour.
#pragma once

#include <windows.h>

enum DriverState : LONG {
    DRIVER_LOADED = 0,
    DRIVER_INITIALIZED = 1,
    DRIVER_PREPARED = 2,
    DRIVER_RUNNING = 3,
    DRIVER_SUSPENDED = 4,  // streaming stopped by a power suspend while running
};

const char *DriverStateName(LONG state);
const char *AsioErrorName(LONG error);

enum class AsioOp {
    Init,
    GetDriverName,
    GetDriverVersion,
    GetErrorMessage,
    ControlPanel,
    Future,
    GetChannels,
    GetChannelInfo,
    GetLatencies,
    GetBufferSize,
    CanSampleRate,
    GetSampleRate,
    SetSampleRate,
    GetClockSources,
    SetClockSource,
    GetSamplePosition,
    CreateBuffers,
    DisposeBuffers,
    Start,
    Stop,
    OutputReady,
    Count
};

enum class GateFlavour { Iso, Bulk };

enum class GateVerdict {
    Run,         // the operation does its work
    NotPresent,  // ASE_NotPresent, nothing changes
    InitTwice,   // init answers 0 with the "initialized before" text
    OkNoEffect,  // ASE_OK, nothing changes
};

GateVerdict StateGate(GateFlavour flavour, AsioOp op, LONG state);
