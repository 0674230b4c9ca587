// Device-information sets made by SetupDiGetClassDevsW (and the like) and not yet destroyed with
// SetupDiDestroyDeviceInfoList, in every process of this program: a test compares the count before
// and after the code under test to find a set left open.
#pragma once

#include <cstddef>

namespace standin {
size_t OpenDeviceInfoSets();
}
