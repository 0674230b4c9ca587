// Tracing of the control panel: one flag, messages by level.
#pragma once

#define WPP_CONTROL_GUIDS                                                                      \
    WPP_DEFINE_CONTROL_GUID(KestravoPanelTrace, (0E7BC055, 3212, 4924, 9219, EA2E76864D0E), \
                            WPP_DEFINE_BIT(TRACE_PANEL))
#include <wpptrace.h>
