// The number of logical processors the booted machine reports (KeQueryActiveProcessorCount and
// GetLogicalProcessorInformation): 2 at every boot; a test may set 1 to 64 for the rest of its run.
#pragma once

#include "wdm.h"

namespace standin {
void SetActiveProcessorCount(ULONG count);
}
