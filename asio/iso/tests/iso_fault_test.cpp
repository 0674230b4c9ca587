// What a host meets when things go wrong while it streams: a callback that does not return, a stalled
// or removed device, a pipe reset, settings and rates that change under it, sleep and wake.
#include <gtest/gtest.h>

#include <cstring>

#include "iso_test_host.h"
#include "sim/asio_host/host_threads.h"
#include "standin/iomgr.h"
#include "standin/registry.h"
#include "zel_asio_driver.h"

using namespace standin;

namespace {

class IsoFaultTest : public IsoDriverTest {
protected:
    IASIO *Running(TestHost &host, LONG inputs = 2, LONG outputs = 2)
    {
        WriteSetting(SettingSamplingRate, 48000);
        Plug(u"SN1", fake_);
        IASIO *asio = CreateDriver();
        EXPECT_EQ(asio->init(nullptr), ASIOTrue);
        EXPECT_EQ(host.Create(asio, inputs, outputs, 512), ASE_OK);
        EXPECT_EQ(asio->start(), ASE_OK);
        Sleep(200);
        return asio;
    }
    static ULONGLONG Now() { return GetTickCount64(); }
};

// The host's callback does not return for a minute: stop gives up after its bound with an error and
// leaves the thread to end by itself (never inside the host's code); the stream starts again once the
// callback is back.
TEST_F(IsoFaultTest, StopLetsGoOfAThreadWhoseHostCallbackDoesNotReturnAndAnswersAnError)
{
    TestHost host;
    std::atomic<bool> block{false}, returned{false};
    host.onSwitch = [&](LONG) {
        if (!block.exchange(false)) return;
        Sleep(60000);
        returned = true;
    };
    IASIO *asio = Running(host);
    block = true;
    Sleep(100);
    ULONGLONG before = Now();
    EXPECT_EQ(asio->stop(), ASE_HWMalfunction);
    ULONGLONG took = Now() - before;
    EXPECT_GE(took, 10000u);
    EXPECT_LT(took, 25000u);
    char text[124] = {};
    asio->getErrorMessage(text);
    // Simulates the kernel driver's isochronous session for tests. Dispatch takes the IRPs sent to
    // the device, Control answers its I/O control codes, and a 1 ms timer DPC paces reads and
    // render-only writes by the device clock. Each file object moves from Open to Acquired,
    // Prepared and Running by ACQUIRE, PREPARE and START, and back by STOP, UNPREPARE and RELEASE;
    // only one file can own the device at a time. Pending reads and writes wait in two lists under
    // lock_, each with a cancel routine. Tests steer faults through fields such as stalled and
    // failCodes and through PipeReset and Remove, then read back counters and Rendered.
    EXPECT_STRNE(text, "");
    EXPECT_EQ(host.resets.load(), 0);
    EXPECT_EQ(asio->start(), ASE_HWMalfunction) << "the callback is still in the host";
    for (int i = 0; i < 1200 && !returned; ++i) Sleep(100);
    EXPECT_TRUE(returned.load()) << "the host's callback never came back from its minute";
    int switches = host.switches.load();
    Sleep(200);
    EXPECT_EQ(host.switches.load(), switches) << "the thread let go calls the host no more";
    ASSERT_EQ(asio->start(), ASE_OK);
    EXPECT_GT(sim::SwitchesWithin(host.switches, 300), 10);
    EXPECT_EQ(asio->stop(), ASE_OK);
    EXPECT_EQ(asio->disposeBuffers(), ASE_OK);
    asio->Release();
    EXPECT_EQ(fake_->openHandles.load(), 0);
}

// The scheduler refuses "Pro Audio" (the machine's profile lacks it): the streaming thread ends at once
// with one reset request and no switch, and stop answers at once.
TEST_F(IsoFaultTest, ASchedulerThatRefusesProAudioEndsStreamingWithOneReset)
{
    ASSERT_TRUE(NT_SUCCESS(TheRegistry().DeleteTree(std::u16string(kMmcssTasksKey) + u"\\Pro Audio")));
    TestHost host;
    IASIO *asio = Running(host);
    Sleep(500);
    EXPECT_EQ(host.switches.load(), 0);
    EXPECT_EQ(host.resets.load(), 1);
    ULONGLONG before = Now();
    EXPECT_EQ(asio->stop(), ASE_OK);
    EXPECT_LT(Now() - before, 500u);
    EXPECT_EQ(asio->disposeBuffers(), ASE_OK);
    asio->Release();
    EXPECT_EQ(fake_->openHandles.load(), 0);
}

TEST_F(IsoFaultTest, AStalledDeviceStopsTheSwitchesWithoutSpinAndStopReturnsAtOnce)
{
    TestHost host;
    IASIO *asio = Running(host);
    fake_->stalled = true;
    Sleep(100);
    int stalledAt = host.switches.load();
    Sleep(2000);
    EXPECT_LE(host.switches.load(), stalledAt + 1);
    ULONGLONG before = Now();
    EXPECT_EQ(asio->stop(), ASE_OK);
    EXPECT_LT(Now() - before, 500u);
    EXPECT_EQ(host.resets.load(), 0);
    // The device comes back: streaming starts again from position 0.
    fake_->stalled = false;
    ASSERT_EQ(asio->start(), ASE_OK);
    Sleep(500);
    EXPECT_GT(host.switches.load(), stalledAt + 30);
    EXPECT_EQ(asio->stop(), ASE_OK);
    EXPECT_EQ(host.inputErrors.load(), 0);
    asio->disposeBuffers();
    asio->Release();
}

TEST_F(IsoFaultTest, DeviceRemovalMidStreamSendsOneResetAndStopDisposeReleaseLeaveNothing)
{
    TestHost host;
    IASIO *asio = Running(host);
    // The kernel driver stops the session and refuses every later request, then the device goes.
    fake_->Remove();
    channels_->Unplug(u"SN1");
    Sleep(500);
    EXPECT_EQ(host.resets.load(), 1);
    int after = host.switches.load();
    Sleep(500);
    EXPECT_EQ(host.switches.load(), after) << "the thread ended after its reset";
    ULONGLONG before = Now();
    EXPECT_EQ(asio->stop(), ASE_OK) << "stop leaves RUNNING whether or not the device is there";
    EXPECT_LT(Now() - before, 500u);
    EXPECT_EQ(asio->disposeBuffers(), ASE_OK);
    asio->Release();
}

TEST_F(IsoFaultTest, APipeResetRestartsTheDeviceAndStreamingGoesOnWithoutTheHost)
{
    TestHost host;
    IASIO *asio = Running(host);
    ASIOSamples pos;
    ASIOTimeStamp stamp;
    fake_->PipeReset();
    Sleep(500);
    EXPECT_EQ(fake_->starts.load(), 2);
    EXPECT_EQ(fake_->stops.load(), 1);
    EXPECT_EQ(host.resets.load(), 0);
    int switches = host.switches.load();
    asio->getSamplePosition(&pos, &stamp);
    EXPECT_EQ(pos.lo, (ULONG)switches * 512u) << "the position was not reset";
    Sleep(300);
    EXPECT_GT(host.switches.load(), switches + 20);
    EXPECT_EQ(asio->stop(), ASE_OK);
    asio->disposeBuffers();
    asio->Release();
}

TEST_F(IsoFaultTest, APanelRateChangeWhileRunningAsksOnceAndFreesNoChannelUnderTheThread)
{
    TestHost host;
    IASIO *asio = Running(host);
    Process *panel = NewProcess();
    RunOnThread("panel", [&] {
        ProcessScope s(panel);
        DWORD rate = 96000;
        CCplRegUtil store;
        store.SetValue(SettingSamplingRate, &rate, sizeof(rate));
    });
    Sleep(300);
    EXPECT_EQ(host.resets.load(), 1);
    EXPECT_EQ(fake_->openHandles.load(), 1) << "the streaming thread still uses the channel";
    int switches = host.switches.load();
    Sleep(300);
    EXPECT_GT(host.switches.load(), switches) << "streaming goes on until the host stops";
    EXPECT_EQ(asio->stop(), ASE_OK);
    EXPECT_EQ(fake_->openHandles.load(), 0) << "closed once the thread is gone";
    EXPECT_EQ(asio->start(), ASE_NotPresent);
    EXPECT_EQ(asio->disposeBuffers(), ASE_OK);
    asio->Release();
    EXPECT_EQ(host.inputErrors.load(), 0);
}

TEST_F(IsoFaultTest, ARateThatChangesTheChannelsWhileRunningAsksForAResetAndOverrunsNothing)
{
    fake_->formats[96000] = {4, 32, 4, 32};
    TestHost host;
    IASIO *asio = Running(host);
    EXPECT_EQ(asio->setSampleRate(96000), ASE_OK);
    EXPECT_GE(host.resets.load(), 1);
    LONG in = 0, out = 0;
    EXPECT_EQ(asio->getChannels(&in, &out), ASE_NotPresent) << "the reset closed the channel";
    EXPECT_EQ(asio->start(), ASE_NotPresent);
    EXPECT_EQ(asio->stop(), ASE_OK);
    EXPECT_EQ(asio->disposeBuffers(), ASE_OK);
    asio->Release();
    EXPECT_EQ(ReadSetting(SettingSamplingRate), 96000u);
}

// The session is prepared again at the new rate (the device starts none whose rate changed since it
// was prepared) and streaming goes on; a device that refuses the new session leaves the host told.
TEST_F(IsoFaultTest, ARateChangeWithTheSameLayoutRestartsStreamingOrAsksForAReset)
{
    struct RestartCase {
        const char *name;
        ULONG refusedCode;  // 0: the device takes the new session
    } cases[] = {{"restarted", 0}, {"prepare refused", IOCTL_ISO_PREPARE}, {"start refused", IOCTL_ISO_START}};
    for (const RestartCase &c : cases) {
        SCOPED_TRACE(c.name);
        fake_ = std::make_shared<IsoSessionFake>();
        TestHost host;
        IASIO *asio = Running(host);
        if (c.refusedCode) fake_->failCodes[c.refusedCode] = STATUS_DEVICE_NOT_READY;
        EXPECT_EQ(asio->setSampleRate(44100), ASE_OK);
        ASIOSampleRate rate = 0;
        asio->getSampleRate(&rate);
        EXPECT_EQ(rate, 44100.0);
        EXPECT_EQ(fake_->currentRate, 44100u);
        int switches = host.switches.load();
        Sleep(300);
        if (c.refusedCode) {
            EXPECT_EQ(host.resets.load(), 1);
            EXPECT_EQ(host.switches.load(), switches);
            EXPECT_EQ(asio->start(), ASE_NotPresent);
        } else {
            EXPECT_EQ(host.resets.load(), 0);
            EXPECT_GT(host.switches.load(), switches + 10);
            EXPECT_EQ(fake_->lastPrepare.frames, 512u);
        }
        EXPECT_EQ(asio->stop(), ASE_OK);
        EXPECT_EQ(asio->disposeBuffers(), ASE_OK);
        asio->Release();
        EXPECT_EQ(host.inputErrors.load(), 0);
        EXPECT_EQ(fake_->openHandles.load(), 0);
        channels_->Unplug(u"SN1");
    }
}

TEST_F(IsoFaultTest, SleepAndWakeStopAndRestartStreamingKeepingThePosition)
{
    TestHost host;
    IASIO *asio = Running(host);
    BroadcastPowerEvent(PBT_APMSUSPEND);
    int switches = host.switches.load();
    ASIOSamples pos;
    ASIOTimeStamp stamp;
    asio->getSamplePosition(&pos, &stamp);
    Sleep(500);
    EXPECT_EQ(host.switches.load(), switches) << "no callbacks while suspended";
    ASIOSamples later;
    asio->getSamplePosition(&later, &stamp);
    EXPECT_GT(later.lo, pos.lo) << "the suspension tick moves the position";
    BroadcastPowerEvent(PBT_APMRESUMEAUTOMATIC);
    Sleep(300);
    EXPECT_GT(host.switches.load(), switches + 10);
    EXPECT_EQ(host.resets.load(), 0);
    EXPECT_EQ(asio->stop(), ASE_OK);
    asio->disposeBuffers();
    asio->Release();
}

TEST_F(IsoFaultTest, ReleaseWhileRunningJoinsTheStreamFirst)
{
    TestHost host;
    IASIO *asio = Running(host);
    asio->Release();
    int switches = host.switches.load();
    Sleep(200);
    EXPECT_EQ(host.switches.load(), switches);
    EXPECT_EQ(fake_->openHandles.load(), 0);
    EXPECT_EQ(fake_->stops.load(), 1);
    EXPECT_EQ(fake_->unprepares.load(), 1);
}

TEST_F(IsoFaultTest, AnIoFormatWithoutASampleTypeLeavesTheFormatInUse)
{
    fake_->dsd = 1;
    fake_->rateMin = 44100;
    fake_->rateMax = 192000;
    fake_->defaultFormat = {2, 24, 2, 24};
    Plug(u"SN1", fake_);
    IASIO *asio = CreateDriver();
    ASSERT_EQ(asio->init(nullptr), ASIOTrue);
    ASIOIoFormat dsd = {};
    dsd.FormatType = kASIODSDFormat;
    EXPECT_EQ(asio->future(kAsioCanDoIoFormat, &dsd), ASE_SUCCESS);
    EXPECT_EQ(asio->future(kAsioSetIoFormat, &dsd), ASE_InvalidParameter) << "24-bit samples carry no DSD";
    ASIOIoFormat now = {};
    now.FormatType = 7;
    EXPECT_EQ(asio->future(kAsioGetIoFormat, &now), ASE_SUCCESS);
    EXPECT_EQ(now.FormatType, kASIOPCMFormat);
    ASIOChannelInfo info = {};
    info.isInput = ASIOTrue;
    ASSERT_EQ(asio->getChannelInfo(&info), ASE_OK);
    EXPECT_EQ(info.type, ASIOSTInt24LSB);
    EXPECT_EQ(asio->canSampleRate(48000), ASE_OK);
    EXPECT_EQ(asio->future(12345, nullptr), ASE_InvalidParameter);
    asio->Release();
}

TEST_F(IsoFaultTest, DsdBuffersTakeMultiplesOf32AndStartAsDsdSilence)
{
    fake_->dsd = 1;
    fake_->rateMax = 192000;
    Plug(u"SN1", fake_);
    IASIO *asio = CreateDriver();
    ASSERT_EQ(asio->init(nullptr), ASIOTrue);
    ASIOIoFormat dsd = {};
    dsd.FormatType = kASIODSDFormat;
    ASSERT_EQ(asio->future(kAsioSetIoFormat, &dsd), ASE_SUCCESS);
    ASSERT_EQ(asio->setSampleRate(2822400), ASE_OK);
    LONG mn, mx, pref, gran;
    asio->getBufferSize(&mn, &mx, &pref, &gran);
    EXPECT_EQ(pref, 32768);
    TestHost host;
    EXPECT_EQ(host.Create(asio, 0, 2, 32769), ASE_InvalidParameter);
    ASSERT_EQ(host.Create(asio, 0, 2, 32768), ASE_OK);
    EXPECT_EQ(fake_->lastPrepare.frames, 1024u);
    EXPECT_EQ(fake_->lastPrepare.percent, 22u);
    EXPECT_EQ(fake_->lastPrepare.format, 1u);
    auto *first = static_cast<BYTE *>(host.infos[0].buffers[0]);
    EXPECT_EQ(first[0], 0x96);
    EXPECT_EQ(first[4095], 0x96);
    asio->disposeBuffers();
    asio->Release();
    EXPECT_EQ(ReadSetting(SettingSamplingRate), 88200u);
}

class IsoChannelName : public MachineTest {};

TEST_F(IsoChannelName, DescriptionsBecomeBoundedNamesCutBetweenCharacters)
{
    struct Case {
        const char16_t *description;
        BOOL input;
        ULONG channel;
        const char *name;
    } cases[] = {
        {u"KESTRAVO N-2 USB Audio", FALSE, 0, "KESTRAVO N-2 USB Audio Out 01"},
        {u"2- KESTRAVO N-2 USB Audio", TRUE, 1, "KESTRAVO N-2 USB Audio In 02"},
        {u"ABCDEFGHIJKLMNOPQRSTUVWXYZ1234", FALSE, 9, "ABCDEFGHIJKLMNOPQRSTU... Out 10"},
        {u"12-34 ", TRUE, 0, " In 01"},
        // ANSI (Windows-1252) bytes: one a character; outside the code page "?", a surrogate pair one "?".
        {u"\u00c4\U0001F600\u4e2d\u00e9", FALSE, 0, "\xc4??\xe9 Out 01"},
        {u"\u00c4\u00c4\u00c4\u00c4\u00c4\u00c4\u00c4\u00c4\u00c4\u00c4\u00c4\u00c4\u00c4\u00c4\u00c4\u00c4\u00c4\u00c4"
         u"\u00c4\u00c4\u00c4\u00c4\u00c4\u00c4\u00c4",
         TRUE, 2, "\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4\xc4... In 03"},
    };
    for (const Case &c : cases) {
        AsioDeviceHandle h;
        h.captureChannels = h.renderChannels = 16;
        std::memcpy(h.friendlyName, c.description, (std::char_traits<char16_t>::length(c.description) + 1) * 2);
        char name[32];
        std::memset(name, 'x', sizeof(name));
        h.ChannelName(c.input, c.channel, name);
        EXPECT_STREQ(name, c.name);
        EXPECT_LT(std::strlen(name), 32u);
    }
    AsioDeviceHandle h;
    h.renderChannels = 2;
    char name[32];
    EXPECT_THROW(h.ChannelName(FALSE, 2, name), std::out_of_range);
    EXPECT_THROW(h.ChannelName(FALSE, 0, nullptr), std::invalid_argument);
}

}  // namespace
