/*
 * Describes the bulk driver's settings to the common registry store: five rows, four defaults, a
 * check of one stored value against cached bytes, and the driver's named events. CompareValue
 * reads the value directly under HKEY_CURRENT_USER with the 64-bit view. SYNCOBJ_ASIO creates its
 * events in a fixed order and closes them as one group.
 */
#include "blk_settings.h"

#include "blk_asio_trace.h"
#include "registry_text.h"

// Each text row allows 128 bytes and each DWORD row 4. These sizes set the limits CompareValue
// checks against.
static const SettingEntry kBlkRows[5] = {
    {SettingUnnamed, TEXT(""), REG_SZ, 128, 1},
    {SettingBufferSizeIndex, TEXT("buffer_size_index"), REG_DWORD, 4, 0},
    {SettingSamplingRate, TEXT("sampling_rate"), REG_DWORD, 4, 0},
    {SettingSelected, TEXT("selected"), REG_SZ, 128, 0},
    {SettingBitDepth, TEXT("bit_depth"), REG_DWORD, 4, 0},
};

static const SettingDefault kBlkDefaults[] = {
    {SettingSelected, 0, 256},
    {SettingBufferSizeIndex, 7, 0},
    {SettingSamplingRate, 44100, 0},
    {SettingBitDepth, 16, 0},
};

// The counts 5 and 4 must match the lengths of the two arrays above.
const SettingsSchema BlkSettingsSchema = {kBlkRows, 5, kBlkDefaults, 4};

LONG CBlkRegUtil::Read(LONG id, void *buffer, DWORD length)
{
    if (id < 0) return SETTINGS_BAD_ARGUMENTS;
    return ReadValue(id, buffer, length);
}

LONG CBlkRegUtil::CompareValue(LONG id, const void *cached, DWORD count)
{
    const SettingEntry *row = nullptr;
    // An id with no matching row gives -1.
    for (const auto &r : kBlkRows)
        if (r.id == id) row = &r;
    if (!row || !cached || count > 128) return -1;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, SETTINGS_KEY_PATH, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_BLKASIO, "CompareValue(%d): key does not open", id);
        return -1;
    }
    // 64 WCHARs is 128 bytes, so any count that passes the check above fits.
    WCHAR stored[64] = {};
    DWORD type = REG_NONE;
    DWORD size = sizeof(stored);
    LONG err;
    if (row->type == REG_SZ) {
        // Written with or without its terminator: the text up to the first NUL is what counts.
        err = ReadRegistryText(key, row->name, stored, size, &type);
        // For example, a stored "abc" gives a size of 6, so the cached bytes must be 6 long and
        // carry no terminator to compare equal.
        size = (DWORD)(wcslen(stored) * sizeof(WCHAR));
    } else {
        err = RegQueryValueExW(key, row->name, nullptr, &type, reinterpret_cast<LPBYTE>(stored), &size);
    }
    RegCloseKey(key);
    // A value stored with a different type also gives -1.
    if (err != ERROR_SUCCESS || type != row->type) {
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_BLKASIO, "CompareValue(%d): error %d, type %u", id, err, type);
        return -1;
    }
    if (size != count) return 1;
    return memcmp(stored, cached, count) != 0 ? 1 : 0;
}

BOOL SYNCOBJ_ASIO::Create()
{
    // Each event is created only if the one before it was. The first two are manual-reset, reload
    // is auto-reset, and watchStop is unnamed.
    streaming = CreateEventW(nullptr, TRUE, FALSE, BLK_STREAMING_EVENT_NAME);
    if (streaming) reloadPresent = CreateEventW(nullptr, TRUE, FALSE, BLK_RELOAD_PRESENT_EVENT_NAME);
    if (reloadPresent) reload = CreateEventW(nullptr, FALSE, FALSE, BLK_RELOAD_EVENT_NAME);
    if (reload) watchStop = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (watchStop) return TRUE;
    Close();
    return FALSE;
}

void SYNCOBJ_ASIO::Close()
{
    // Every handle is set to null, so calling Close again closes nothing.
    HANDLE *all[] = {&streaming, &reloadPresent, &reload, &watchStop};
    for (HANDLE *h : all) {
        if (*h) CloseHandle(*h);
        *h = nullptr;
    }
}

BOOL SYNCOBJ_ASIO::GetHandles(BlkSyncHandles *out) const
{
    // The streaming event is not needed here.
    if (!out || !reloadPresent || !reload || !watchStop) return FALSE;
    out->present = reloadPresent;
    out->reload = reload;
    out->stop = watchStop;
    return TRUE;
}

BOOL SYNCOBJ_ASIO::SetStreamingIndicator(BOOL on) const
{
    if (!streaming) return FALSE;
    return on ? SetEvent(streaming) : ResetEvent(streaming);
}

void NotifyReload() { NotifyReloadPair(BLK_RELOAD_PRESENT_EVENT_NAME, BLK_RELOAD_EVENT_NAME); }
