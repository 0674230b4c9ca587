// The settings store: per-user settings under HKCU, the machine-wide transfer mode, and the
// settings mutex shared by the control panel and the ASIO drivers.
#pragma once

#include <windows.h>

// One row of a settings table.
struct SettingEntry {
    LONG id;
    WCHAR name[128];  // empty names the key's unnamed value
    DWORD type;       // REG_SZ or REG_DWORD
    DWORD size;       // the most that is read, and the least buffer a reader must offer
    DWORD flag;
};

// The largest row a table may have.
#define SETTINGS_ROW_MAX_SIZE 256

// A default written when the settings key is created; bytes holds the raw value.
struct SettingDefault {
    LONG id;
    DWORD value;  // for REG_DWORD rows
    DWORD bytes;  // for REG_SZ rows: that many zero bytes
};

// A table of rows with its defaults, in the order they are written.
struct SettingsSchema {
    const SettingEntry *rows;
    size_t rowCount;
    const SettingDefault *defaults;
    size_t defaultCount;
};

enum SettingId : LONG {
    SettingUnnamed = 0,
    SettingBufferSizeIndex = 1,
    SettingSamplingRate = 2,
    SettingSelected = 3,
    SettingTransferMode = 4,  // "bit_depth" in the bulk mode driver's table
};

// Result codes of ReadValue and SetValue.
enum : LONG {
    SETTINGS_OK = 0,
    SETTINGS_BAD_ARGUMENTS = -1,
    SETTINGS_KEY_NOT_OPENED = -2,
    SETTINGS_KEY_NOT_CREATED = -3,
    SETTINGS_READ_FAILED = -4,
    SETTINGS_WRITE_FAILED = -5,
};

extern const SettingEntry SettingsTable[5];
extern const SettingsSchema SettingsSchemaDefault;

#define SETTINGS_KEY_PATH TEXT("SOFTWARE\\QMB\\KESTRAVO N-2 USB Audio")
#define TRANSFER_MODE_KEY_PATH TEXT("SYSTEM\\SOFTWARE\\QMB\\{16F83A1D-521B-4D0D-BD32-B1AB9F78D682}")
#define TRANSFER_MODE_VALUE TEXT("xfermode")
#define SETTINGS_MUTEX_NAME TEXT("Global\\{27B6E594-6699-447D-B146-FAE8456BF079}")
#define ISO_RELOAD_PRESENT_EVENT_NAME TEXT("{7D41DB73-3DE8-413A-AC81-465D206A5520}0")
#define ISO_RELOAD_EVENT_NAME TEXT("{7D41DB73-3DE8-413A-AC81-465D206A5520}1")
#define BLK_RELOAD_PRESENT_EVENT_NAME TEXT("{8805028D-EB2D-4A8D-88FB-74EB501DF4FC}0")
#define BLK_RELOAD_EVENT_NAME TEXT("{8805028D-EB2D-4A8D-88FB-74EB501DF4FC}1")

class CmnRegUtil {
public:
    // The bulk mode driver passes its own table; everyone else uses the default one.
    explicit CmnRegUtil(const SettingsSchema &schema = SettingsSchemaDefault) : schema_(schema) {}
    virtual ~CmnRegUtil() = default;
    CmnRegUtil(const CmnRegUtil &) = delete;
    CmnRegUtil &operator=(const CmnRegUtil &) = delete;

    virtual LONG SetValue(LONG id, const void *data, DWORD length);
    LONG ReadValue(LONG id, void *buffer, DWORD length);
    BOOL CreateKeyWithDefaults();

    DWORD ReadSamplingRate();
    DWORD ReadBufferSizeIndex();
    LONG ReadSelected(WCHAR *buffer, DWORD count);
    LONG WriteSamplingRate(DWORD rate);
    LONG WriteBufferSizeIndex(DWORD index);
    LONG WriteSelected(const WCHAR *text);

    static DWORD ReadTransferMode();
    static void WriteTransferMode(DWORD mode);

private:
    const SettingEntry *FindRow(LONG id) const;
    const SettingsSchema &schema_;
};

// The control panel's store: after every successful write it tells each mode ASIO driver running in
// the same logon session to reload.
class CCplRegUtil : public CmnRegUtil {
public:
    LONG SetValue(LONG id, const void *data, DWORD length) override;
};

// Wakes the settings watch of a mode driver of this logon session through its reload pair: the reload
// event is set only when the driver's marker event exists.
void NotifyReloadPair(const WCHAR *presentName, const WCHAR *reloadName);

// Creates or opens the named settings mutex into holder (closing a handle it already held).
BOOL CreateSettingsMutex(HANDLE &holder, const WCHAR *name);

// Holds the settings mutex for a scope. When the holder has no handle the lock is not held and the
// guarded work runs unguarded.
class SettingsLock {
public:
    explicit SettingsLock(HANDLE &holder);
    ~SettingsLock();
    SettingsLock(const SettingsLock &) = delete;
    SettingsLock &operator=(const SettingsLock &) = delete;
    BOOL Release();
    bool Held() const { return held_; }

private:
    bool held_ = false;
    HANDLE &holder_;
};
