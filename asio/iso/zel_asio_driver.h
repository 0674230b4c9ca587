// The isochronous mode ASIO driver object: IASIO over the private channel of the selected
// isochronous device, with its settings watch, hidden window and streaming thread.
#pragma once

#include <windows.h>
#include <iasiodrv.h>

#include <utility>
#include <vector>

#include "asio_driver_base.h"
#include "asio_handle.h"
#include "asio_host_window.h"
#include "asio_power.h"
#include "asio_rules.h"
#include "device_collection.h"
#include "device_list.h"
#include "reg_util2.h"

// {3EE94DBE-2A02-4137-B151-1F736AEB8F65}
extern const CLSID CLSID_ZelAsioIso;
#define ISO_ASIO_DRIVER_NAME "KESTRAVO N-2 USB Audio (Isoch)"
#define ISO_ASIO_MODULE_NAME TEXT("kestravo_n2_asio_iso.dll")

// The module's trace provider is registered while a driver object lives or a registration runs.
void AcquireIsoTrace();
void ReleaseIsoTrace();
#define ISO_SELECTED_CHARS 128
#define ISO_STOP_JOIN_MS ASIO_STREAM_JOIN_MS
#define ISO_DEVICE_WAIT_MS 3000

// Change flags of one settings check.
#define ISO_CHANGE_BUFFER_INDEX 0x1
#define ISO_CHANGE_RATE 0x8
#define ISO_CHANGE_SELECTED 0x10

