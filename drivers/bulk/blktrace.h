// Tracing of the bulk-mode driver: one provider, flag bits by area, messages checked by flag and level.
#pragma once

#define WPP_CONTROL_GUIDS                                                               \
    WPP_DEFINE_CONTROL_GUID(KestravoBulk, (4E4A5398, BCD0, 49AB, 8C2C, DEF58B88E707),     \
                            WPP_DEFINE_BIT(BLK_ERROR)    /* 0x0001 */                   \
                            WPP_DEFINE_BIT(BLK_STATE)    /* 0x0002 */                   \
                            WPP_DEFINE_BIT(BLK_GENERAL)  /* 0x0004 */                   \
                            WPP_DEFINE_BIT(BLK_RES3)     /* 0x0008 */                   \
                            WPP_DEFINE_BIT(BLK_POWER)    /* 0x0010 */                   \
                            WPP_DEFINE_BIT(BLK_RES5)     /* 0x0020 */                   \
                            WPP_DEFINE_BIT(BLK_RES6)     /* 0x0040 */                   \
                            WPP_DEFINE_BIT(BLK_RES7)     /* 0x0080 */                   \
                            WPP_DEFINE_BIT(BLK_VALUES)   /* 0x0100 */                   \
                            WPP_DEFINE_BIT(BLK_RES9)     /* 0x0200 */                   \
                            WPP_DEFINE_BIT(BLK_MEMBER)   /* 0x0400 */                   \
                            WPP_DEFINE_BIT(BLK_RES11)    /* 0x0800 */                   \
                            WPP_DEFINE_BIT(BLK_QUEUES)   /* 0x1000 */                   \
                            WPP_DEFINE_BIT(BLK_MIDI)     /* 0x2000 */)

#include <wpptrace.h>

#define BLK_TRACE_ERROR(...) DoTraceLevelMessage(TRACE_LEVEL_ERROR, BLK_ERROR, __VA_ARGS__)
#define BLK_TRACE_INFO(...) DoTraceLevelMessage(TRACE_LEVEL_INFORMATION, BLK_GENERAL, __VA_ARGS__)
#define BLK_TRACE_VERBOSE(...) DoTraceLevelMessage(TRACE_LEVEL_VERBOSE, BLK_GENERAL, __VA_ARGS__)
#define BLK_TRACE_POWER(...) DoTraceLevelMessage(TRACE_LEVEL_INFORMATION, BLK_POWER, __VA_ARGS__)
#define BLK_TRACE_VALUE(...) DoTraceLevelMessage(TRACE_LEVEL_INFORMATION, BLK_VALUES, __VA_ARGS__)
