// Module images the machine loads (driver modules, DLLs, programs).
#pragma once

namespace standin {

// Closes the machine's last handle to a module image and makes sure it is really gone, as Windows
// unmaps an image on its last unload: a module the host loader keeps mapped (a STB_GNU_UNIQUE
// symbol, a pinned image) would hand its old globals to the next load, so that is fatal.
void CloseModuleImage(void *image, const char *what);

// dlsym that leaves no libc error record on the calling thread when the name is not there: the
// record is given back only when the host thread exits, and machine threads that end in place never do.
void *HostSymbol(void *image, const char *name);

}  // namespace standin
