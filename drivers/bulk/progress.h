// The adapter's embedded progress objects.
#pragma once

#include "progresscounter.h"
#include "renderprogress.h"
