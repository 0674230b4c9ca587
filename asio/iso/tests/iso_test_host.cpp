/*
 * Provides a test ASIO host and the fixture that builds, for each test, a simulated process, a
 * channel fake and an isochronous session fake. The static callbacks forward to the host in
 * `current`. `Switch` writes a counting signal into output halves and checks input halves against
 * the fake's capture values, counting errors. The driver comes from the module's class factory,
 * and settings are written into the store.
 */
#include "iso_test_host.h"

#include <cstring>

#include "asio_com_base.h"
#include "standin/iomgr.h"
#include "zel_asio_driver.h"

using namespace standin;

TestHost *TestHost::current = nullptr;

TestHost::TestHost()
{
    // Only the newest host receives callbacks; the destructor clears `current` only while it still
    // points here, so a later host stays reachable.
    current = this;
    callbacks.bufferSwitch = BufferSwitch;
    callbacks.bufferSwitchTimeInfo = BufferSwitchTimeInfo;
    callbacks.asioMessage = Message;
}

TestHost::~TestHost()
{
    if (current == this) current = nullptr;
}

ASIOError TestHost::Create(IASIO *driver, LONG inputs, LONG outputs, LONG size)
{
    asio = driver;
    infos.clear();
    // Inputs take channels 0..inputs-1 first, then outputs; `frames` is stored because `Switch`
    // walks that many samples per buffer.
    for (LONG i = 0; i < inputs; ++i) infos.push_back({ASIOTrue, i, {nullptr, nullptr}});
    for (LONG i = 0; i < outputs; ++i) infos.push_back({ASIOFalse, i, {nullptr, nullptr}});
    frames = size;
    return driver->createBuffers(infos.data(), (LONG)infos.size(), size, &callbacks);
}

void TestHost::Switch(LONG half)
{
    if (onSwitch) onSwitch(half);
    ULONG base = hostFrame.load();
    for (const ASIOBufferInfo &b : infos) {
        auto *p = static_cast<BYTE *>(b.buffers[half]);
        if (b.isInput) {
            // Captured frames arrive in order, each half continuing the one before.
            ULONG first;
            std::memcpy(&first, p, sampleBytes < 4 ? sampleBytes : 4);
            // Inverts `CaptureValue` (frame * 16 + channel + 1): on channel 0, a first sample of
            // 33 gives frame (33 - 1 - 0) / 16 = 2.
            ULONG frame = (first - 1 - (ULONG)b.channelNum) / 16;
            for (LONG f = 0; f < frames; ++f) {
                ULONG v = 0;
                std::memcpy(&v, p + (size_t)f * sampleBytes, sampleBytes);
                ULONG want = IsoSessionFake::CaptureValue(frame + (ULONG)f, (ULONG)b.channelNum);
                // Narrower samples keep only their low bytes: 3 bytes compares against want &
                // 0xFFFFFF.
                if (sampleBytes < 4) want &= (1u << (8 * sampleBytes)) - 1;
                if (v != want) ++inputErrors;
            }
            // Continuity is checked on channel 0 alone: each half must start exactly `frames`
            // after the last, and 0xFFFFFFFF means no half seen yet.
            if (b.channelNum == 0) {
                ULONG last = lastInputFrame.load();
                if (last != 0xFFFFFFFF && frame != last + (ULONG)frames) ++inputErrors;
                lastInputFrame = frame;
            }
        } else {
            for (LONG f = 0; f < frames; ++f) {
                // Output continues from `hostFrame`: with base 512, channel 1 gets 512 * 4 + 2 =
                // 2050.
                ULONG v = OutputValue(base + (ULONG)f, (ULONG)b.channelNum);
                std::memcpy(p + (size_t)f * sampleBytes, &v, sampleBytes);
            }
        }
    }
    // Advanced after every buffer is filled, so all outputs of one half share the same base.
    hostFrame += (ULONG)frames;
    ++switches;
    if (callOutputReady && asio) asio->outputReady();
}

void TestHost::BufferSwitch(LONG half, ASIOBool)
{
    if (current) current->Switch(half);
}

ASIOTime *TestHost::BufferSwitchTimeInfo(ASIOTime *t, LONG half, ASIOBool)
{
    if (current) {
        // The time record is kept before `Switch` so tests can read what the driver passed with
        // the latest switch.
        current->lastTime = *t;
        ++current->timeInfoSwitches;
        current->Switch(half);
    }
    return t;
}

LONG TestHost::Message(LONG selector, LONG, void *, double *)
{
    TestHost *h = current;
    if (!h) return 0;
    switch (selector) {
    case kAsioSelectorSupported:
        return 1;
    case kAsioEngineVersion:
        return h->engineVersion;
    case kAsioSupportsTimeInfo:
        return h->supportsTimeInfo;
    // Each reset request is counted and answered 1; unknown selectors get 0.
    case kAsioResetRequest:
        ++h->resets;
        if (h->onReset) h->onReset();
        return 1;
    default:
        return 0;
    }
}

void IsoDriverTest::SetUp()
{
    MachineTest::SetUp();
    channels_ = new sim::ChannelFake;
    fake_ = std::make_shared<IsoSessionFake>();
    host_ = NewProcess();
    scope_ = new ProcessScope(host_);
}

void IsoDriverTest::TearDown()
{
    // Processes end and the fakes are released before the leak report, so their requests are
    // settled when it is checked.
    delete scope_;
    for (Process *p : processes_) EndUserProcess(p);
    delete channels_;
    fake_.reset();
    EXPECT_EQ(IoLeakReport(), "");
    MachineTest::TearDown();
}

std::u16string IsoDriverTest::Plug(const std::u16string &serial, std::shared_ptr<IsoSessionFake> session,
                                   const std::u16string &description)
{
    // The handler is registered before plugging, so the device answers from the session fake as
    // soon as it appears.
    channels_->SetHandler(serial, session);
    return channels_->Plug({serial, u"KESTRAVO_N2", {u"zelwave"}, description});
}

IASIO *IsoDriverTest::CreateDriver(HRESULT *hr)
{
    IClassFactory *factory = nullptr;
    HRESULT r = AsioDllGetClassObject(CLSID_ZelAsioIso, IID_IClassFactory, (void **)&factory);
    if (FAILED(r)) {
        // `hr` reports whichever call failed; a failed class-object lookup returns null.
        if (hr) *hr = r;
        return nullptr;
    }
    IASIO *asio = nullptr;
    r = factory->CreateInstance(nullptr, CLSID_ZelAsioIso, (void **)&asio);
    factory->Release();
    if (hr) *hr = r;
    return asio;
}

Process *IsoDriverTest::NewProcess(ULONG session, const char16_t *user)
{
    ProcessOptions o;
    o.sessionId = session;
    o.userSid = user;
    processes_.push_back(CreateUserProcess(o));
    return processes_.back();
}

void IsoDriverTest::WriteSetting(LONG id, DWORD value)
{
    CmnRegUtil store;
    // A store whose key is missing gets it created with defaults, then the write is repeated.
    if (store.SetValue(id, &value, sizeof(value)) == SETTINGS_KEY_NOT_OPENED) {
        store.CreateKeyWithDefaults();
        store.SetValue(id, &value, sizeof(value));
    }
}

DWORD IsoDriverTest::ReadSetting(LONG id)
{
    CmnRegUtil store;
    DWORD value = 0;
    // The read's result is not checked: `value` starts at 0 and stays so if nothing is read.
    store.ReadValue(id, &value, sizeof(value));
    return value;
}
