/*
 * Builds the list of mode drivers from the registry and keeps at most one of them loaded. The
 * constructor reads each subkey of a maker key whose clsid value names a class with an existing
 * server file, and numbers the entries from 0 in the order they are read. LoadSubDriver picks an
 * entry by its shown name, releases the current driver, then creates and initialises the new one
 * and publishes it through ExchangeLoaded. When that fails, it tries once to reload the previous
 * driver.
 */
#include "sub_driver_list.h"

#include <objbase.h>
#include <string.h>

#include <new>

#include "asio_filter.h"
#include "front_registry.h"
#include "front_trace.h"

namespace {

const char kMakerKey[] = "software\\QMB";

}  // namespace

BOOL FindDriverPath(const char *clsidText)
{
    char wanted[256];
    CopyText(wanted, sizeof(wanted), clsidText);
    // Both sides are lower-cased, since the case of a CLSID key name may differ from the stored
    // value.
    CharLowerA(wanted);
    HKEY classes = nullptr;
    if (RegOpenKeyA(HKEY_CLASSES_ROOT, "clsid", &classes) != ERROR_SUCCESS) return FALSE;
    BOOL found = FALSE;
    char name[256];
    for (DWORD index = 0; RegEnumKeyA(classes, index, name, sizeof(name)) == ERROR_SUCCESS; ++index) {
        CharLowerA(name);
        if (strcmp(name, wanted) != 0) continue;
        // The first equal name decides.
        HKEY key = nullptr, server = nullptr;
        if (RegOpenKeyExA(classes, name, 0, KEY_READ, &key) == ERROR_SUCCESS) {
            if (RegOpenKeyExA(key, "InprocServer32", 0, KEY_READ, &server) == ERROR_SUCCESS) {
                char path[512];
                if (ReadRegStringA(server, nullptr, path, sizeof(path))) {
                    DWORD attributes = GetFileAttributesA(path);
                    // A path that is missing on disk or names a directory leaves the entry out of
                    // the list.
                    found = attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
                }
                RegCloseKey(server);
            }
            RegCloseKey(key);
        }
        break;
    }
    RegCloseKey(classes);
    return found;
}

SubDriverList::SubDriverList(FrontProcessState *state) : state_(state)
{
    HKEY maker = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kMakerKey, 0, KEY_READ, &maker) == ERROR_SUCCESS) {
        char subkey[128];
        for (DWORD index = 0; RegEnumKeyA(maker, index, subkey, sizeof(subkey)) == ERROR_SUCCESS; ++index)
            ReadSubDriverEntry(maker, subkey);
        RegCloseKey(maker);
    }
    if (count_ > 0) {
        // Kept with its thread: only a successful join is left again, and only on this thread.
        comInit_ = CoInitialize(nullptr);
        comThread_ = GetCurrentThreadId();
    }
    DoTraceLevelMessage(TRACE_LEVEL_INFORMATION, TRACE_FRONT, "%d mode drivers listed", (int)count_);
}

SubDriverList::~SubDriverList()
{
    // No call uses a driver any more once it is taken away; each entry holds its driver's reference.
    ExchangeLoaded(state_, nullptr);
    for (SubDriverEntry *e = first_; e; e = e->next) {
        if (!e->driver) continue;
        e->driver->Release();
        e->driver = nullptr;
    }
    while (first_) {
        SubDriverEntry *next = first_->next;
        delete first_;
        first_ = next;
    }
    // Uninitialised only when the constructor's call succeeded (S_FALSE included) and on that same
    // thread, so the CoInitialize calls stay paired.
    if (count_ > 0 && SUCCEEDED(comInit_) && GetCurrentThreadId() == comThread_) CoUninitialize();
}

