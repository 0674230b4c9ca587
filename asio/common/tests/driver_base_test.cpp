// The driver frame over the COM base: identity and interface id, one object per process, the
// operations that need no device, refusals by state, and the module's unload rule.
#include <gtest/gtest.h>

#include <cstring>

#include "asio_driver_base.h"
#include "machine_test.h"
#include "standin/usermode.h"

namespace {

// {3EE94DBE-2A02-4137-B151-1F736AEB8F65}
const CLSID kTestClsid = {0x3ee94dbe, 0x2a02, 0x4137, {0xb1, 0x51, 0x1f, 0x73, 0x6a, 0xeb, 0x8f, 0x65}};
// The name here is what getDriverName must report, and the Iso flavour selects the iso column of
// the state table that Admit consults for each operation.
const AsioDriverIdentity kIsoIdentity = {&kTestClsid, "KESTRAVO N-2 USB Audio (Isoch)", GateFlavour::Iso};

// Every operation that would need a device goes through Gate, so a test sees only the base's state
// refusals and never device behaviour.
class TestDriver final : public CAsioModeDriverBase {
public:
    explicit TestDriver(IUnknown *outer) : CAsioModeDriverBase(kIsoIdentity, "CZelAsioDriver", outer) {}
    // Giving the slot back here lets a later Create in the same process succeed once this object
    // is released.
    ~TestDriver() override { ReleaseInstanceSlot(this); }
    static CAsioUnknown *CreateInstance(IUnknown *outer, HRESULT *hr)
    {
        auto *d = new TestDriver(outer);
        // While another object of this process holds the slot, the new one is deleted at once and
        // the factory answers E_FAIL with no object.
        if (!ClaimInstanceSlot(d)) {
            d->claimed = false;
            delete d;
            *hr = E_FAIL;
            return nullptr;
        }
        return d;
    }
    ASIOBool init(void *) override
    {
        ASIOError a;
        // In any state after LOADED the table gives InitTwice, and Admit's refusal reaches the
        // host as ASIOFalse with the error text set.
        if (!Admit(AsioOp::Init, &a)) return a;
        // The state advances only on the first init, so a second call leaves it INITIALIZED.
        SetState(DRIVER_INITIALIZED);
        return ASIOTrue;
    }
    ASIOError start() override { return Gate(AsioOp::Start); }
    ASIOError stop() override { return Gate(AsioOp::Stop); }
    ASIOError getChannels(LONG *, LONG *) override { return Gate(AsioOp::GetChannels); }
    ASIOError getLatencies(LONG *, LONG *) override { return Gate(AsioOp::GetLatencies); }
    ASIOError getBufferSize(LONG *, LONG *, LONG *, LONG *) override { return Gate(AsioOp::GetBufferSize); }
    ASIOError canSampleRate(ASIOSampleRate) override { return Gate(AsioOp::CanSampleRate); }
    ASIOError getSampleRate(ASIOSampleRate *) override { return Gate(AsioOp::GetSampleRate); }
    ASIOError setSampleRate(ASIOSampleRate) override { return Gate(AsioOp::SetSampleRate); }
    ASIOError getSamplePosition(ASIOSamples *, ASIOTimeStamp *) override { return Gate(AsioOp::GetSamplePosition); }
    ASIOError getChannelInfo(ASIOChannelInfo *) override { return Gate(AsioOp::GetChannelInfo); }
    ASIOError createBuffers(ASIOBufferInfo *, LONG, LONG, ASIOCallbacks *) override
    {
        return Gate(AsioOp::CreateBuffers);
    }
    ASIOError disposeBuffers() override { return Gate(AsioOp::DisposeBuffers); }
    ASIOError future(LONG, void *) override { return ASE_InvalidParameter; }
    ASIOError outputReady() override { return Gate(AsioOp::OutputReady); }
    // Incremented only by LaunchControlPanel, so the test can see that controlPanel reached the
    // hook.
    int panelLaunches = 0;
    bool claimed = true;

protected:
    // Reached from the base's controlPanel, which the table admits in every state, LOADED
    // included.
    void LaunchControlPanel() override { ++panelLaunches; }

private:
    // A test operation that ran answers ASE_SUCCESS, so the gate's refusals stand apart.
    ASIOError Gate(AsioOp op)
    {
        ASIOError a;
        return Admit(op, &a) ? ASE_SUCCESS : a;
    }
};

}  // namespace

// The module's class factory serves only the class ids listed here, so any other id is refused.
// The count below must match the array length.
const CAsioFactoryTemplate g_AsioTemplates[] = {{TEXT("ZelAsioDriver"), &kTestClsid, TestDriver::CreateInstance}};
const int g_cAsioTemplates = 1;

