// The Wine check's host: loads the package's user-mode PE images with the Windows loader that Wine
// provides and drives them through their exported entry points, COM and the IASIO table, as an
// installer, an ASIO host and the Control Panel would. One line per check: "PASS name" or
// "FAIL name: what was seen".
//
//   host.exe IMAGE-DIR
//
// It is built for x86_64 and loads the 64-bit images: the three ASIO drivers, the co-installer and
// the applet.
#include <windows.h>
#include <cpl.h>
#include <objbase.h>
#include <setupapi.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <map>
#include <string>
#include <vector>

#include <iasiodrv.h>

namespace {

// Counted by Report for each failed check; wmain turns any nonzero count into exit code 1.
int failures = 0;

// Keeps printable ASCII from 0x20 to 0x7E and turns every other code unit into '?', so wide
// registry text and names fit the plain report lines. For example, L"a\tb" becomes "a?b".
std::string Narrow(const std::wstring &text)
{
    std::string out;
    for (wchar_t c : text) out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    return out;
}

// Prints exactly one PASS or FAIL line per check, with `seen` shown only on failure. The flush
// after each line gets the lines already printed out even if a later call into a loaded image ends
// the process.
void Report(const std::string &name, bool ok, const std::string &seen = std::string())
{
    if (ok) {
        std::printf("PASS %s\n", name.c_str());
    } else {
        ++failures;
        std::printf("FAIL %s: %s\n", name.c_str(), seen.c_str());
    }
    std::fflush(stdout);
}

std::string Num(long long v)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%lld", v);
    return text;
}

// Upper-case digits behind "0x", so 255 prints as "0xFF" and a failing HRESULT cast to unsigned
// prints as its eight-digit code.
std::string Hex(unsigned long long v)
{
    char text[32];
    std::snprintf(text, sizeof(text), "0x%llX", v);
    return text;
}

// Shows a C string with its control characters escaped, so "No device\n" is told from "No device".
std::string Quoted(const char *text)
{
    // Bytes outside the printable range fall into one of the two tests whatever the signedness of
    // char, so "No device\n" shows as "No device\n" with a literal backslash-n, and any other
    // control or high byte shows as '?'.
    std::string out = "\"";
    for (const char *p = text; *p; ++p) {
        if (*p == '\n') out += "\\n";
        else if (*p < 0x20 || *p > 0x7E) out += "?";
        else out += *p;
    }
    return out + "\"";
}

// Folds only ASCII A to Z. Snapshot keys pass through here so that key paths and value names
// compare without regard to ASCII case.
std::wstring Lower(std::wstring text)
{
    for (wchar_t &c : text)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    return text;
}

// ---- registry snapshots ------------------------------------------------------------------------
// Keys and values below the given roots, keyed by the lower-cased key path (and value name); what a
// value holds is its type and data. The whole software store is too large to walk for each step, so
// the keys a registration may write are walked whole and their parents one level deep (a key added
// beside them shows as well).
using Snapshot = std::map<std::wstring, std::wstring>;

// Strings become "sz:" followed by the text, with trailing NULs dropped, so a stored terminator
// does not change the comparison. Every other type becomes "type" plus its number and its bytes in
// hex; a REG_DWORD of 1 reads "type4:01000000". REG_SZ and REG_EXPAND_SZ both map to "sz:", so a
// change between those two types alone is not seen.
std::wstring ValueText(DWORD type, const std::vector<BYTE> &data, DWORD size)
{
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
        // Dividing by the character size drops an odd trailing byte.
        std::wstring text(reinterpret_cast<const wchar_t *>(data.data()), size / sizeof(wchar_t));
        while (!text.empty() && text.back() == L'\0') text.pop_back();
        return L"sz:" + text;
    }
    std::wstring out = L"type" + std::to_wstring(type) + L":";
    for (DWORD i = 0; i < size; ++i) {
        wchar_t byte[4];
        std::swprintf(byte, 4, L"%02x", data[i]);
        out += byte;
    }
    return out;
}