void SubDriverList::ReadSubDriverEntry(HKEY parent, const char *subkey)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(parent, subkey, 0, KEY_READ, &key) != ERROR_SUCCESS) return;
    char clsidText[256];
    if (!ReadRegStringA(key, "clsid", clsidText, sizeof(clsidText)) || !FindDriverPath(clsidText)) {
        RegCloseKey(key);
        return;
    }
    SubDriverEntry *entry = new (std::nothrow) SubDriverEntry();
    if (!entry) {
        RegCloseKey(key);
        return;
    }
    // Ids follow reading order and entries are appended, so an id equals the list position: the
    // third entry read has id 2.
    entry->id = count_;
    WCHAR wide[256];
    if (MultiByteToWideChar(CP_ACP, 0, clsidText, -1, wide, 256) == 0 || FAILED(CLSIDFromString(wide, &entry->clsid)))
        memset(&entry->clsid, 0, sizeof(entry->clsid));
    char description[256];
    // The description value names the entry; without one, the subkey name is used.
    CopyText(entry->name, sizeof(entry->name),
             ReadRegStringA(key, "description", description, sizeof(description)) ? description : subkey);
    RegCloseKey(key);
    SubDriverEntry **tail = &first_;
    while (*tail) tail = &(*tail)->next;
    *tail = entry;
    ++count_;
}

SubDriverEntry *SubDriverList::Find(LONG id)
{
    for (SubDriverEntry *e = first_; e; e = e->next)
        if (e->id == id) return e;
    return nullptr;
}

LONG SubDriverList::GetSubDriverName(LONG id, char *buffer)
{
    if (!buffer) return SUBDRIVER_NO_BUFFER;
    SubDriverEntry *e = Find(id);
    if (!e) return SUBDRIVER_NOT_FOUND;
    // Names of 32 characters or more become 28 characters, "..." and a NUL, exactly 32 bytes, so a
    // 40-character name shows its first 28; buffers must hold 32 bytes.
    if (strlen(e->name) >= 32) {
        memcpy(buffer, e->name, 28);
        memcpy(buffer + 28, "...", 4);
    } else {
        strcpy(buffer, e->name);
    }
    return 0;
}

HRESULT SubDriverList::OpenSubDriver(LONG id)
{
    SubDriverEntry *e = Find(id);
    if (!e) return SUBDRIVER_NOT_FOUND;
    // An entry holds at most one instance, so a second open cannot replace the driver it already
    // holds.
    if (e->driver) return SUBDRIVER_ALREADY_OPEN;
    IASIO *driver = nullptr;
    // The class id doubles as the interface id, since ASIO drivers answer IASIO under their own
    // CLSID.
    HRESULT hr = CoCreateInstance(e->clsid, nullptr, CLSCTX_INPROC_SERVER, e->clsid, (void **)&driver);
    if (FAILED(hr)) return hr;
    // init reports success as 1; any other result releases the object and leaves the entry closed.
    if (driver->init(nullptr) != 1) {
        driver->Release();
        return SUBDRIVER_NOT_FOUND;
    }
    e->driver = driver;
    // Handed to the forwarders only once its init succeeded.
    ExchangeLoaded(state_, driver);
    return 0;
}

void SubDriverList::ReleaseCurrent()
{
    SubDriverEntry *e = Find(current_);
    // Cleared before the release, so a missing entry or one with no driver still leaves no current
    // one.
    current_ = -1;
    if (!e || !e->driver) return;
    // No call uses it any more when it goes; its release ends it wholly before another is made.
    ExchangeLoaded(state_, nullptr);
    e->driver->Release();
    e->driver = nullptr;
}

BOOL SubDriverList::LoadSubDriver(const char *name)
{
    LONG id = -1;
    char text[32];
    // Matching uses the shown name, so a long name must be given in its cut form with "...".
    for (SubDriverEntry *e = first_; e; e = e->next)
        if (GetSubDriverName(e->id, text) == 0 && strcmp(text, name) == 0) {
            id = e->id;
            break;
        }
    if (id < 0) return FALSE;
    char previous[32] = "";
    // The previous name is kept before ReleaseCurrent clears current_, so the code can fall back
    // to it.
    if (current_ >= 0) GetSubDriverName(current_, previous);
    ReleaseCurrent();
    if (OpenSubDriver(id) == 0) {
        current_ = id;
        DoTraceLevelMessage(TRACE_LEVEL_INFORMATION, TRACE_FRONT, "loaded %s", name);
        return TRUE;
    }
    // Clears the loaded driver again, so no forwarded call reaches a driver after a failed load.
    ExchangeLoaded(state_, nullptr);
    // The retry runs with current_ at -1, so its own `previous` is empty and it cannot recurse
    // again; a name that just failed is not retried.
    if (previous[0] && strcmp(previous, name) != 0) LoadSubDriver(previous);
    return FALSE;
}
