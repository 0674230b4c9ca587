// The adapter's embedded progress objects.
#pragma once

#include "positionclock.h"