// Records the key itself as "<key>" and each value as "path :: name", then descends while depth is
// above zero. At depth zero the subkeys are only listed as "<key>", without their values or
// children.
void Walk(HKEY key, const std::wstring &path, int depth, Snapshot &out)
{
    out[Lower(path)] = L"<key>";
    // Both buffers are allocated once and shared by every call, including the recursive ones.
    static std::vector<wchar_t> name(16384);
    static std::vector<BYTE> data(65536);
    for (DWORD i = 0;; ++i) {
        DWORD nameLength = static_cast<DWORD>(name.size());
        DWORD size = static_cast<DWORD>(data.size()) - 4;
        DWORD type = 0;
        LONG rc = RegEnumValueW(key, i, name.data(), &nameLength, nullptr, &type, data.data(), &size);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        // A value that cannot be read into the buffer, for example one larger than it, is left out
        // and enumeration goes on with the next index.
        if (rc != ERROR_SUCCESS) continue;
        out[Lower(path) + L" :: " + Lower(std::wstring(name.data(), nameLength))] = ValueText(type, data, size);
    }
    // Subkey names are copied out before any recursion, because a nested call overwrites the
    // shared name buffer.
    std::vector<std::wstring> subkeys;
    for (DWORD i = 0;; ++i) {
        DWORD nameLength = static_cast<DWORD>(name.size());
        LONG rc = RegEnumKeyExW(key, i, name.data(), &nameLength, nullptr, nullptr, nullptr, nullptr);
        // Any error ends the listing, not only ERROR_NO_MORE_ITEMS.
        if (rc != ERROR_SUCCESS) break;
        subkeys.emplace_back(name.data(), nameLength);
    }
    for (const std::wstring &sub : subkeys) {
        if (depth == 0) {
            out[Lower(path + L"\\" + sub)] = L"<key>";
            continue;
        }
        HKEY child;
        // A subkey that cannot be opened for reading is left out together with everything below
        // it.
        if (RegOpenKeyExW(key, sub.c_str(), 0, KEY_READ, &child) != ERROR_SUCCESS) continue;
        Walk(child, path + L"\\" + sub, depth - 1, out);
        RegCloseKey(child);
    }
}

// What a registration of `clsid` under the maker's and the ASIO key can touch: the machine's and the
// user's software keys and class lists one level deep, the class and those two keys whole.
Snapshot TakeSnapshot(const GUID &clsid)
{
    // The braced GUID form is 38 characters plus the NUL, which fits in 40.
    wchar_t text[40];
    StringFromGUID2(clsid, text, 40);
    const std::wstring classKey = std::wstring(L"Software\\Classes\\CLSID\\") + text;
    Snapshot out;
    // Depth 0 rows list a parent's direct children, so a key added beside the watched ones still
    // shows. Depth 64 rows walk the whole tree. Rows overlap: Software lists the maker's key, and
    // that key's own row walks it. Both write the same "<key>" entry, so the overlap does not
    // change the result.
    const struct {
        HKEY root;
        const wchar_t *rootName;
        std::wstring path;
        int depth;
    } roots[] = {
        {HKEY_LOCAL_MACHINE, L"HKLM\\", L"Software", 0},
        {HKEY_LOCAL_MACHINE, L"HKLM\\", L"Software\\Classes", 0},
        {HKEY_LOCAL_MACHINE, L"HKLM\\", L"Software\\Classes\\CLSID", 0},
        {HKEY_LOCAL_MACHINE, L"HKLM\\", classKey, 64},
        {HKEY_LOCAL_MACHINE, L"HKLM\\", L"Software\\QMB", 64},
        {HKEY_LOCAL_MACHINE, L"HKLM\\", L"Software\\ASIO", 64},
        {HKEY_CURRENT_USER, L"HKCU\\", L"Software", 0},
        {HKEY_CURRENT_USER, L"HKCU\\", L"Software\\Classes", 0},
        {HKEY_CURRENT_USER, L"HKCU\\", L"Software\\Classes\\CLSID", 0},
        {HKEY_CURRENT_USER, L"HKCU\\", classKey, 64},
    };
    for (const auto &r : roots) {
        HKEY key;
        // A root that does not exist yet is skipped. A key created by registration therefore
        // appears only in the later snapshot, through its parent's listing and its own walk.
        if (RegOpenKeyExW(r.root, r.path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
        Walk(key, r.rootName + r.path, r.depth, out);
        RegCloseKey(key);
    }
    return out;
}

// Entries added or changed from `before` to `after`, and entries removed (their value "<removed>").
Snapshot Difference(const Snapshot &before, const Snapshot &after)
{
    // With before {a:1, b:2} and after {a:1, b:3, c:4}, the result is {b:3, c:4}. If b were
    // missing from after instead, it would appear as b:"<removed>".
    Snapshot out;
    for (const auto &[name, value] : after) {
        auto it = before.find(name);
        if (it == before.end() || it->second != value) out[name] = value;
    }
    for (const auto &[name, value] : before)
        if (!after.count(name)) out[name] = L"<removed>";
    return out;
}

// Lists the entries of `got` that `wanted` lacks or holds with another value as "unexpected", then
// the entries of `wanted` that `got` lacks or differs on as "missing". The count is shared, so at
// most six lines appear in all. A value mismatch shows in both lists.
std::string Describe(const Snapshot &wanted, const Snapshot &got)
{
    std::string out;
    int shown = 0;
    for (const auto &[name, value] : got) {
        auto it = wanted.find(name);
        if (it != wanted.end() && it->second == value) continue;
        if (shown++ < 6) out += "unexpected " + Narrow(name) + " = " + Narrow(value) + "; ";
    }
    for (const auto &[name, value] : wanted) {
        auto it = got.find(name);
        if (it != got.end() && it->second == value) continue;
        if (shown++ < 6) out += "missing " + Narrow(name) + " = " + Narrow(value) + "; ";
    }
    return out;
}

// ---- images --------------------------------------------------------------------------------------
std::wstring imageDir;

// `module` stays null when loading failed. Entry then returns nullptr, as it does for a name that
// is not exported, so callers only need to test the returned pointer.
struct Image {
    std::wstring path;
    HMODULE module = nullptr;
    template <typename F> F Entry(const char *name) const
    {
        return module ? reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(module, name))) : nullptr;
    }
};