class CZelAsioDriver final : public CAsioModeDriverBase,
                             public IHostWindowClient,
                             public IPowerStreaming,
                             public ISettingsWatchClient {
public:
    static CAsioUnknown *CreateInstance(IUnknown *outer, HRESULT *hr);
    ~CZelAsioDriver() override;

    // IASIO
    ASIOBool init(void *sysHandle) override;
    ASIOError start() override;
    ASIOError stop() override;
    ASIOError getChannels(LONG *numInputChannels, LONG *numOutputChannels) override;
    ASIOError getLatencies(LONG *inputLatency, LONG *outputLatency) override;
    ASIOError getBufferSize(LONG *minSize, LONG *maxSize, LONG *preferredSize, LONG *granularity) override;
    ASIOError canSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getSampleRate(ASIOSampleRate *sampleRate) override;
    ASIOError setSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getSamplePosition(ASIOSamples *sPos, ASIOTimeStamp *tStamp) override;
    ASIOError getChannelInfo(ASIOChannelInfo *info) override;
    ASIOError createBuffers(ASIOBufferInfo *bufferInfos, LONG numChannels, LONG bufferSize,
                            ASIOCallbacks *callbacks) override;
    ASIOError disposeBuffers() override;
    ASIOError future(LONG selector, void *opt) override;
    ASIOError outputReady() override;

    // Configuration
    void ReloadConfig();
    BOOL OpenActiveDevice();
    BOOL EnsureDevice();
    BOOL WaitDevicePresent(DWORD milliseconds);

    // Rules over the driver's own rate and format
    DWORD BufferSizeFromIndex(DWORD index);
    DWORD MinBufferSize() { return BufferSizeFromIndex(0); }
    DWORD MaxBufferSize() { return BufferSizeFromIndex(ASIO_BUFFER_INDEX_COUNT - 1); }
    // Where a size of device frames lies between the smallest and the largest, in percent: it places
    // the kernel driver's render offset.
    ULONG OffsetPercent(ULONG size);
    LONG SampleTypeFor();
    BOOL IsRateSupported(double rate);
    // The rate in use, also in the settings (the panel may have stored another since the watch looked).
    BOOL IsRateInUse(double rate);
    BOOL ApplyRate(DWORD rate);
    // After a rate change while streaming: the session prepared anew at the rate in use and started;
    // FALSE when the host's buffers do not fit the rate or the device refuses.
    BOOL RestartAtRate();
    BOOL IsDsd() const { return ioFormat.FormatType == kASIODSDFormat; }

    // Buffers and streaming. The host's buffers go, or, while a streaming thread that was let go may
    // still be inside the host's callback, are kept until it has ended.
    void FreeBuffers();
    ASIOError StartStreaming(BOOL resetPosition);
    ASIOError StopStreaming(BOOL hostStop);
    LONG InputLoop();
    LONG OutputLoop();
    LONG ProcessHalf(BOOL fromTimer);
    void WriteOutput(ULONG h);
    void CopyIn(ULONG h);
    void CopyOut(ULONG h);
    void ToggleHalf() { half = 1 - half; }

    // IHostWindowClient
    void OnPowerSuspend() override { power.OnPowerSuspend(); }
    void ResumeAfterPower() override { power.ResumeAfterPower(); }
    void OnSuspendTick() override { power.OnSuspendTick(); }
    void SetInitFailure(const char *text) override { SetErrorText(text); }
    void OnPostedWork(WPARAM work) override { RunPostedWork(work); }
    void KeepForWindowThread() override { Hold(); }
    void WindowThreadDone() override { Unhold(); }
    // IPowerStreaming
    void StopStreamingForSuspend() override { EndStreamThread(); }
    ASIOError StartStreamingKeepPosition() override { return StartStreaming(FALSE); }
    BOOL QueryDevicePowered(BOOL *powered) override { return devices.GetPowerState(powered); }
    void ProcessSuspendTick() override { ProcessHalf(TRUE); }
    DWORD HostBufferSizeForPower() override { return hostBufferSize; }
    DWORD SampleRateForPower() override { return sampleRate; }

    // ISettingsWatchClient
    void OnSettingsReload() override;

    // Configuration fields
    ULONG dsdCapable = 0;
    ASIOIoFormat ioFormat = {};
    DeviceList deviceList;
    DWORD bufferSizeIndex = ASIO_DEFAULT_BUFFER_INDEX;
    DWORD sampleRate = 0;
    DWORD storedRate = 0;
    WCHAR selectedId[ISO_SELECTED_CHARS] = {};
    CRegUtil2 settings;
    CAsioHandle settingsMutex;
    ULONG inputChannels = 0;
    ULONG outputChannels = 0;
    ULONG sampleBits = 32;
    ULONG sampleBytes = 4;
    LONG sampleType = 18;  // ASIOSTInt32LSB
    ULONG rateMin = 0;
    ULONG rateMax = 0;

    // Buffers
    ULONG frames = 0;
    ULONG hostBufferSize = 0;
    std::vector<ULONG> inputUsed, outputUsed;
    std::vector<std::pair<ULONG, ULONG>> inputMap, outputMap;
    std::vector<BYTE *> inputBuffers[2], outputBuffers[2];
    volatile ULONG half = 0;
    volatile LONG resetPending = 0;
    ASIOCallbacks *volatile callbacks = nullptr;
    ULONG timeInfoMode = 0;
    ULONG timeCodeRead = 0;
    double pendingRate = 0;

    SyncHandles syncHandles = {};
    CSettingsWatch watch;
    DeviceCollection devices;
    CHostWindow window;
    CIsoPowerHandler power;
    CAsioHandle streamStopEvent;
    // The device was started for a stream and not stopped since.
    volatile LONG devicesStarted = 0;
    volatile LONG stopRequested = 0;
    volatile LONG hostUsesOutputReady = 0;
    volatile LONG outputReadyThisCycle = 0;
    volatile LONG endLoop = 0;
    BOOL initSucceeded = FALSE;
    // The session was prepared with capture: the streaming thread runs the input loop.
    BOOL captureSession = FALSE;
    // Bytes per sample of the host buffers as they were made.
    ULONG bufferSampleBytes = 4;
    // A thread created for a start whose device start failed returns at once.
    volatile LONG streamAbort = 0;
    // The rate switch in progress was asked for from inside the host's own callback.
    BOOL rateSwitchFromCallback = FALSE;

private:
    explicit CZelAsioDriver(IUnknown *outer);
    static DWORD WINAPI StreamThread(LPVOID driver);
    DWORD StreamRun();
    BOOL OnStreamThread() const { return stream.IsCurrent(); }
    // Ends the streaming thread and stops the device: waits up to `ms` for it; a thread that does not
    // answer (inside the host's callback) is let go and ends by itself. Called on that thread itself,
    // from the host's callback, it cannot wait: the thread ends once the callback has returned.
    // TRUE when no thread is left running.
    BOOL EndStreamThread(DWORD ms = ISO_STOP_JOIN_MS);
    void Teardown() override;
    ASIOCallbacks *NoteResetRequest(ULONG rateFlag) override;
    void CloseChannelsAfterReset() override;
    HANDLE &SettingsMutexRef() override { return settingsMutex.Ref(); }
    BOOL BeginRateSwitch(ASIOSampleRate rate) override;
    void CancelRateSwitch() override;
    ASIOError SwitchRate(ASIOSampleRate rate, BOOL stopped) override;
    void StopDevicesOnce();
    void CleanupFailedInit();
    // Empties the collection; the channel counts go with it.
    void CloseDevices();
    // After a rate change: channel counts and widths from the open device; a change while the host
    // has buffers asks for a reset.
    void RefreshFromDevices();
    void StreamFailed();
};
