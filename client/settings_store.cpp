#include "settings_store.h"

#include "client_trace.h"
#include "registry_text.h"

const SettingEntry SettingsTable[5] = {
    {SettingUnnamed, TEXT(""), REG_SZ, 128, 1},
    {SettingBufferSizeIndex, TEXT("buffer_size_index"), REG_DWORD, 4, 0},
    {SettingSamplingRate, TEXT("sampling_rate"), REG_DWORD, 4, 0},
    {SettingSelected, TEXT("selected"), REG_SZ, 128, 0},
    {SettingTransferMode, TEXT("xfermode"), REG_DWORD, 4, 0},
};

// "selected" is created as 256 zero bytes, twice the row's size, so a fresh key reads as no device.
static const SettingDefault kDefaults[] = {
    {SettingSelected, 0, 256},
    {SettingBufferSizeIndex, 7, 0},
    {SettingSamplingRate, 44100, 0},
    {SettingTransferMode, 0, 0},
};

const SettingsSchema SettingsSchemaDefault = {SettingsTable, 5, kDefaults, 4};

const SettingEntry *CmnRegUtil::FindRow(LONG id) const
{
    for (size_t i = 0; i < schema_.rowCount; ++i)
        if (schema_.rows[i].id == id) return &schema_.rows[i];
    return nullptr;
}

LONG CmnRegUtil::ReadValue(LONG id, void *buffer, DWORD length)
{
    if (!buffer || length == 0) {
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_CLIENT, "ReadValue(%d): no buffer", id);
        return SETTINGS_BAD_ARGUMENTS;
    }
    HKEY key = nullptr;
    LONG err = RegOpenKeyExW(HKEY_CURRENT_USER, SETTINGS_KEY_PATH, 0, KEY_READ | KEY_WOW64_64KEY, &key);
    if (err == ERROR_FILE_NOT_FOUND) {
        if (!CreateKeyWithDefaults()) return SETTINGS_KEY_NOT_CREATED;
        err = RegOpenKeyExW(HKEY_CURRENT_USER, SETTINGS_KEY_PATH, 0, KEY_READ | KEY_WOW64_64KEY, &key);
        if (err != ERROR_SUCCESS) return SETTINGS_KEY_NOT_OPENED;
    } else if (err != ERROR_SUCCESS) {
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_CLIENT, "settings key does not open: %d", err);
        return SETTINGS_KEY_NOT_OPENED;
    }
    LONG result = SETTINGS_OK;
    const SettingEntry *row = FindRow(id);
    if (row) {
        if (length < row->size) {
            DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_CLIENT, "ReadValue(%d): buffer %u below %u", id, length,
                                row->size);
            result = SETTINGS_BAD_ARGUMENTS;
        } else if (row->size > SETTINGS_ROW_MAX_SIZE) {
            DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_CLIENT, "ReadValue(%d): row of %u bytes", id, row->size);
            result = SETTINGS_READ_FAILED;
        } else {
            // The registry fills what it is given before the type is known: the value is read aside
            // and reaches the caller only when it has the row's type (and, for a number, its size).
            alignas(8) BYTE data[SETTINGS_ROW_MAX_SIZE];
            DWORD type = REG_NONE;
            DWORD size = row->size;  // at most the row's size, whatever the caller offers
            // Text is read terminated: it must fit the row with its terminator.
            if (row->type == REG_SZ)
                err = ReadRegistryText(key, row->name, reinterpret_cast<WCHAR *>(data), size, &type);
            else
                err = RegQueryValueExW(key, row->name, nullptr, &type, data, &size);
            if (err != ERROR_SUCCESS || type != row->type || (row->type != REG_SZ && size != row->size)) {
                DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_CLIENT,
                                    "ReadValue(%d): error %d, type %u (want %u), %u bytes (want %u)", id, err, type,
                                    row->type, size, row->size);
                result = SETTINGS_READ_FAILED;
            } else {
                CopyMemory(buffer, data, row->size);
            }
        }
    }
    RegCloseKey(key);
    return result;
}

