// The open device channels of the isochronous mode driver, in opening order, with one operation per
// step the driver takes on all of them and a rollback where a step can half succeed.
#pragma once

#include <windows.h>

#include <utility>
#include <vector>

#include "asio_device_handle.h"

class DeviceCollection {
public:
    DeviceCollection();
    ~DeviceCollection();
    DeviceCollection(const DeviceCollection &) = delete;
    DeviceCollection &operator=(const DeviceCollection &) = delete;

    BOOL Open(const WCHAR *path, const WCHAR *id, const WCHAR *name);
    void CloseAll();
    BOOL AcquireAll();
    BOOL ReleaseAll();
    BOOL PrepareAll(ULONG frames, ULONG bytes, BOOL captureOn, BOOL renderOn, ULONG percent, BOOL dsd);
    BOOL UnprepareAll();
    BOOL StartAll();
    BOOL StopAll();
    BOOL PingAll();
    BOOL ArmCaptureAll();
    BOOL SetRateAll(ULONG rate);
    BOOL SyncPositions();
    BOOL AnyResetFlag();
    BOOL GetPowerState(BOOL *on);
    BOOL CancelAll();
    void SilenceAll();
    void GetRateRange(ULONG *minRate, ULONG *maxRate);
    // Every device gave a format for the PCM rate (FALSE when none is open).
    BOOL OffersRate(ULONG rate);
    // The lowest and highest table PCM rate every device gave a format for; both kept when none did.
    void GetPcmRateSpan(ULONG *lowest, ULONG *highest);
    ULONG InputChannelCount();
    ULONG OutputChannelCount();
    ULONG SampleBits();
    BOOL DsdSupported();
    // {device index, channel of that device}; throws std::out_of_range beyond the last device.
    std::pair<ULONG, ULONG> MapChannel(BOOL input, ULONG channel);
    void ChannelName(BOOL input, ULONG channel, char *name);
    BOOL GetLatencies(ULONG frames, ULONG percent, ULONG *input, ULONG *output);
    BOOL ReadAll(ULONG half);
    BOOL WriteAll(ULONG half);
    // The waits run outside the collection's lock: only the streaming thread waits, and the handles
    // are not closed while it exists, so a stop or a power query never blocks behind a wait.
    LONG WaitAll(ULONG half, HANDLE stopEvent);

    ULONG Count();
    BOOL Empty() { return Count() == 0; }
    // The streaming thread's copies reach a device's halves through this; valid while it streams.
    AsioDeviceHandle *At(ULONG index);

private:
    CRITICAL_SECTION lock_;
    std::vector<AsioDeviceHandle *> handles_;
};

class CollectionLock {
public:
    explicit CollectionLock(CRITICAL_SECTION &cs) : cs_(cs) { EnterCriticalSection(&cs_); }
    ~CollectionLock() { LeaveCriticalSection(&cs_); }
    CollectionLock(const CollectionLock &) = delete;
    CollectionLock &operator=(const CollectionLock &) = delete;

private:
    CRITICAL_SECTION &cs_;
};
