// Windows check only: what the WPP preprocessor generates for a module's trace header, reduced to
// what the compiler must see. Flag names declared in WPP_CONTROL_GUIDS become enumerators, so a
// message naming an unknown flag fails; a message's arguments are type-checked but not evaluated.
#pragma once

#ifndef TRACE_LEVEL_NONE
#define TRACE_LEVEL_NONE 0
#define TRACE_LEVEL_CRITICAL 1
#define TRACE_LEVEL_FATAL 1
#define TRACE_LEVEL_ERROR 2
#define TRACE_LEVEL_WARNING 3
#define TRACE_LEVEL_INFORMATION 4
#define TRACE_LEVEL_VERBOSE 5
#endif

#ifdef WPP_CONTROL_GUIDS
#define WPP_DEFINE_BIT(name) WPP_BIT_##name,
#define WPP_DEFINE_CONTROL_GUID(Name, Guid, Bits) enum WppFlagBits_##Name { WPP_BIT_FIRST_##Name = -1, Bits };
WPP_CONTROL_GUIDS
#undef WPP_DEFINE_BIT
#undef WPP_DEFINE_CONTROL_GUID
#endif

inline int WppCheckArguments(const char *, ...) { return 0; }

#define WPP_CHECK_MESSAGE_(level, flag, ...) \
    ((void)sizeof((level) + WPP_BIT_##flag + WppCheckArguments(__VA_ARGS__)))
#define DoTraceMessage(flag, ...) WPP_CHECK_MESSAGE_(TRACE_LEVEL_INFORMATION, flag, __VA_ARGS__)
#define DoTraceLevelMessage(level, flag, ...) WPP_CHECK_MESSAGE_(level, flag, __VA_ARGS__)
#define TraceEvents(level, flag, ...) WPP_CHECK_MESSAGE_(level, flag, __VA_ARGS__)
// Kernel mode: (driver object, registry path); user mode: (application name) or nothing.
#define WPP_INIT_TRACING(...) ((void)0)
#define WPP_CLEANUP(...) ((void)0)