LONG CmnRegUtil::SetValue(LONG id, const void *data, DWORD length)
{
    if (id < 0 || !data || length == 0) return SETTINGS_BAD_ARGUMENTS;
    HKEY key = nullptr;
    LONG err = RegOpenKeyExW(HKEY_CURRENT_USER, SETTINGS_KEY_PATH, 0, KEY_WRITE | KEY_WOW64_64KEY, &key);
    if (err != ERROR_SUCCESS) {
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_CLIENT, "settings key does not open for writing: %d", err);
        return SETTINGS_KEY_NOT_OPENED;
    }
    LONG result = SETTINGS_OK;
    const SettingEntry *row = FindRow(id);
    if (row) {
        err = RegSetValueExW(key, row->name, 0, row->type, static_cast<const BYTE *>(data), length);
        if (err != ERROR_SUCCESS) {
            DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_CLIENT, "SetValue(%d): error %d", id, err);
            result = SETTINGS_WRITE_FAILED;
        }
    }
    RegCloseKey(key);
    return result;
}

BOOL CmnRegUtil::CreateKeyWithDefaults()
{
    HKEY key = nullptr;
    DWORD disposition = 0;
    LONG err = RegCreateKeyExW(HKEY_CURRENT_USER, SETTINGS_KEY_PATH, 0, nullptr, REG_OPTION_NON_VOLATILE,
                               KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key, &disposition);
    if (err != ERROR_SUCCESS) {
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_CLIENT, "settings key not created: %d", err);
        return FALSE;
    }
    // Only the call that created the key writes its defaults.
    BOOL ok = disposition == REG_CREATED_NEW_KEY;
    for (size_t i = 0; ok && i < schema_.defaultCount; ++i) {
        const SettingDefault &d = schema_.defaults[i];
        const SettingEntry *row = FindRow(d.id);
        if (!row) continue;
        BYTE zeros[256] = {};
        const BYTE *data = row->type == REG_DWORD ? reinterpret_cast<const BYTE *>(&d.value) : zeros;
        DWORD size = row->type == REG_DWORD ? row->size : d.bytes;
        err = RegSetValueExW(key, row->name, 0, row->type, data, size);
        if (err != ERROR_SUCCESS) {
            DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_CLIENT, "default of %d not written: %d", d.id, err);
            ok = FALSE;
        }
    }
    RegCloseKey(key);
    return ok;
}

DWORD CmnRegUtil::ReadSamplingRate()
{
    DWORD v = 0;
    ReadValue(SettingSamplingRate, &v, sizeof v);
    return v;
}

DWORD CmnRegUtil::ReadBufferSizeIndex()
{
    DWORD v = 0;
    ReadValue(SettingBufferSizeIndex, &v, sizeof v);
    return v;
}

LONG CmnRegUtil::ReadSelected(WCHAR *buffer, DWORD count)
{
    return ReadValue(SettingSelected, buffer, count * (DWORD)sizeof(WCHAR));
}

LONG CmnRegUtil::WriteSamplingRate(DWORD rate) { return SetValue(SettingSamplingRate, &rate, sizeof rate); }

LONG CmnRegUtil::WriteBufferSizeIndex(DWORD index) { return SetValue(SettingBufferSizeIndex, &index, sizeof index); }

LONG CmnRegUtil::WriteSelected(const WCHAR *text)
{
    // The terminating NUL is not stored.
    DWORD length = text ? (DWORD)(wcslen(text) * sizeof(WCHAR)) : 0;
    return SetValue(SettingSelected, text, length);
}

DWORD CmnRegUtil::ReadTransferMode()
{
    HKEY key = nullptr;
    LONG err = RegOpenKeyExW(HKEY_LOCAL_MACHINE, TRANSFER_MODE_KEY_PATH, 0, KEY_READ | KEY_WOW64_64KEY, &key);
    if (err != ERROR_SUCCESS) {
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_CLIENT, "transfer-mode key does not open: %d", err);
        return 0;
    }
    DWORD mode = 0;
    DWORD size = sizeof mode;
    err = RegQueryValueExW(key, TRANSFER_MODE_VALUE, nullptr, nullptr, reinterpret_cast<LPBYTE>(&mode), &size);
    RegCloseKey(key);
    if (err != ERROR_SUCCESS) {
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_CLIENT, "transfer mode not read: %d", err);
        return 0;
    }
    return mode;
}