// Always returns the Image, even when loading failed, and reports the load as a check of its own.
// Callers test `module` before going on.
Image Load(const std::string &label, const wchar_t *file)
{
    Image image;
    image.path = imageDir + L"\\" + file;
    image.module = LoadLibraryW(image.path.c_str());
    Report(label + ": the loader loads " + Narrow(file), image.module != nullptr,
           "LoadLibraryW failed, error " + Num(GetLastError()));
    return image;
}

std::wstring GuidText(const GUID &id)
{
    wchar_t text[40];
    StringFromGUID2(id, text, 40);
    return text;
}

// ---- ASIO drivers --------------------------------------------------------------------------------
void NoSwitch(LONG, ASIOBool) {}
// The callbacks do nothing; they exist so that createBuffers receives a complete, non-null
// callback table. NoTimeInfo hands back the record it was given.
void NoRate(ASIOSampleRate) {}
LONG NoMessage(LONG, LONG, void *, double *) { return 0; }
ASIOTime *NoTimeInfo(ASIOTime *params, LONG, ASIOBool) { return params; }

// One row per ASIO image. The expected answers of the no-device checks differ between the two mode
// drivers and the front driver.
struct AsioDriver {
    std::string label;
    const wchar_t *file;
    GUID clsid;
    std::wstring name;              // the name under the COM class and the maker's or ASIO key
    const wchar_t *registryParent;  // HKLM\Software\... holding the {name} key
    std::string initText;           // getErrorMessage after init without a device
    bool mode;                      // a mode driver (getDriverName and the LOADED rules); else the front
    ASIOError canInputMonitor;      // future(kAsioCanInputMonitor) without a device
};

// What DllRegisterServer must add: the COM class with its in-process server and threading model, and
// the {name} key with the CLSID and description under the maker's or the ASIO key (created when missing).
Snapshot RegistrationEntries(const AsioDriver &d, const Snapshot &before)
{
    // Builds the exact difference that registration should cause, using the same lower-case key
    // paths and "path :: name" form that Walk produces. The default value of a key appears as "key
    // :: " with an empty name.
    Snapshot want;
    std::wstring clsid = GuidText(d.clsid);
    std::wstring classKey = L"hklm\\software\\classes\\clsid\\" + Lower(clsid);
    want[classKey] = L"<key>";
    want[classKey + L" :: "] = L"sz:" + d.name;
    want[classKey + L"\\inprocserver32"] = L"<key>";
    want[classKey + L"\\inprocserver32 :: "] = L"sz:" + Lower(imageDir + L"\\" + d.file);
    want[classKey + L"\\inprocserver32 :: threadingmodel"] = L"sz:Apartment";
    std::wstring parent = Lower(std::wstring(L"hklm\\software\\") + d.registryParent);
    // The parent key is expected only when it was absent before. An existing key's "<key>" entry
    // does not change, so Difference would not show it.
    if (!before.count(parent)) want[parent] = L"<key>";
    std::wstring own = parent + L"\\" + Lower(d.name);
    want[own] = L"<key>";
    want[own + L" :: clsid"] = L"sz:" + clsid;
    want[own + L" :: description"] = L"sz:" + d.name;
    return want;
}

using DllEntry = HRESULT(STDAPICALLTYPE *)();
using GetClassObject = HRESULT(STDAPICALLTYPE *)(REFCLSID, REFIID, void **);

