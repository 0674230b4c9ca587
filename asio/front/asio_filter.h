// The front ASIO driver object: loads a mode driver at creation and passes every IASIO call to it,
// relaying the mode driver's callbacks to the host.
#pragma once

#include <windows.h>
#include <iasiodrv.h>

#include "asio_com_base.h"
#include "sub_driver_list.h"

// {9105881A-C47C-4EC4-B296-E26939BBD565}
extern const CLSID CLSID_KestravoN2Asio;

// What the front objects of one process share. The loaded driver is handed to a call only with the
// call counted, and taken away only once the calls in flight have ended.
struct FrontProcessState {
    volatile LONG processId;  // 0: a free slot
    LONG users;               // front objects holding the slot, also while they are destroyed
    CRITICAL_SECTION loadLock;  // creation and deletion of the list, loads, `objects`
    LONG objects;             // front objects not yet being destroyed: the last one deletes the list
    SubDriverList *list;
    IASIO *loaded;            // `LoadedModeDriver`, under the slot guard
    volatile LONG calls;      // calls in flight on `loaded`
    ASIOCallbacks *volatile host;  // `HostCallbacks`
    // A createBuffers in progress: the mode driver asks its host on the calling thread before it
    // answers, while a stream that runs keeps its own host until the call succeeds.
    CRITICAL_SECTION createLock;   // one createBuffers at a time; `owner` with `host`
    ASIOCallbacks *volatile pending;
    volatile LONG pendingThread;   // 0: none
    const void *owner;             // the front object whose buffers `host` belongs to
};

// The loaded driver with the call counted, or null; EndCall after the call.
IASIO *BeginCall(FrontProcessState *state);
void EndCall(FrontProcessState *state);
// Makes `driver` the loaded one (null: none); the one taken away is returned once no call uses it.
IASIO *ExchangeLoaded(FrontProcessState *state, IASIO *driver);

// The name of an asioMessage selector, for traces.
const char *AsioSelectorName(LONG selector);

// Copies text into a buffer of `size` bytes, cut to fit and always terminated.
void CopyText(char *destination, size_t size, const char *text);

class AsioFilter : public IASIO, public CAsioUnknown {
public:
    static CAsioUnknown *CreateInstance(IUnknown *outer, HRESULT *hr);

    // IUnknown goes to the owner.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override { return GetOwner()->QueryInterface(riid, ppv); }
    ULONG STDMETHODCALLTYPE AddRef() override { return GetOwner()->AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return GetOwner()->Release(); }
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

    ASIOBool init(void *sysHandle) override;
    void getDriverName(char *name) override;
    LONG getDriverVersion() override;
    void getErrorMessage(char *string) override;
    ASIOError start() override;
    ASIOError stop() override;
    ASIOError getChannels(LONG *numInputChannels, LONG *numOutputChannels) override;
    ASIOError getLatencies(LONG *inputLatency, LONG *outputLatency) override;
    ASIOError getBufferSize(LONG *minSize, LONG *maxSize, LONG *preferredSize, LONG *granularity) override;
    ASIOError canSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getSampleRate(ASIOSampleRate *sampleRate) override;
    ASIOError setSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getClockSources(ASIOClockSource *clocks, LONG *numSources) override;
    ASIOError setClockSource(LONG reference) override;
    ASIOError getSamplePosition(ASIOSamples *sPos, ASIOTimeStamp *tStamp) override;
    ASIOError getChannelInfo(ASIOChannelInfo *info) override;
    ASIOError createBuffers(ASIOBufferInfo *bufferInfos, LONG numChannels, LONG bufferSize,
                            ASIOCallbacks *callbacks) override;
    ASIOError disposeBuffers() override;
    ASIOError controlPanel() override;
    ASIOError future(LONG selector, void *opt) override;
    ASIOError outputReady() override;

    // Whether a load succeeded while this object was made.
    LONG Loaded() const { return loaded_; }

private:
    explicit AsioFilter(IUnknown *outer);
    ~AsioFilter() override;

    template <typename F>
    ASIOError Forward(const char *operation, F call, bool perBuffer = false);

    // Stops and disposes the session this object made buffers for, if it still runs.
    void EndOwnSession();

    static void RelayBufferSwitch(LONG index, ASIOBool directProcess);
    static void RelaySampleRateDidChange(ASIOSampleRate rate);
    static LONG RelayAsioMessage(LONG selector, LONG value, void *message, double *opt);
    static ASIOTime *RelayBufferSwitchTimeInfo(ASIOTime *params, LONG index, ASIOBool directProcess);
    // The mode driver keeps the table it was given for as long as its buffers live, which may be
    // longer than the object that made them: one table for the module.
    static ASIOCallbacks relay_;

    LONG loaded_ = 0;
    FrontProcessState *state_;
};
