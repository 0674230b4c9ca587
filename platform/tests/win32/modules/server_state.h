// State the test server keeps in a library linked into it.
#pragma once

#include "test_server.h"

// Counts the module's process attaches; back to zero only when the module image is really unloaded.
LONG ServerLibraryAttach();
