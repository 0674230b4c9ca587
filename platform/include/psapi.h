// Process status: the image name of a process (declared with the rest of kernel32 here).
#pragma once

#include "winbase.h"
