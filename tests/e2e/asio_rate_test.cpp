// Rates through the front driver: a rate the devices do not take is never reported as set, and at
// the highest native DSD rate the time code handed with each switch still holds.
#include <algorithm>
#include <atomic>
#include <memory>

#include "e2e_fixture.h"
#include "sim/asio_host/host_threads.h"
#include "sim/engine/audio_engine.h"
#include "sim/engine/engine_beside.h"

namespace e2e {
namespace {

// The bulk mode driver: a DSD bit rate, which the device lists among its rates, is no rate in PCM
// format; a rate the kernel driver refuses while Windows plays at 48 kHz is answered as not set.
// Either way the host is told the old rate, the device keeps it and the stored rate stays.
TEST_F(EndToEnd, BulkModeDriverNeverReportsARateTheDevicesRefusedAsSet)
{
    struct RateCase {
        const char *name;
        double rate;
        ASIOError answer;
        bool windowsPlays;
    } cases[] = {{"a DSD bit rate in PCM format", 2822400, ASE_NoClock, false},
                 {"a rate the kernel driver refuses beside a Windows stream", 96000, ASE_NotPresent, true}};
    for (const RateCase &c : cases) {
        SCOPED_TRACE(c.name);
        StoreSettings(48000, 3);
        auto device = Plug(sim::N2Profile::BulkSuperSpeed());
        sim::AudioEngine engine;
        if (c.windowsPlays) {
            std::u16string instance = InstanceOf(device);
            RunOnThread("windows plays", [&] {
                ASSERT_EQ(engine.Open(KSPIN_DATAFLOW_IN, sim::EngineFormat{48000, 2, 16, false}, 10, true,
                                      sim::EngineBeside::WaveReference(instance), instance),
                          STATUS_SUCCESS);
                ASSERT_EQ(engine.Start(), STATUS_SUCCESS);
            });
        }
        ASIOError canAnswer = ASE_OK, setAnswer = ASE_OK;
        ASIOSampleRate after = 0;
        sim::AsioHostOptions o = FrontHost(0.5);
        o.beforeCreateBuffers = [&](IASIO *asio, ASIOBufferInfo *, LONG, LONG) {
            canAnswer = asio->canSampleRate(c.rate);
            setAnswer = asio->setSampleRate(c.rate);
            asio->getSampleRate(&after);
        };
        sim::AsioHostReport r = Play(o);
        if (c.windowsPlays) RunOnThread("windows stops", [&] {
                engine.Stop();
                engine.Close();
            });
        EXPECT_EQ(r.driverName, "KESTRAVO N-2 USB Audio (Bulk)");
        EXPECT_EQ(setAnswer, c.answer) << r.Describe();
        if (c.answer == ASE_NoClock) {
            EXPECT_EQ(canAnswer, ASE_NoClock);
        }
        EXPECT_EQ(after, 48000.0);
        EXPECT_EQ(device->SampleRate(), 48000u);
        EXPECT_EQ(StoredRate(), 48000u);
        if (!c.windowsPlays) {
            // The host goes on at the rate it has.
            EXPECT_TRUE(r.ok()) << r.Describe();
            sim::PlayedCheck played = sim::CheckPlayedSignal(*device, 2);
            EXPECT_TRUE(played.ok()) << played.firstError;
            EXPECT_EQ(played.rate, 48000u);
        }
        Unplug(device);
    }
}

// The isochronous mode driver on a DSD-native N-2, whose clock lists the DSD bit rates beside its PCM
// rates: in PCM format it offers exactly the PCM rates the device has, not every table rate below
// its highest DSD bit rate, and a rate it lacks is not set. A stored rate above the device's PCM
// rates is used as its highest PCM rate (which createBuffers then stores).
TEST_F(EndToEnd, IsoModeDriverOnADsdNativeDeviceOffersOnlyThePcmRatesTheDeviceHas)
{
    sim::N2Profile iso = sim::N2Profile::IsoDuplex();
    iso.dsdNative = true;
    iso.dsdRates = {2822400, 5644800, 11289600};
    const double table[] = {32000, 44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000, 705600, 768000};
    std::vector<double> expected;
    for (double rate : table)
        if (std::find(iso.rates.begin(), iso.rates.end(), uint32_t(rate)) != iso.rates.end()) expected.push_back(rate);
    const struct {
        DWORD stored, used;
    } cases[] = {{48000, 48000}, {768000, 384000}, {2822400, 384000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stored);
        StoreSettings(c.stored, 3);
        auto device = Plug(iso);
        std::vector<double> offered;
        ASIOError setAnswer = ASE_OK;
        sim::AsioHostOptions o = FrontHost(0.5);
        o.beforeCreateBuffers = [&](IASIO *asio, ASIOBufferInfo *, LONG, LONG) {
            for (double rate : table)
                if (asio->canSampleRate(rate) == ASE_OK) offered.push_back(rate);
            setAnswer = asio->setSampleRate(705600);
        };
        sim::AsioHostReport r = Play(o);
        EXPECT_EQ(r.driverName, "KESTRAVO N-2 USB Audio (Isoch)");
        EXPECT_EQ(offered, expected);
        EXPECT_EQ(setAnswer, ASE_NoClock);
        EXPECT_TRUE(r.ok()) << r.Describe();
        EXPECT_EQ(r.sampleRate, double(c.used));
        EXPECT_EQ(device->SampleRate(), c.used);
        EXPECT_EQ(StoredRate(), c.used);
        Unplug(device);
    }
}

// A host that sets another rate while it streams through the isochronous mode driver, with the same
// channels at both rates: the answer is OK, the device runs at the new rate and the switches go on at
// its buffer rate, with no reset request (the kernel driver starts no session whose rate changed since
// it was prepared: the driver prepares it again).
TEST_F(EndToEnd, IsoModeDriverStreamsOnAtARateTheHostSetsWhileStreaming)
{
    const struct {
        DWORD from, to;
    } cases[] = {{44100, 48000}, {96000, 48000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.from);
        StoreSettings(c.from, 3);
        auto device = Plug(sim::N2Profile::IsoDuplex());
        std::atomic<uint64_t> switches{0};
        uint64_t switchesAtChange = 0, playedAtChange = 0;
        bool changed = false;
        ASIOError answer = ASE_NotPresent;
        ASIOSampleRate rate = 0;
        sim::AsioHostOptions o = FrontHost(1.5);
        o.progressSeconds = 0.5;
        o.onSwitch = [&](LONG, uint64_t n) { switches = n + 1; };
        o.whileStreaming = [&](IASIO *asio, double) {
            if (changed) return;
            changed = true;
            answer = asio->setSampleRate(c.to);
            asio->getSampleRate(&rate);
            switchesAtChange = switches;
            playedAtChange = device->RenderStats().framesConsumed;
        };
        sim::AsioHostReport r = Play(o);
        EXPECT_EQ(r.driverName, "KESTRAVO N-2 USB Audio (Isoch)");
        EXPECT_EQ(r.sampleRate, double(c.from));
        EXPECT_EQ(answer, ASE_OK);
        EXPECT_EQ(rate, double(c.to));
        EXPECT_EQ(r.resetRequests, 0u) << r.Describe();
        EXPECT_EQ(r.stopResult, ASE_OK) << r.Describe();
        EXPECT_EQ(device->SampleRate(), c.to);
        EXPECT_EQ(StoredRate(), c.to);
        // One second streamed after the change.
        const double expected = double(c.to) / r.bufferSize;
        EXPECT_NEAR(double(r.switches - switchesAtChange), expected, expected / 10 + 2) << r.Describe();
        EXPECT_NEAR(double(device->RenderStats().framesConsumed - playedAtChange), double(c.to), c.to / 10.0);
        Unplug(device);
    }
}

// A host sets 44.1 kHz from one of its threads while it streams at 48 kHz (the same buffer size), and
// its bufferSwitch, inside when the change comes, asks for the rate. The change does not wait for the
// callback while it holds what the callback needs: it is answered OK within a second, the device runs
// at the new rate and the switches go on at it, in both modes.
TEST_F(EndToEnd, AHostsRateChangeWhileItsCallbackAsksForTheRateIsNotHeldByItInBothModes)
{
    const struct {
        const char *name;
        sim::N2Profile profile;
    } modes[] = {{"bulk mode", sim::N2Profile::BulkSuperSpeed()}, {"isochronous mode", sim::N2Profile::IsoDuplex()}};
    for (const auto &m : modes) {
        SCOPED_TRACE(m.name);
        StoreSettings(48000, 3);
        auto device = Plug(m.profile);
        IASIO *asio = nullptr;
        std::unique_ptr<sim::HostThread> other;
        std::atomic<ASIOError> answer{-1};
        std::atomic<ULONGLONG> took{~0ull};
        std::atomic<uint64_t> switches{0}, switchesAtChange{0};
        sim::AsioHostOptions o = FrontHost(2.0);
        o.progressSeconds = 0.5;
        o.beforeCreateBuffers = [&](IASIO *a, ASIOBufferInfo *, LONG, LONG) { asio = a; };
        o.onSwitch = [&](LONG, uint64_t n) {
            switches = n + 1;
            if (n == 100) {
                other = std::make_unique<sim::HostThread>([&] {
                    ULONGLONG begin = GetTickCount64();
                    answer = asio->setSampleRate(44100);
                    took = GetTickCount64() - begin;
                    switchesAtChange = switches.load();
                });
                Sleep(20);
            }
            ASIOSampleRate rate = 0;
            asio->getSampleRate(&rate);
        };
        o.whileStreaming = [&](IASIO *, double) {
            if (other) other->Join();
        };
        sim::AsioHostReport r = Play(o);
        EXPECT_EQ(answer.load(), ASE_OK);
        EXPECT_LT(took.load(), 1000u) << "ms the rate change took";
        EXPECT_EQ(r.resetRequests, 0u) << r.Describe();
        EXPECT_EQ(r.stopResult, ASE_OK) << r.Describe();
        EXPECT_EQ(device->SampleRate(), 44100u);
        // About 1.5 s streamed after the change.
        const double expected = 1.5 * 44100 / r.bufferSize;
        EXPECT_NEAR(double(r.switches - switchesAtChange.load()), expected, expected / 5) << r.Describe();
        Unplug(device);
    }
}

// Native DSD at DSD256 in both modes: the time code handed with each switch is 600 seconds of
// samples ahead of the sample position, kept to its low 32 bits.
TEST_F(EndToEnd, FrontDriverGivesTheTimeCodeAtDsd256InBothModes)
{
    struct ModeCase {
        const char *name;
        sim::N2Profile profile;
    };
    // The isochronous N-2 with native DSD: its clock lists the DSD bit rates beside the PCM ones.
    sim::N2Profile iso = sim::N2Profile::IsoDuplex();
    iso.dsdNative = true;
    iso.dsdRates = {2822400, 5644800, 11289600};
    const ModeCase cases[] = {{"bulk mode", sim::N2Profile::BulkSuperSpeed()}, {"isochronous mode", iso}};
    for (const ModeCase &c : cases) {
        SCOPED_TRACE(c.name);
        StoreSettings(48000, 3);
        auto device = Plug(c.profile);
        sim::AsioHostOptions o = FrontHost(0.5);
        o.dsd = true;
        o.sampleRate = 11289600;
        o.timeCode = true;
        sim::AsioHostReport r = Play(o);
        EXPECT_TRUE(r.ok()) << r.Describe();
        EXPECT_EQ(r.sampleRate, 11289600.0);
        EXPECT_EQ(r.outputType, ASIOSTDSDInt8MSB1);
        EXPECT_GT(r.timeCodesChecked, 10u) << r.Describe();
        EXPECT_EQ(r.timeCodesChecked, r.timeInfoSwitches);
        EXPECT_EQ(r.timeCodeErrors, 0u);
        EXPECT_EQ(device->SampleRate(), 11289600u / 32) << "the device runs at the DSD rate divided by 32";
        Unplug(device);
    }
}

}  // namespace
}  // namespace e2e