// Checks four things in order. The first registration must answer S_OK and write exactly
// RegistrationEntries. A second registration must change nothing. Unregistration must return the
// registry to `before`, except for a parent key it created. With keepRegistered, the driver is
// registered once more at the end and its result is not checked.
void CheckRegistration(const AsioDriver &d, const Image &image, bool keepRegistered)
{
    auto reg = image.Entry<DllEntry>("DllRegisterServer");
    auto unreg = image.Entry<DllEntry>("DllUnregisterServer");
    if (!reg || !unreg) {
        Report(d.label + ": DllRegisterServer and DllUnregisterServer exported", false, "not found");
        return;
    }
    Snapshot before = TakeSnapshot(d.clsid);
    HRESULT hr = reg();
    Snapshot registered = TakeSnapshot(d.clsid);
    Report(d.label + ": DllRegisterServer answers 0", hr == S_OK, Hex(static_cast<unsigned long>(hr)));
    Snapshot want = RegistrationEntries(d, before);
    Snapshot got = Difference(before, registered);
    Report(d.label + ": DllRegisterServer writes the COM class (InprocServer32 naming the module, ThreadingModel "
                         "Apartment) and " + Narrow(d.registryParent) + "\\" + Narrow(d.name) + " with CLSID and Description",
           got == want, Describe(want, got));
    hr = reg();
    Report(d.label + ": a second DllRegisterServer leaves the registration as it was",
           hr == S_OK && Difference(registered, TakeSnapshot(d.clsid)).empty(), Hex(static_cast<unsigned long>(hr)));
    hr = unreg();
    // Compares against the state before the first registration, so only entries not restored to
    // that state remain in `removed`.
    Snapshot removed = Difference(before, TakeSnapshot(d.clsid));
    Snapshot stays;  // the parent key created by the registration is shared and stays
    std::wstring parent = Lower(std::wstring(L"hklm\\software\\") + d.registryParent);
    if (!before.count(parent)) stays[parent] = L"<key>";
    Report(d.label + ": DllUnregisterServer removes exactly what registration wrote (" + Narrow(d.registryParent) +
               " itself stays)",
           hr == S_OK && removed == stays, Hex(static_cast<unsigned long>(hr)) + "; " + Describe(stays, removed));
    if (keepRegistered) reg();
}

