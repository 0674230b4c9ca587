// COM base: the run-time and the interfaces every server uses.
#pragma once

#include "combaseapi.h"
#include "objidl.h"
