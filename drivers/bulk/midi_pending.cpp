// The MIDI personality is not part of this build yet: a device with a MIDI streaming interface
// fails its start with a clear status instead of registering a half-made port.
#include "midi.h"

NTSTATUS CreateMidiAdapter(PUNKNOWN *Unknown, REFCLSID, PUNKNOWN, POOL_TYPE)
{
    if (Unknown) *Unknown = nullptr;
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CreateMidiMiniport(PUNKNOWN *Unknown, REFCLSID, PUNKNOWN, POOL_TYPE)
{
    if (Unknown) *Unknown = nullptr;
    return STATUS_NOT_IMPLEMENTED;
}
