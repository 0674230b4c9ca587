// The bulk mode driver's own list of the bulk-mode devices present: each record holds the private
// channel's path, the description, the instance id, the USB speed and the serial-number text, and
// every request opens the channel for that one call.
#pragma once

#include <windows.h>

#include <vector>

#define BULK_NAME_CHARS 128
#define BULK_PATH_CHARS 260
#define BULK_SERIAL_CHARS 256

#define BULK_SERVICE_NAME TEXT("KESTRAVO_N2_BLK")

struct BulkDeviceRecord {
    LONG speedClass = 1;  // 3 SuperSpeed, 2 high speed, 1 any other answer
    WCHAR friendlyName[BULK_NAME_CHARS] = {};
    BOOL selected = FALSE;
    WCHAR devicePath[BULK_PATH_CHARS] = {};
    WCHAR instanceId[BULK_PATH_CHARS] = {};
    WCHAR serialNumber[BULK_SERIAL_CHARS] = {};

    // Takes the identity and asks the device for its speed and serial number; FALSE when either fails.
    BOOL Fill(const WCHAR *path, const WCHAR *description, const WCHAR *instance);
    BOOL SetSampleRate(DWORD rate) const;
    // The device's fixed rate; 0 when its clock has none (its streams take the rate last sent).
    BOOL GetSampleRate(DWORD *rate) const;
    // The device's format ranges of a direction; the caller frees the array with delete[].
    BOOL GetRanges(ULONG direction, BYTE **ranges, ULONG *count) const;
    // One summary of the ranges of a direction that hold the rate (every range for rate 0).
    BOOL AggregateRange(ULONG direction, DWORD rate, BYTE *summary) const;

private:
    BOOL Request(DWORD code, const void *in, DWORD inLength, void *out, DWORD outLength, DWORD *returned) const;
};

class BulkDeviceList {
public:
    BulkDeviceList();
    BulkDeviceList(const BulkDeviceList &) = delete;
    BulkDeviceList &operator=(const BulkDeviceList &) = delete;

    // Lists the present devices of the bulk service, sorted by serial number. Always TRUE.
    BOOL makeActiveDeviceList();
    BOOL SelectByInstanceId(const WCHAR *id);
    BOOL SelectAt(LONG index);
    BulkDeviceRecord *GetCurrent();
    BulkDeviceRecord *GetAt(LONG index);
    BOOL SetSampleRateAll(DWORD rate);
    // TRUE when every device runs at the rate: its fixed rate is it, or, without one, it takes it now.
    BOOL RunAtRateAll(DWORD rate);
    LONG Count() const { return (LONG)devices.size(); }
    LONG Current() const { return current; }

private:
    void Enumerate();

    LONG current;
    std::vector<BulkDeviceRecord> devices;
};