// Walks the COM path a host takes: the class factory, the driver object, a second-instance test
// for mode drivers, name and version, init without a device, every other IASIO call, the last
// Release and DllCanUnloadNow. The factory is released before the driver's calls, so once the
// driver's last reference is gone, nothing from the image is held any longer.
void CheckAsioDriver(const AsioDriver &d, const Image &image)
{
    auto getClassObject = image.Entry<GetClassObject>("DllGetClassObject");
    auto canUnload = image.Entry<DllEntry>("DllCanUnloadNow");
    if (!getClassObject || !canUnload) {
        Report(d.label + ": DllGetClassObject and DllCanUnloadNow exported", false, "not found");
        return;
    }
    IClassFactory *factory = nullptr;
    HRESULT hr = getClassObject(d.clsid, IID_IClassFactory, reinterpret_cast<void **>(&factory));
    Report(d.label + ": DllGetClassObject gives the class factory", SUCCEEDED(hr) && factory,
           Hex(static_cast<unsigned long>(hr)));
    if (!factory) return;
    IASIO *driver = nullptr;
    // The class id is passed as the interface id too, the way ASIO hosts ask for the driver
    // object.
    hr = factory->CreateInstance(nullptr, d.clsid, reinterpret_cast<void **>(&driver));
    Report(d.label + ": CreateInstance with the CLSID as interface id gives the driver", SUCCEEDED(hr) && driver,
           Hex(static_cast<unsigned long>(hr)));
    if (!driver) {
        factory->Release();
        return;
    }
    // A mode driver allows one object per process. While the first object is alive, a second
    // CreateInstance must fail and leave the pointer null.
    if (d.mode) {
        IUnknown *second = nullptr;
        hr = factory->CreateInstance(nullptr, d.clsid, reinterpret_cast<void **>(&second));
        Report(d.label + ": a second driver object in the process is refused", FAILED(hr) && !second,
               Hex(static_cast<unsigned long>(hr)));
        if (second) second->Release();
    }
    factory->Release();

    char text[128];
    // The fill pattern shows whether the driver wrote a terminated name. The memchr test runs
    // first, so `text` is read as a C string only when a NUL lies within the first 32 bytes;
    // otherwise the 128-byte buffer holds no terminator at all.
    std::memset(text, 0x5A, sizeof(text));
    driver->getDriverName(text);
    if (d.mode) {
        std::string want = Narrow(d.name);
        Report(d.label + ": getDriverName gives " + Quoted(want.c_str()),
               std::memchr(text, 0, 32) && want == text, std::memchr(text, 0, 32) ? Quoted(text) : "no NUL in 32 bytes");
    } else {
        // Without a mode driver the host is given the front's own registered name, not its buffer back.
        std::string want = Narrow(d.name);
        Report(d.label + ": getDriverName without a mode driver gives its registered name " + Quoted(want.c_str()),
               std::memchr(text, 0, 32) && want == text, std::memchr(text, 0, 32) ? Quoted(text) : "no NUL in 32 bytes");
    }
    LONG version = driver->getDriverVersion();
    // Mode drivers report version 1. The front driver, with no mode driver to ask, answers
    // ASE_NotPresent as its version.
    LONG wantVersion = d.mode ? 1 : ASE_NotPresent;
    Report(d.label + ": getDriverVersion answers " + Num(wantVersion), version == wantVersion, Num(version));

    ASIOBool initialised = driver->init(nullptr);
    std::memset(text, 0x5A, sizeof(text));
    // The buffer ends in a NUL even if getErrorMessage writes nothing, so the comparison stops
    // within the 128 bytes.
    text[sizeof(text) - 1] = 0;
    driver->getErrorMessage(text);
    // init must answer 0, and the message must equal initText exactly. That includes the trailing
    // newline of the isochronous driver and the empty text of the bulk driver.
    Report(d.label + ": init without a device answers 0 with " + Quoted(d.initText.c_str()),
           initialised == 0 && d.initText == text, "init " + Num(initialised) + ", text " + Quoted(text));

    // Every other call, as a driver without a device answers it.
    LONG a = 0, b = 0, c = 0, g = 0;
    ASIOSampleRate rate = 0;
    ASIOClockSource clocks[2] = {};
    LONG clockCount = 2;
    ASIOSamples position = {};
    ASIOTimeStamp stamp = {};
    ASIOChannelInfo info = {};
    // Two output buffers, channels 0 and 1, are prepared for createBuffers.
    ASIOBufferInfo buffers[2] = {};
    buffers[0].isInput = ASIOFalse;
    buffers[1].isInput = ASIOFalse;
    buffers[1].channelNum = 1;
    ASIOCallbacks callbacks = {NoSwitch, NoRate, NoMessage, NoTimeInfo};
    ASIOIoFormat pcm = {};
    ASIOIoFormat dsd = {};
    dsd.FormatType = kASIODSDFormat;
    const ASIOError np = ASE_NotPresent;
    struct Call {
        const char *name;
        ASIOError got, want;
    };
    // A braced list evaluates its elements from left to right, so the calls reach the driver in
    // the order written and each result is paired with its name.
    std::vector<Call> calls = {
        {"getChannels", driver->getChannels(&a, &b), np},
        {"getLatencies", driver->getLatencies(&a, &b), np},
        {"getBufferSize", driver->getBufferSize(&a, &b, &c, &g), np},
        {"canSampleRate(44100)", driver->canSampleRate(44100.0), np},
        {"getSampleRate", driver->getSampleRate(&rate), np},
        {"setSampleRate(48000)", driver->setSampleRate(48000.0), np},
        {"getClockSources", driver->getClockSources(clocks, &clockCount), np},
        {"setClockSource(0)", driver->setClockSource(0), np},
        {"getSamplePosition", driver->getSamplePosition(&position, &stamp), np},
        {"getChannelInfo", driver->getChannelInfo(&info), np},
        {"disposeBuffers", driver->disposeBuffers(), np},
        {"start", driver->start(), np},
        {"stop", driver->stop(), np},
        {"outputReady", driver->outputReady(), d.mode ? ASE_OK : np},
        {"controlPanel (no panel path stored)", driver->controlPanel(), d.mode ? ASE_OK : np},
        {"future(kAsioCanTimeInfo)", driver->future(kAsioCanTimeInfo, nullptr), d.mode ? ASE_SUCCESS : np},
        {"future(kAsioCanInputMonitor)", driver->future(kAsioCanInputMonitor, nullptr), d.canInputMonitor},
        {"future(12)", driver->future(12, nullptr), d.mode ? ASE_InvalidParameter : np},
        {"future(kAsioCanDoIoFormat, PCM)", driver->future(kAsioCanDoIoFormat, &pcm), d.mode ? ASE_SUCCESS : np},
        {"future(kAsioCanDoIoFormat, DSD)", driver->future(kAsioCanDoIoFormat, &dsd),
         d.mode ? ASE_InvalidParameter : np},
    };
    // The isochronous driver and the front refuse buffers before init; the bulk driver's createBuffers
    // tests no state and finds no device channel.
    calls.push_back({"createBuffers", driver->createBuffers(buffers, 2, 512, &callbacks), np});
    std::string wrong;
    for (const Call &call : calls)
        if (call.got != call.want)
            wrong += std::string(call.name) + " answered " + Num(call.got) + " (wanted " + Num(call.want) + "); ";
    // The check's name carries the number of calls made, currently 21.
    Report(d.label + ": the other IASIO calls without a device answer as documented (" + Num(calls.size()) + " calls)",
           wrong.empty(), wrong);

    // The driver holds the only remaining reference, because the factory was released earlier.
    // This Release must therefore answer 0 before DllCanUnloadNow can answer S_OK.
    ULONG left = driver->Release();
    Report(d.label + ": the last Release answers 0", left == 0, Num(left));
    hr = canUnload();
    Report(d.label + ": DllCanUnloadNow answers S_OK", hr == S_OK, Hex(static_cast<unsigned long>(hr)));
}

