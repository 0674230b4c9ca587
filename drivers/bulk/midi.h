// The MIDI personality's factories (the MIDI adapter and miniport).
#pragma once

#include <wdm.h>
#include <portcls.h>

#include "usbaudio.h"

NTSTATUS CreateMidiAdapter(PUNKNOWN *Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter, POOL_TYPE PoolType);
NTSTATUS CreateMidiMiniport(PUNKNOWN *Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter, POOL_TYPE PoolType);
