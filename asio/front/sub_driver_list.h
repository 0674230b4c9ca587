// The mode drivers the front driver can load: read from the maker's key, created through COM one at
// a time, with the one loaded kept for every front object of the process.
#pragma once

#include <windows.h>
#include <iasiodrv.h>

#define SUBDRIVER_NAME_CHARS 128
#define SUBDRIVER_NO_BUFFER (-5001)
#define SUBDRIVER_ALREADY_OPEN (-5002)
#define SUBDRIVER_NOT_FOUND (-5003)

struct SubDriverEntry {
    LONG id;
    GUID clsid;
    char name[SUBDRIVER_NAME_CHARS];
    IASIO *driver;
    SubDriverEntry *next;
};

struct FrontProcessState;

// `FindDriverPath`: TRUE when the CLSID text names a registered in-process server whose file exists.
BOOL FindDriverPath(const char *clsidText);

class SubDriverList {
public:
    // Reads the entries; with at least one, joins COM on the calling thread.
    explicit SubDriverList(FrontProcessState *state);
    // Releases every loaded driver; leaves COM when this thread joined it here.
    ~SubDriverList();
    SubDriverList(const SubDriverList &) = delete;
    SubDriverList &operator=(const SubDriverList &) = delete;

    LONG GetSubDriverName(LONG id, char *buffer);  // buffer of 32 bytes
    HRESULT OpenSubDriver(LONG id);
    BOOL LoadSubDriver(const char *name);
    LONG Count() const { return count_; }
    LONG Current() const { return current_; }

private:
    SubDriverEntry *Find(LONG id);
    void ReadSubDriverEntry(HKEY parent, const char *subkey);
    void ReleaseCurrent();

    FrontProcessState *state_;
    SubDriverEntry *first_ = nullptr;
    LONG count_ = 0;
    LONG current_ = -1;
    HRESULT comInit_ = E_FAIL;
    DWORD comThread_ = 0;
};