// ---- applet --------------------------------------------------------------------------------------
using CplEntry = LONG(APIENTRY *)(HWND, UINT, LPARAM, LPARAM);

// Sends the messages in the order Control Panel does: CPL_INIT, CPL_GETCOUNT, CPL_INQUIRE,
// CPL_NEWINQUIRE, CPL_SELECT, CPL_DBLCLK, CPL_STOP, CPL_EXIT. After that, the image is freed.
void CheckApplet(const std::string &label)
{
    Image image = Load(label, L"zelasio.cpl");
    auto applet = image.Entry<CplEntry>("CPlApplet");
    if (!applet) {
        Report(label + ": CPlApplet exported", false, "not found");
        return;
    }
    const std::wstring title = L"KESTRAVO N-2 USB Audio Control Panel";
    Report(label + ": CPL_INIT answers 1", applet(nullptr, CPL_INIT, 0, 0) == 1);
    LONG count = applet(nullptr, CPL_GETCOUNT, 0, 0);
    Report(label + ": CPL_GETCOUNT answers 1", count == 1, Num(count));

    CPLINFO info;
    // Any field the applet leaves unwritten keeps the 0x5A bytes and fails the check on ids 101 to
    // 103 and data 0.
    std::memset(&info, 0x5A, sizeof(info));
    LONG answer = applet(nullptr, CPL_INQUIRE, 0, reinterpret_cast<LPARAM>(&info));
    Report(label + ": CPL_INQUIRE answers 0 with icon 101, name 102, information 103, data 0",
           answer == 0 && info.idIcon == 101 && info.idName == 102 && info.idInfo == 103 && info.lData == 0,
           "answer " + Num(answer) + ", icon " + Num(info.idIcon) + ", name " + Num(info.idName) + ", info " +
               Num(info.idInfo) + ", data " + Num(static_cast<long long>(info.lData)));

    // What Control Panel shows: the strings and the icon loaded from the image by those ids.
    wchar_t text[128] = {};
    // LoadStringW answers the number of characters copied, 0 when no such string exists. The name
    // and the information text are both expected to equal the same title.
    int length = LoadStringW(image.module, info.idName, text, 128);
    Report(label + ": the item's name loads from the image's string " + Num(info.idName),
           length > 0 && title == text, length > 0 ? Narrow(text) : "no string, error " + Num(GetLastError()));
    std::memset(text, 0, sizeof(text));
    length = LoadStringW(image.module, info.idInfo, text, 128);
    Report(label + ": the item's information text loads from the image's string " + Num(info.idInfo),
           length > 0 && title == text, length > 0 ? Narrow(text) : "no string, error " + Num(GetLastError()));
    HICON icon = LoadIconW(image.module, MAKEINTRESOURCEW(info.idIcon));
    Report(label + ": the item's icon loads from the image's icon group " + Num(info.idIcon), icon != nullptr,
           "no icon, error " + Num(GetLastError()));
    // MAKELANGID of Japanese (0x11) and the Japan sublanguage (1) gives 0x411, which is 1041.
    const WORD japanese = MAKELANGID(LANG_JAPANESE, SUBLANG_JAPANESE_JAPAN);
    bool iconLang = FindResourceExW(image.module, RT_GROUP_ICON, MAKEINTRESOURCEW(info.idIcon), japanese) != nullptr;
    // String resources are stored in blocks of 16, and string id n lives in block n/16+1. The name
    // id 102 therefore lies in block 7.
    bool stringLang = FindResourceExW(image.module, RT_STRING, MAKEINTRESOURCEW(info.idName / 16 + 1), japanese) != nullptr;
    Report(label + ": the icon group and the string table are in language 1041", iconLang && stringLang,
           std::string("icon group ") + (iconLang ? "found" : "missing") + ", strings " + (stringLang ? "found" : "missing"));

    // CPL_NEWINQUIRE is not answered: Control Panel then takes CPL_INQUIRE's resource ids.
    NEWCPLINFOW fresh;
    std::memset(&fresh, 0x5A, sizeof(fresh));
    answer = applet(nullptr, CPL_NEWINQUIRE, 0, reinterpret_cast<LPARAM>(&fresh));
    bool untouched = true;
    // The record counts as untouched only if every byte still holds the 0x5A fill.
    for (size_t i = 0; i < sizeof(fresh); ++i) untouched &= reinterpret_cast<const BYTE *>(&fresh)[i] == 0x5A;
    Report(label + ": CPL_NEWINQUIRE answers 0 and leaves the record to CPL_INQUIRE's resources", answer == 0 && untouched,
           "answer " + Num(answer) + (untouched ? "" : ", record written"));

    answer = applet(nullptr, CPL_SELECT, 0, 0);
    Report(label + ": CPL_SELECT answers 0", answer == 0, Num(answer));
    answer = applet(nullptr, CPL_DBLCLK, 0, 0);
    Report(label + ": CPL_DBLCLK without a stored panel path answers 0", answer == 0, Num(answer));
    answer = applet(nullptr, CPL_STOP, 0, 0);
    Report(label + ": CPL_STOP answers 0", answer == 0, Num(answer));
    answer = applet(nullptr, CPL_EXIT, 0, 0);
    Report(label + ": CPL_EXIT answers 0", answer == 0, Num(answer));
    // GetLastError tells something only when FreeLibrary fails; on success the reported number
    // goes unused.
    Report(label + ": the loader unloads the applet", FreeLibrary(image.module) != 0, Num(GetLastError()));
}

