// A scripted mode driver for the front driver's tests: two classes (standing for the bulk and the
// isochronous mode driver) whose init answers come from a script, which count their live objects,
// ask the host during createBuffers and keep the callbacks they were given, so a test can fire them.
#include <windows.h>
#include <objbase.h>
#include <iasiodrv.h>

#include <string.h>

// Provides two COM classes of a scripted ASIO driver, plus plain exported functions a test calls
// directly. DllGetClassObject picks the class by CLSID and returns a Factory, whose CreateInstance
// makes a FakeDriver tagged with that class index. The driver's constructor and last Release keep
// the live count behind DllCanUnloadNow, FakeLive and FakeMaxLive. init pops the next scripted
// answer for its class. createBuffers keeps the host's callbacks and asks the host a question, so
// the FakeFire functions can call the host later. All state is global, is shared by every object
// and both classes, and is zeroed by FakeReset. FAKE_EXPORT gives C linkage and default
// visibility, so the controls are found by their plain names.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The position in this array is the class index used by Factory, FakeDriver and g_class.
// QueryInterface also accepts the class's own CLSID as an interface id.
const CLSID kClasses[2] = {{0x5a1e0001, 0x0b0b, 0x4c4c, {0x80, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}},
                           {0x5a1e0002, 0x0b0b, 0x4c4c, {0x80, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}}};

// One class's script and counters: initAnswers is a queue of at most 8 answers, answersLeft is how
// many remain, created counts constructions and inits counts init calls.
struct ClassState {
    LONG initAnswers[8];
    LONG answersLeft;
    LONG created;
    LONG inits;
};
ClassState g_class[2];
// g_live counts drivers not yet freed, across both classes. g_maxLive is the highest g_live has
// reached, so two drivers alive at once leave it at 2 even after both are gone.
volatile LONG g_live = 0, g_maxLive = 0;
// Set by the latest createBuffers of any driver and left set after that driver is freed; it is
// nullptr until then, and the FakeFire functions call through it unchecked.
ASIOCallbacks *g_callbacks = nullptr;
ASIOError g_createResult = ASE_OK;
LONG g_messageAnswer = 0;

class FakeDriver final : public IASIO {
public:
    // The object starts with one reference (refs_ = 1), held by its creator.
    explicit FakeDriver(int cls) : cls_(cls)
    {
        LONG live = InterlockedIncrement(&g_live);
        if (live > g_maxLive) g_maxLive = live;
        g_class[cls].created++;
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override
    {
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, kClasses[cls_])) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return (ULONG)InterlockedIncrement(&refs_); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        LONG r = InterlockedDecrement(&refs_);
        // g_live drops before the delete, so DllCanUnloadNow answers S_OK as soon as the last
        // driver goes.
        if (r == 0) {
            InterlockedDecrement(&g_live);
            delete this;
        }
        return (ULONG)r;
    }
    ASIOBool init(void *) override
    {
        ClassState &c = g_class[cls_];
        c.inits++;
        // With the script empty, every init succeeds.
        if (c.answersLeft <= 0) return ASIOTrue;
        // Takes the front answer and shifts the rest down. For example, a script {0, 1} answers 0,
        // then 1, and then ASIOTrue for every later call, while inits keeps counting.
        LONG answer = c.initAnswers[0];
        for (LONG i = 1; i < c.answersLeft; ++i) c.initAnswers[i - 1] = c.initAnswers[i];
        c.answersLeft--;
        return answer;
    }
    void getDriverName(char *name) override { strcpy(name, cls_ ? "fake isochronous" : "fake bulk"); }
    LONG getDriverVersion() override { return 7; }
    void getErrorMessage(char *string) override { strcpy(string, "fake"); }
    ASIOError start() override { return ASE_OK; }
    ASIOError stop() override { return ASE_OK; }
    ASIOError getChannels(LONG *i, LONG *o) override
    {
        *i = 2;
        *o = 2;
        return ASE_OK;
    }
    ASIOError getLatencies(LONG *, LONG *) override { return ASE_OK; }
    ASIOError getBufferSize(LONG *, LONG *, LONG *, LONG *) override { return ASE_OK; }
    ASIOError canSampleRate(ASIOSampleRate) override { return ASE_OK; }
    ASIOError getSampleRate(ASIOSampleRate *) override { return ASE_OK; }
    ASIOError setSampleRate(ASIOSampleRate) override { return ASE_OK; }
    ASIOError getClockSources(ASIOClockSource *, LONG *) override { return ASE_OK; }
    ASIOError setClockSource(LONG) override { return ASE_OK; }
    ASIOError getSamplePosition(ASIOSamples *, ASIOTimeStamp *) override { return ASE_OK; }
    ASIOError getChannelInfo(ASIOChannelInfo *) override { return ASE_OK; }
    ASIOError createBuffers(ASIOBufferInfo *, LONG, LONG, ASIOCallbacks *callbacks) override
    {
        // As the real drivers do: the host is asked while the buffers are made.
        g_callbacks = callbacks;
        // The callbacks are stored before the host is asked. The host's answer is kept for
        // FakeMessageAnswer, and the call returns whatever FakeSetCreateBuffersResult set.
        g_messageAnswer = callbacks->asioMessage(kAsioEngineVersion, 0, nullptr, nullptr);
        return g_createResult;
    }
    ASIOError disposeBuffers() override { return ASE_OK; }
    ASIOError controlPanel() override { return ASE_OK; }
    // Every future selector is refused.
    ASIOError future(LONG, void *) override { return ASE_InvalidParameter; }
    ASIOError outputReady() override { return ASE_OK; }

