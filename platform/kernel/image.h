// Module images the machine loads (driver modules, DLLs, programs).
#pragma once

namespace standin {

// Closes the machine's last handle to a module image and makes sure it is really gone, as Windows
// unmaps an image on its last unload: a module the host loader keeps mapped (a STB_GNU_UNIQUE
// symbol, a pinned image) would hand its old globals to the next load, so that is fatal.
void CloseModuleImage(void *image, const char *what);

}  // namespace standin