// ---- co-installer --------------------------------------------------------------------------------
// Wine 8's SetupAPI has no SetupDiGetDriverInstallParamsW (a stub that ends the process), so the
// candidate walk over a built driver list cannot run here; the set's device has no candidate list
// and the codes are answered on it.
using CoInstaller = DWORD(CALLBACK *)(DI_FUNCTION, HDEVINFO, PSP_DEVINFO_DATA, PCOINSTALLER_CONTEXT_DATA);

// Creates a device information set with one generated device and offers DIF_SELECTBESTCOMPATDRV
// with and without the device. No driver node may appear. Every code from DIF_SELECTDEVICE to 0x26
// follows, plus 0x1234, and each must answer NO_ERROR. The zeroed context data stands for a first,
// pre-processing call.
void CheckCoInstaller()
{
    const std::string label = "co-installer";
    Image image = Load(label, L"kestravo_n2_blk_coinst.dll");
    auto entry = image.Entry<CoInstaller>("CoInstallerEntryPoint");
    if (!entry) {
        Report(label + ": CoInstallerEntryPoint exported", false, "not found");
        return;
    }
    GUID media = {0x4d36e96c, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
    HDEVINFO set = SetupDiCreateDeviceInfoList(&media, nullptr);
    SP_DEVINFO_DATA device = {};
    device.cbSize = sizeof(device);
    bool made = set != INVALID_HANDLE_VALUE &&
                SetupDiCreateDeviceInfoW(set, L"MEDIA", &media, nullptr, nullptr, DICD_GENERATE_ID, &device);
    Report(label + ": SetupAPI makes a device information set with one device", made, "error " + Hex(GetLastError()));
    if (!made) {
        if (set != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set);
        return;
    }
    COINSTALLER_CONTEXT_DATA context = {};
    DWORD withDevice = entry(DIF_SELECTBESTCOMPATDRV, set, &device, &context);
    DWORD withoutDevice = entry(DIF_SELECTBESTCOMPATDRV, set, nullptr, &context);
    SP_DRVINFO_DATA_V2_W node = {};
    node.cbSize = sizeof(node);
    // noNode is true when enumerating the first compatible driver fails, that is, when the
    // co-installer built no driver list.
    bool noNode = !SetupDiEnumDriverInfoW(set, &device, SPDIT_COMPATDRIVER, 0, &node);
    Report(label + ": DIF_SELECTBESTCOMPATDRV without candidates answers NO_ERROR for the device and for the set",
           withDevice == NO_ERROR && withoutDevice == NO_ERROR && noNode,
           "answers " + Num(withDevice) + " and " + Num(withoutDevice) + (noNode ? "" : ", a driver node appeared"));

    // DIF_INSTALLDEVICE, every other code the installation sends and an unknown one.
    std::string wrong;
    std::vector<DI_FUNCTION> codes;
    // DIF_SELECTDEVICE is 1, so the range gives 38 codes. Without DIF_SELECTBESTCOMPATDRV that is
    // 37, and with 0x1234 the list holds 38 in all.
    for (DI_FUNCTION code = DIF_SELECTDEVICE; code <= 0x26; ++code)
        if (code != DIF_SELECTBESTCOMPATDRV) codes.push_back(code);
    codes.push_back(0x1234);
    for (DI_FUNCTION code : codes) {
        DWORD got = entry(code, set, &device, &context);
        if (got != NO_ERROR) wrong += "code " + Hex(code) + " answered " + Num(got) + "; ";
    }
    Report(label + ": DIF_INSTALLDEVICE and every other code (" + Num(codes.size()) + ") answer NO_ERROR",
           wrong.empty(), wrong);
    // The device and then the set are released before the image is freed.
    SetupDiDeleteDeviceInfo(set, &device);
    SetupDiDestroyDeviceInfoList(set);
    Report(label + ": the loader unloads the co-installer", FreeLibrary(image.module) != 0, Num(GetLastError()));
}

}  // namespace