void CmnRegUtil::WriteTransferMode(DWORD mode)
{
    HKEY key = nullptr;
    LONG err = RegOpenKeyExW(HKEY_LOCAL_MACHINE, TRANSFER_MODE_KEY_PATH, 0, KEY_WRITE | KEY_WOW64_64KEY, &key);
    if (err != ERROR_SUCCESS) {
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_CLIENT, "transfer-mode key does not open for writing: %d", err);
        return;
    }
    err = RegSetValueExW(key, TRANSFER_MODE_VALUE, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&mode), sizeof mode);
    if (err != ERROR_SUCCESS)
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_CLIENT, "transfer mode not written: %d", err);
    RegCloseKey(key);
}

void NotifyReloadPair(const WCHAR *presentName, const WCHAR *reloadName)
{
    // Only a driver in this logon session has created the marker event.
    HANDLE present = OpenEventW(SYNCHRONIZE, FALSE, presentName);
    if (!present) return;
    CloseHandle(present);
    HANDLE reload = OpenEventW(EVENT_MODIFY_STATE, FALSE, reloadName);
    if (!reload) return;
    SetEvent(reload);
    CloseHandle(reload);
}

LONG CCplRegUtil::SetValue(LONG id, const void *data, DWORD length)
{
    LONG result = CmnRegUtil::SetValue(id, data, length);
    if (result != SETTINGS_OK) return result;
    // Whichever mode driver a host has loaded hears of the change.
    NotifyReloadPair(ISO_RELOAD_PRESENT_EVENT_NAME, ISO_RELOAD_EVENT_NAME);
    NotifyReloadPair(BLK_RELOAD_PRESENT_EVENT_NAME, BLK_RELOAD_EVENT_NAME);
    return SETTINGS_OK;
}

BOOL CreateSettingsMutex(HANDLE &holder, const WCHAR *name)
{
    if (holder) {
        CloseHandle(holder);
        holder = nullptr;
    }
    // Users of every session share the mutex, but none may change its security or owner: full
    // access stays with Local System and the Administrators, everyone else may wait and release.
    // The OWNER RIGHTS entry takes the owner's implicit right to rewrite the DACL away from its
    // creator, whoever that is.
    BYTE systemSid[SECURITY_MAX_SID_SIZE], adminsSid[SECURITY_MAX_SID_SIZE], usersSid[SECURITY_MAX_SID_SIZE];
    BYTE ownerRightsSid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof systemSid;
    if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, systemSid, &size)) return FALSE;
    size = sizeof adminsSid;
    if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, adminsSid, &size)) return FALSE;
    size = sizeof usersSid;
    if (!CreateWellKnownSid(WinAuthenticatedUserSid, nullptr, usersSid, &size)) return FALSE;
    size = sizeof ownerRightsSid;
    if (!CreateWellKnownSid(WinCreatorOwnerRightsSid, nullptr, ownerRightsSid, &size)) return FALSE;

    alignas(8) BYTE aclBuffer[512];
    PACL acl = reinterpret_cast<PACL>(aclBuffer);
    if (!InitializeAcl(acl, sizeof aclBuffer, ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, MUTEX_ALL_ACCESS, systemSid) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, MUTEX_ALL_ACCESS, adminsSid) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, SYNCHRONIZE | MUTEX_MODIFY_STATE, usersSid) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, SYNCHRONIZE | MUTEX_MODIFY_STATE, ownerRightsSid))
        return FALSE;
    SECURITY_DESCRIPTOR sd;
    if (!InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE))
        return FALSE;
    SECURITY_ATTRIBUTES sa = {sizeof sa, &sd, TRUE};
    holder = CreateMutexExW(&sa, name, 0, SYNCHRONIZE | MUTEX_MODIFY_STATE);
    if (!holder) {
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_CLIENT, "settings mutex not created: %u", GetLastError());
        return FALSE;
    }
    return TRUE;
}

SettingsLock::SettingsLock(HANDLE &holder) : holder_(holder)
{
    if (!holder_) return;
    DWORD r = WaitForSingleObject(holder_, INFINITE);
    held_ = r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
}

SettingsLock::~SettingsLock() { Release(); }

BOOL SettingsLock::Release()
{
    if (!held_) return FALSE;
    held_ = false;
    return ReleaseMutex(holder_);
}
