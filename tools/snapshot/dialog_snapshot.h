// A PNG picture of a dialog and its controls as they stand: texts, lists with their drawn items (bold
// where the program drew bold), trackbar positions, logos, and disabled controls greyed.
#pragma once

#include <string>

#include "windows.h"

namespace snapshot {

// Asks each window to paint (on its own thread) and draws the result; false when the file is not written.
bool WriteDialogSnapshot(HWND dialog, const std::string &path);

}  // namespace snapshot