// Exit code 2 means bad usage, 1 means at least one FAIL line, 0 means every check passed. The
// mode drivers are checked and left registered before the front driver is checked, and they are
// unregistered only after the front driver's check. The co-installer and the applet are checked
// last.
int wmain(int argc, wchar_t **argv)
{
    if (argc < 2) {
        std::printf("FAIL usage: host.exe IMAGE-DIR\n");
        return 2;
    }
    imageDir = argv[1];
    while (!imageDir.empty() && imageDir.back() == L'\\') imageDir.pop_back();
    // COM must be initialised before the factories, CreateInstance and StringFromGUID2 run. Its
    // result is not checked.
    CoInitialize(nullptr);
    const AsioDriver iso = {"iso ASIO driver (x64)",
                            L"kestravo_n2_asio_iso.dll",
                            {0x3EE94DBE, 0x2A02, 0x4137, {0xB1, 0x51, 0x1F, 0x73, 0x6A, 0xEB, 0x8F, 0x65}},
                            L"KESTRAVO N-2 USB Audio (Isoch)",
                            L"QMB",
                            "No device\n",
                            true,
                            ASE_SUCCESS};
    const AsioDriver bulk = {"bulk ASIO driver (x64)",
                             L"kestravo_n2_asio_blk.dll",
                             {0x809FC08C, 0xD4D9, 0x4B1C, {0xA1, 0x33, 0xAA, 0x41, 0x13, 0x0D, 0x88, 0x0D}},
                             L"KESTRAVO N-2 USB Audio (Bulk)",
                             L"QMB",
                             "",
                             true,
                             ASE_NotPresent};
    const AsioDriver front = {"front ASIO driver (x64)",
                              L"kestravo_n2_asio.dll",
                              {0x9105881A, 0xC47C, 0x4EC4, {0xB2, 0x96, 0xE2, 0x69, 0x39, 0xBB, 0xD5, 0x65}},
                              L"KESTRAVO N-2 USB Audio",
                              L"ASIO",
                              "No device found.",
                              false,
                              ASE_NotPresent};
    // The mode drivers stay registered for the front driver, which finds them under the maker's key and
    // creates them through COM (each then fails its init: no device).
    std::vector<Image> modeImages;
    // A mode image that failed to load stays in the list with a null module. Its registration and
    // driver checks are skipped, and Entry later returns nullptr for it.
    for (const AsioDriver *d : {&iso, &bulk}) {
        modeImages.push_back(Load(d->label, d->file));
        if (!modeImages.back().module) continue;
        CheckRegistration(*d, modeImages.back(), true);
        CheckAsioDriver(*d, modeImages.back());
    }
    Image frontImage = Load(front.label, front.file);
    if (frontImage.module) {
        CheckRegistration(front, frontImage, false);
        CheckAsioDriver(front, frontImage);
    }
    // Unregistering the mode drivers only now keeps them registered while the front driver's check
    // runs.
    for (const Image &image : modeImages)
        if (auto unreg = image.Entry<DllEntry>("DllUnregisterServer")) unreg();
    CheckCoInstaller();
    CheckApplet("applet (x64)");
    CoUninitialize();
    return failures ? 1 : 0;
}
