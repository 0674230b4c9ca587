// Debugger output and the software-tracing stand-in: providers, the controller and the sink.
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <string>

#include "internal.h"
#include "wpptrace.h"

namespace standin {
namespace {

struct TraceState {
    std::mutex lock;
    std::vector<std::string> debug;
    bool debugEcho = false;
    std::vector<trace::Provider *> providers;
    struct Setting {
        ULONG flags;
        UCHAR level;
    };
    std::map<std::string, Setting> enabled;  // by GUID text; persists for providers registered later
    std::vector<trace::Record> records;
    bool echo = false;
};

TraceState g_trace;

std::string GuidText(const GUID &g)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

uint32_t HashFile(const char *file)
{
    uint32_t h = 2166136261u;
    for (const char *p = file; p && *p; ++p) h = (h ^ (unsigned char)*p) * 16777619u;
    return h;
}

// printf with the WPP extensions for wide text, counted strings, statuses and GUIDs.
std::string FormatTrace(const char *format, const char *func, va_list ap)
{
    std::string out;
    va_list args;
    va_copy(args, ap);
    for (const char *p = format; *p; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        ++p;
        if (*p == '%') {
            out += '%';
            continue;
        }
        if (*p == '!') {
            const char *end = std::strchr(p + 1, '!');
            if (!end) break;
            std::string kind(p + 1, end);
            p = end;
            char buf[64];
            if (kind == "STATUS") {
                std::snprintf(buf, sizeof buf, "0x%08X", (unsigned)va_arg(args, int));
                out += buf;
            } else if (kind == "GUID") {
                const GUID *g = va_arg(args, const GUID *);
                out += g ? "{" + GuidText(*g) + "}" : "(null)";
            } else if (kind == "FUNC") {
                out += func ? func : "?";
            } else {
                std::snprintf(buf, sizeof buf, "%d", va_arg(args, int));
                out += buf;
            }
            continue;
        }
        std::string spec = "%";
        while (*p && std::strchr("-+ #0123456789.", *p)) spec += *p++;
        if (p[0] == 'w' && p[1] == 's') {
            out += StandinNarrow(va_arg(args, const char16_t *));
            ++p;
            continue;
        }
        if (p[0] == 'w' && p[1] == 'Z') {
            const UNICODE_STRING *u = va_arg(args, const UNICODE_STRING *);
            out += u && u->Buffer ? StandinNarrow(u->Buffer, u->Length / sizeof(WCHAR)) : "(null)";
            ++p;
            continue;
        }
        if ((p[0] == 'l' && p[1] == 's') || p[0] == 'S') {
            out += StandinNarrow(va_arg(args, const char16_t *));
            if (p[0] == 'l') ++p;
            continue;
        }
        bool big = false;
        if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
            big = true;
            p += 3;
        } else if (p[0] == 'l' && p[1] == 'l') {
            big = true;
            p += 2;
        } else if (*p == 'l' || *p == 'h' || *p == 'z') {
            big = *p == 'z';
            ++p;
        }
        char buf[128];
        char conv = *p;
        if (!conv) break;
        switch (conv) {
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'o':
        case 'c':
            if (big) {
                spec += "ll";
                spec += conv;
                std::snprintf(buf, sizeof buf, spec.c_str(), va_arg(args, long long));
            } else {
                spec += conv;
                std::snprintf(buf, sizeof buf, spec.c_str(), va_arg(args, int));
            }
            out += buf;
            break;
        case 'p':
            std::snprintf(buf, sizeof buf, "%p", va_arg(args, void *));
            out += buf;
            break;
        case 's': {
            const char *s = va_arg(args, const char *);
            out += s ? s : "(null)";
            break;
        }
        case 'f':
        case 'g':
        case 'e':
            spec += conv;
            std::snprintf(buf, sizeof buf, spec.c_str(), va_arg(args, double));
            out += buf;
            break;
        default:
            out += spec;
            out += conv;
        }
    }
    va_end(args);
    return out;
}

}  // namespace

std::vector<std::string> DebugOutput()
{
    std::lock_guard<std::mutex> g(g_trace.lock);
    return g_trace.debug;
}

void ClearDebugOutput()
{
    std::lock_guard<std::mutex> g(g_trace.lock);
    g_trace.debug.clear();
}