namespace {

// Each test runs inside a fresh user process, so instance slots and server locks start empty. The
// scope is deleted before its process ends.
class DriverBase : public standin::MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        process_ = standin::CreateUserProcess();
        scope_ = new standin::ProcessScope(process_);
    }
    void TearDown() override
    {
        delete scope_;
        standin::EndUserProcess(process_);
        MachineTest::TearDown();
    }
    // Goes through the module's class factory as a host would; hr is optional, and a refused
    // instance comes back as null.
    IASIO *Create(HRESULT *hr = nullptr)
    {
        IClassFactory *factory = nullptr;
        EXPECT_EQ(AsioDllGetClassObject(kTestClsid, IID_IClassFactory, (void **)&factory), S_OK);
        IASIO *asio = nullptr;
        HRESULT r = factory->CreateInstance(nullptr, kTestClsid, (void **)&asio);
        if (hr) *hr = r;
        factory->Release();
        return asio;
    }
    standin::Process *process_ = nullptr;
    standin::ProcessScope *scope_ = nullptr;
};

TEST_F(DriverBase, OneObjectPerProcessGivenAsIasioUnderItsClsid)
{
    // Unloading is allowed only while no object lives and no server lock is held.
    EXPECT_EQ(AsioDllCanUnloadNow(), S_OK);
    IASIO *first = Create();
    ASSERT_NE(first, nullptr);
    HRESULT hr = S_OK;
    EXPECT_EQ(Create(&hr), nullptr) << "a second object while the first lives";
    EXPECT_TRUE(FAILED(hr));
    EXPECT_EQ(AsioDllCanUnloadNow(), S_FALSE);
    IUnknown *unknown = nullptr;
    EXPECT_EQ(first->QueryInterface(IID_IUnknown, (void **)&unknown), S_OK);
    IASIO *again = nullptr;
    // Asking for the class id itself yields the IASIO interface, and it must be the same pointer
    // as the first object.
    EXPECT_EQ(unknown->QueryInterface(kTestClsid, (void **)&again), S_OK);
    EXPECT_EQ(again, first);
    void *other = nullptr;
    EXPECT_EQ(first->QueryInterface(IID_IClassFactory, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    again->Release();
    unknown->Release();
    // Zero means this was the last reference: the object is destroyed and its slot freed, so
    // unloading is allowed again.
    EXPECT_EQ(first->Release(), 0u);
    EXPECT_EQ(AsioDllCanUnloadNow(), S_OK);
    IASIO *after = Create();
    ASSERT_NE(after, nullptr) << "after the first is released";
    after->Release();

    IClassFactory *factory = nullptr;
    ASSERT_EQ(AsioDllGetClassObject(kTestClsid, IID_IClassFactory, (void **)&factory), S_OK);
    // The lock outlives the factory's release and keeps the module loaded until LockServer(FALSE).
    factory->LockServer(TRUE);
    factory->Release();
    EXPECT_EQ(AsioDllCanUnloadNow(), S_FALSE) << "a locked server stays";
    ASSERT_EQ(AsioDllGetClassObject(kTestClsid, IID_IClassFactory, (void **)&factory), S_OK);
    factory->LockServer(FALSE);
    IUnknown *outer = reinterpret_cast<IUnknown *>(0x1);
    void *aggregated = nullptr;
    // An aggregated object may hand its outer object only IUnknown, so asking for the class id
    // with an outer fails.
    EXPECT_EQ(factory->CreateInstance(outer, kTestClsid, &aggregated), E_NOINTERFACE)
        << "an aggregate gives its owner only IUnknown";
    factory->Release();
    EXPECT_EQ(AsioDllCanUnloadNow(), S_OK);
    void *none = nullptr;
    EXPECT_NE(AsioDllGetClassObject(IID_IUnknown, IID_IClassFactory, &none), S_OK);
}

TEST_F(DriverBase, NameVersionClockSourcesAndRefusalsByState)
{
    IASIO *asio = Create();
    ASSERT_NE(asio, nullptr);
    char name[32];
    // Filling with 'x' shows that getDriverName writes its own terminator.
    std::memset(name, 'x', sizeof name);
    asio->getDriverName(name);
    EXPECT_STREQ(name, "KESTRAVO N-2 USB Audio (Isoch)");
    EXPECT_EQ(asio->getDriverVersion(), 1);

    ASIOClockSource clocks[2] = {};
    LONG count = 2;
    // In LOADED the gate answers ASE_NotPresent, except for outputReady, where the iso table gives
    // OkNoEffect and the host gets ASE_OK.
    EXPECT_EQ(asio->getClockSources(clocks, &count), ASE_NotPresent) << "before init";
    EXPECT_EQ(asio->setClockSource(0), ASE_NotPresent);
    EXPECT_EQ(asio->stop(), ASE_NotPresent);
    EXPECT_EQ(asio->outputReady(), ASE_OK) << "no effect, but ASE_OK";
    EXPECT_EQ(asio->controlPanel(), ASE_OK);
    EXPECT_EQ(static_cast<TestDriver *>(asio)->panelLaunches, 1);

    EXPECT_EQ(asio->init(nullptr), ASIOTrue);
    EXPECT_EQ(asio->init(nullptr), ASIOFalse);
    char text[124];
    asio->getErrorMessage(text);
    EXPECT_STREQ(text, "ASIO driver was initialized before this time.\n");
    // Per the iso table, stop in INITIALIZED is OkNoEffect and start is NotPresent.
    EXPECT_EQ(asio->stop(), ASE_OK) << "INITIALIZED: no change";
    EXPECT_EQ(asio->start(), ASE_NotPresent);

    // There is a single clock source, Internal, at index 0, tied to no channel or group (-1), and
    // it is current.
    EXPECT_EQ(asio->getClockSources(clocks, &count), ASE_OK);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(clocks[0].index, 0);
    EXPECT_EQ(clocks[0].associatedChannel, -1);
    EXPECT_EQ(clocks[0].associatedGroup, -1);
    EXPECT_EQ(clocks[0].isCurrentSource, ASIOTrue);
    EXPECT_STREQ(clocks[0].name, "Internal");
    // A host that offers no entry gets only the count.
    ASIOClockSource untouched = {};
    untouched.index = 77;
    count = 0;
    EXPECT_EQ(asio->getClockSources(&untouched, &count), ASE_OK);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(untouched.index, 77);
    // A null array or a null count is refused before anything is written.
    EXPECT_EQ(asio->getClockSources(nullptr, &count), ASE_InvalidParameter);
    EXPECT_EQ(asio->getClockSources(clocks, nullptr), ASE_InvalidParameter);

    auto *driver = static_cast<TestDriver *>(asio);
    // Index 1 is past the single source and is refused without raising kClockSourceChanged; index
    // 0 raises it.
    EXPECT_EQ(asio->setClockSource(1), ASE_NotPresent);
    EXPECT_EQ(driver->TimeInfoFlags() & kClockSourceChanged, 0u);
    EXPECT_EQ(asio->setClockSource(0), ASE_OK);
    EXPECT_EQ(driver->TimeInfoFlags() & kClockSourceChanged, (ULONG)kClockSourceChanged);
    asio->Release();
}

TEST_F(DriverBase, TimeInfoFlagsChangeAtomicallyFromTwoThreads)
{
    IASIO *asio = Create();
    ASSERT_NE(asio, nullptr);
    auto *driver = static_cast<TestDriver *>(asio);
    // The expected 7 at the end is the OR of these three valid flags, with both change bits
    // cleared again.
    driver->SetTimeInfoFlags(kSystemTimeValid | kSamplePositionValid | kSampleRateValid);
    struct Ctx {
        TestDriver *d;
    } ctx{driver};
    // Each thread sets and clears its own change bit 20000 times; a set or clear that was not
    // atomic could overwrite the other thread's bits.
    auto toggler = [](LPVOID p) -> DWORD {
        auto *c = static_cast<Ctx *>(p);
        for (int i = 0; i < 20000; ++i) {
            c->d->SetTimeInfoFlags(kClockSourceChanged);
            c->d->ClearTimeInfoFlags(kClockSourceChanged | kSampleRateChanged);
        }
        return 0;
    };
    HANDLE t = CreateThread(nullptr, 0, toggler, &ctx, 0, nullptr);
    for (int i = 0; i < 20000; ++i) {
        driver->SetTimeInfoFlags(kSampleRateChanged);
        driver->ClearTimeInfoFlags(kSampleRateChanged);
    }
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    EXPECT_EQ(driver->TimeInfoFlags(), 7u) << "the valid bits are never lost to a racing write";
    asio->Release();
}

TEST_F(DriverBase, ErrorTextAndNamesAreCutToTheHostsBuffers)
{
    IASIO *asio = Create();
    ASSERT_NE(asio, nullptr);
    auto *driver = static_cast<TestDriver *>(asio);
    std::string longText(300, 'a');
    // 300 characters against the 124-byte host buffer: 123 are copied, text[123] gets the
    // terminator, and text[124] keeps its 'z'.
    driver->SetErrorText(longText.c_str());
    char text[200];
    std::memset(text, 'z', sizeof text);
    asio->getErrorMessage(text);
    EXPECT_EQ(std::strlen(text), 123u);
    EXPECT_EQ(text[124], 'z') << "nothing past the 124 characters";
    asio->Release();
}

}  // namespace