private:
    // The destructor is private, so only the final Release can free the object.
    ~FakeDriver() = default;
    int cls_;
    volatile LONG refs_ = 1;
};

class Factory final : public IClassFactory {
public:
    explicit Factory(int cls) : cls_(cls) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override
    {
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IClassFactory)) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return (ULONG)InterlockedIncrement(&refs_); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        LONG r = InterlockedDecrement(&refs_);
        if (r == 0) delete this;
        return (ULONG)r;
    }
    // The outer object is ignored. The new driver holds 1 reference, a successful QueryInterface
    // adds one, and the Release drops the creation reference, so the caller ends with the only
    // one. On a refused interface the count reaches 0 and the driver is freed at once, g_live
    // included.
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown *, REFIID riid, void **ppv) override
    {
        FakeDriver *d = new FakeDriver(cls_);
        HRESULT hr = d->QueryInterface(riid, ppv);
        d->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

private:
    ~Factory() = default;
    int cls_;
    volatile LONG refs_ = 1;
};

}  // namespace

// The reference handling matches CreateInstance. A CLSID matching neither class gets the fixed
// failure code below.
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID *ppv)
{
    for (int i = 0; i < 2; ++i) {
        if (!IsEqualGUID(rclsid, kClasses[i])) continue;
        Factory *f = new Factory(i);
        HRESULT hr = f->QueryInterface(riid, ppv);
        f->Release();
        return hr;
    }
    return (HRESULT)0x80040111L;
}

// Only FakeDrivers count here; factories still held by COM do not keep the module loaded.
STDAPI DllCanUnloadNow(void) { return g_live ? S_FALSE : S_OK; }

// ---- the test's controls ----
FAKE_EXPORT void FakeReset()
{
    // Returns both classes' scripts and counters, the live counts, the stored callbacks and the
    // create result to their starting values.
    for (ClassState &c : g_class) c = ClassState{};
    g_live = 0;
    g_maxLive = 0;
    g_callbacks = nullptr;
    g_createResult = ASE_OK;
    g_messageAnswer = 0;
}
FAKE_EXPORT void FakeScriptInit(int cls, const LONG *answers, int count)
{
    // At most 8 answers are copied.
    for (int i = 0; i < count && i < 8; ++i) g_class[cls].initAnswers[i] = answers[i];
    g_class[cls].answersLeft = count;
}
FAKE_EXPORT LONG FakeCreated(int cls) { return g_class[cls].created; }
FAKE_EXPORT LONG FakeLive() { return g_live; }
FAKE_EXPORT LONG FakeMaxLive() { return g_maxLive; }
FAKE_EXPORT void FakeSetCreateBuffersResult(ASIOError result) { g_createResult = result; }
FAKE_EXPORT LONG FakeMessageAnswer() { return g_messageAnswer; }
// Fires a switch of half 1 with direct processing on, through the callbacks of the last
// createBuffers.
FAKE_EXPORT ASIOTime *FakeFireTimeInfo(ASIOTime *params) { return g_callbacks->bufferSwitchTimeInfo(params, 1, ASIOTrue); }
FAKE_EXPORT LONG FakeFireMessage(LONG selector) { return g_callbacks->asioMessage(selector, 0, nullptr, nullptr); }