void SetDebugEcho(bool echo)
{
    std::lock_guard<std::mutex> g(g_trace.lock);
    g_trace.debugEcho = echo;
}

void ResetTrace()
{
    std::lock_guard<std::mutex> g(g_trace.lock);
    g_trace.debug.clear();
    g_trace.records.clear();
    g_trace.enabled.clear();
    g_trace.providers.clear();
}

namespace trace {

void Register(Provider *p)
{
    if (!p) return;
    std::lock_guard<std::mutex> g(g_trace.lock);
    p->registered = true;
    auto it = g_trace.enabled.find(GuidText(p->control));
    p->enabledFlags = it == g_trace.enabled.end() ? 0 : it->second.flags;
    p->enabledLevel = it == g_trace.enabled.end() ? 0 : it->second.level;
    g_trace.providers.push_back(p);
}

void Unregister(Provider *p)
{
    if (!p) return;
    std::lock_guard<std::mutex> g(g_trace.lock);
    p->registered = false;
    p->enabledFlags = 0;
    g_trace.providers.erase(std::remove(g_trace.providers.begin(), g_trace.providers.end(), p), g_trace.providers.end());
}

void Message(const Provider *provider, const char *file, int line, const char *func, UCHAR level, ULONG flagIndex,
             bool, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::string text = FormatTrace(format, func, ap);
    va_end(ap);
    Record r{};
    r.provider = provider->control;
    r.messageSet = HashFile(file);
    r.messageNumber = line;
    r.level = level;
    r.flagIndex = flagIndex;
    r.file = file;
    r.function = func;
    std::snprintf(r.text, sizeof r.text, "%s", text.c_str());
    std::lock_guard<std::mutex> g(g_trace.lock);
    if (g_trace.echo)
        std::fprintf(stderr, "[%s %u:%d L%d F%u] %s\n", provider->name, r.messageSet, line, level, flagIndex, r.text);
    g_trace.records.push_back(r);
}

void EnableProvider(const GUID &control, ULONG flags, UCHAR level)
{
    std::lock_guard<std::mutex> g(g_trace.lock);
    g_trace.enabled[GuidText(control)] = {flags, level};
    for (Provider *p : g_trace.providers)
        if (IsEqualGUID(p->control, control)) {
            p->enabledFlags = flags;
            p->enabledLevel = level;
        }
}

void DisableProvider(const GUID &control) { EnableProvider(control, 0, 0); }

bool IsRegistered(const GUID &control)
{
    std::lock_guard<std::mutex> g(g_trace.lock);
    for (Provider *p : g_trace.providers)
        if (IsEqualGUID(p->control, control)) return true;
    return false;
}

size_t RecordCount()
{
    std::lock_guard<std::mutex> g(g_trace.lock);
    return g_trace.records.size();
}

Record RecordAt(size_t index)
{
    std::lock_guard<std::mutex> g(g_trace.lock);
    return index < g_trace.records.size() ? g_trace.records[index] : Record{};
}

void ClearRecords()
{
    std::lock_guard<std::mutex> g(g_trace.lock);
    g_trace.records.clear();
}

void SetEcho(bool echo)
{
    std::lock_guard<std::mutex> g(g_trace.lock);
    g_trace.echo = echo;
}

}  // namespace trace
}  // namespace standin

using namespace standin;

extern "C" {

ULONG vDbgPrintEx(ULONG, ULONG, PCSTR Format, va_list ap)
{
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, Format, ap);
    std::lock_guard<std::mutex> g(g_trace.lock);
    if (g_trace.debugEcho) std::fputs(buf, stderr);
    g_trace.debug.emplace_back(buf);
    return 0;
}

ULONG DbgPrint(PCSTR Format, ...)
{
    va_list ap;
    va_start(ap, Format);
    vDbgPrintEx(DPFLTR_DEFAULT_ID, DPFLTR_ERROR_LEVEL, Format, ap);
    va_end(ap);
    return 0;
}

ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...)
{
    va_list ap;
    va_start(ap, Format);
    vDbgPrintEx(ComponentId, Level, Format, ap);
    va_end(ap);
    return 0;
}

VOID DbgBreakPoint(void) { Fatal("DbgBreakPoint reached"); }

}  // extern "C"
