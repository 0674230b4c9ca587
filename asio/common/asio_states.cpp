/*
 * Names driver states and ASIO error codes, and decides how each operation is answered in the
 * current state. StateGate is a single switch over the operation. The bulk flavour first folds
 * SUSPENDED into RUNNING. The isochronous flavour also lets start run from SUSPENDED and answers
 * stop and outputReady with ASE_OK instead of refusing them in some states.
 */
#include "asio_states.h"

const char *DriverStateName(LONG state)
{
    // SUSPENDED has no case here, so it is named "Unknown".
    switch (state) {
    case DRIVER_LOADED: return "LOADED";
    case DRIVER_INITIALIZED: return "INITIALIZED";
    case DRIVER_PREPARED: return "PREPARED";
    case DRIVER_RUNNING: return "RUNNING";
    default: return "Unknown";
    }
}

const char *AsioErrorName(LONG error)
{
    switch (error) {
    case 0: return "ASE_OK";
    // The success value is a large positive constant distinct from ASE_OK's 0.
    case 0x3F4847A0: return "ASE_SUCCESS";
    case -1000: return "ASE_NotPresent";
    case -999: return "ASE_HWMalfunction";
    case -998: return "ASE_InvalidParameter";
    case -997: return "ASE_InvalidMode";
    case -996: return "ASE_SPNotAdvancing";
    case -995: return "ASE_NoClock";
    case -994: return "ASE_NoMemory";
    default: return "Unknown";
    }
}

GateVerdict StateGate(GateFlavour flavour, AsioOp op, LONG state)
{
    const bool iso = flavour == GateFlavour::Iso;
    // The bulk driver never suspends; a state it cannot be in is answered as RUNNING is.
    if (!iso && state == DRIVER_SUSPENDED) state = DRIVER_RUNNING;
    switch (op) {
    case AsioOp::Init:
        // Only LOADED runs init. Any later state gets InitTwice rather than an error code.
        return state == DRIVER_LOADED ? GateVerdict::Run : GateVerdict::InitTwice;
    case AsioOp::GetDriverName:
    case AsioOp::GetDriverVersion:
    case AsioOp::GetErrorMessage:
    case AsioOp::ControlPanel:
    case AsioOp::Future:
        return GateVerdict::Run;
    case AsioOp::GetChannels:
    case AsioOp::GetChannelInfo:
    case AsioOp::GetLatencies:
    case AsioOp::GetBufferSize:
    case AsioOp::CanSampleRate:
    case AsioOp::GetSampleRate:
    case AsioOp::SetSampleRate:
    case AsioOp::GetClockSources:
    case AsioOp::SetClockSource:
    case AsioOp::GetSamplePosition:
        // These need init to have run. PREPARED, RUNNING and SUSPENDED all pass.
        return state == DRIVER_LOADED ? GateVerdict::NotPresent : GateVerdict::Run;
    case AsioOp::CreateBuffers:
        // Buffers in use are never replaced: both flavours create them only from INITIALIZED.
        return state == DRIVER_INITIALIZED ? GateVerdict::Run : GateVerdict::NotPresent;
    case AsioOp::DisposeBuffers:
        return state == DRIVER_PREPARED ? GateVerdict::Run : GateVerdict::NotPresent;
    case AsioOp::Start:
        if (state == DRIVER_PREPARED) return GateVerdict::Run;
        // Only the isochronous flavour also starts from SUSPENDED.
        return iso && state == DRIVER_SUSPENDED ? GateVerdict::Run : GateVerdict::NotPresent;
    case AsioOp::Stop:
        // Iso stop does nothing in INITIALIZED but returns ASE_OK there, and runs in PREPARED,
        // RUNNING and SUSPENDED. Bulk stop runs only in RUNNING, which after the fold includes
        // SUSPENDED.
        if (iso) {
            if (state == DRIVER_LOADED) return GateVerdict::NotPresent;
            return state == DRIVER_INITIALIZED ? GateVerdict::OkNoEffect : GateVerdict::Run;
        }
        return state == DRIVER_RUNNING ? GateVerdict::Run : GateVerdict::NotPresent;
    case AsioOp::OutputReady:
        // The bulk driver records the host's use of outputReady in every state.
        if (!iso) return GateVerdict::Run;
        // Outside RUNNING, iso outputReady is acknowledged with ASE_OK and ignored.
        return state == DRIVER_RUNNING ? GateVerdict::Run : GateVerdict::OkNoEffect;
    default:
        // Count and any value outside the enum are refused.
        return GateVerdict::NotPresent;
    }
}
