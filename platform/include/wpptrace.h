// Software tracing in the WPP manner. A module's trace header defines WPP_CONTROL_GUIDS with
// WPP_DEFINE_CONTROL_GUID(Name, (l, w1, w2, w3, node), WPP_DEFINE_BIT(FLAG) ...) and includes this
// header. WPP_INIT_TRACING registers the module's provider; a message goes out only when a trace
// controller has enabled the provider with the message's flag (and, for leveled messages, at the
// message's level or above). Each source file is one message set, messages are numbered by line.
#pragma once

#include "ntdef.h"

#define TRACE_LEVEL_NONE 0
#define TRACE_LEVEL_CRITICAL 1
#define TRACE_LEVEL_FATAL 1
#define TRACE_LEVEL_ERROR 2
#define TRACE_LEVEL_WARNING 3
#define TRACE_LEVEL_INFORMATION 4
#define TRACE_LEVEL_VERBOSE 5

namespace standin {
namespace trace {

struct Provider {
    GUID control;
    const char *name;
    volatile ULONG enabledFlags;
    volatile UCHAR enabledLevel;
    bool registered;
};

void Register(Provider *provider);
void Unregister(Provider *provider);
// Formats with printf rules plus %ws/%ls/%S (WCHAR text), %wZ (PUNICODE_STRING), %!STATUS!,
// %!GUID! (GUID *), %!FUNC!, %I64d/%I64u/%I64x.
void Message(const Provider *provider, const char *file, int line, const char *func, UCHAR level,
             ULONG flagIndex, bool levelChecked, const char *format, ...);

inline bool Enabled(const Provider *p, ULONG flagIndex, UCHAR level, bool levelChecked)
{
    if (!p || !p->registered) return false;
    if (!(p->enabledFlags & (1u << flagIndex))) return false;
    return !levelChecked || level <= p->enabledLevel;
}

constexpr GUID GuidFromParts(ULONG l, USHORT w1, USHORT w2, USHORT w3, ULONGLONG node)
{
    return GUID{l, w1, w2,
                {(UCHAR)(w3 >> 8), (UCHAR)w3, (UCHAR)(node >> 40), (UCHAR)(node >> 32), (UCHAR)(node >> 24),
                 (UCHAR)(node >> 16), (UCHAR)(node >> 8), (UCHAR)node}};
}

// The module's registered provider (one per module: modules hide their symbols).
inline Provider *g_ModuleProvider = nullptr;

}  // namespace trace
}  // namespace standin

#define WPP_GUID_PARTS_(l, w1, w2, w3, node) \
    standin::trace::GuidFromParts(0x##l, 0x##w1, 0x##w2, 0x##w3, 0x##node##ULL)

#ifdef WPP_CONTROL_GUIDS
#define WPP_DEFINE_BIT(name) WPP_BIT_##name,
#define WPP_DEFINE_CONTROL_GUID(Name, Guid, Bits) \
    enum WppFlagBits_##Name { WPP_BIT_FIRST_##Name = -1, Bits };
WPP_CONTROL_GUIDS
#undef WPP_DEFINE_BIT
#undef WPP_DEFINE_CONTROL_GUID

#define WPP_DEFINE_BIT(name)
#define WPP_DEFINE_CONTROL_GUID(Name, Guid, Bits) \
    static standin::trace::Provider WppControl_##Name = {WPP_GUID_PARTS_ Guid, #Name, 0, 0, false};
WPP_CONTROL_GUIDS
#undef WPP_DEFINE_BIT
#undef WPP_DEFINE_CONTROL_GUID

#define WPP_DEFINE_BIT(name)
#define WPP_DEFINE_CONTROL_GUID(Name, Guid, Bits) &WppControl_##Name,
static inline standin::trace::Provider *WppFirstProviderOfThisFile()
{
    standin::trace::Provider *all[] = {WPP_CONTROL_GUIDS};
    return all[0];
}
#undef WPP_DEFINE_BIT
#undef WPP_DEFINE_CONTROL_GUID

// Kernel mode passes the driver object and registry path, user mode the application name.
#define WPP_INIT_TRACING(...)                                                   \
    do {                                                                        \
        standin::trace::g_ModuleProvider = WppFirstProviderOfThisFile();        \
        standin::trace::Register(standin::trace::g_ModuleProvider);             \
    } while (0)
#define WPP_CLEANUP(...)                                                        \
    do {                                                                        \
        standin::trace::Unregister(standin::trace::g_ModuleProvider);           \
        standin::trace::g_ModuleProvider = nullptr;                             \
    } while (0)
#endif  // WPP_CONTROL_GUIDS

#define WPP_STANDIN_MESSAGE_(level, flag, checked, ...)                                              \
    do {                                                                                            \
        if (standin::trace::Enabled(standin::trace::g_ModuleProvider, WPP_BIT_##flag, (UCHAR)(level), \
                                    (checked)))                                                     \
            standin::trace::Message(standin::trace::g_ModuleProvider, __FILE__, __LINE__, __func__,  \
                                    (UCHAR)(level), WPP_BIT_##flag, (checked), __VA_ARGS__);         \
    } while (0)

// Flag-only messages (the level is informational) and messages checked by flag and level.
#define DoTraceMessage(flag, ...) WPP_STANDIN_MESSAGE_(TRACE_LEVEL_INFORMATION, flag, false, __VA_ARGS__)
#define DoTraceLevelMessage(level, flag, ...) WPP_STANDIN_MESSAGE_(level, flag, true, __VA_ARGS__)
#define TraceEvents(level, flag, ...) WPP_STANDIN_MESSAGE_(level, flag, true, __VA_ARGS__)

namespace standin {
namespace trace {

// The controller and the sink that tests read and the runner prints.
struct Record {
    GUID provider;
    std::uint32_t messageSet;  // per source file
    int messageNumber;         // per message in the file
    UCHAR level;
    ULONG flagIndex;
    const char *file;
    const char *function;
    char text[240];
};
void EnableProvider(const GUID &control, ULONG flags, UCHAR level);
// Whether a module has a provider with this control GUID registered (tracing started, not stopped).
bool IsRegistered(const GUID &control);
void DisableProvider(const GUID &control);
size_t RecordCount();
Record RecordAt(size_t index);
void ClearRecords();
void SetEcho(bool echo);  // print each record to stderr as it arrives

}  // namespace trace
}  // namespace standin
