// Hosts that hold a lock of their own around their calls into the driver while their callbacks take
// the same lock, and hosts that give the driver up or change its rate from inside their callbacks,
// through the front driver in both transfer modes.
#include <objbase.h>

#include <atomic>
#include <functional>
#include <memory>

#include "blk_settings.h"
#include "channel_ioctl.h"
#include "front_fixture.h"
#include "settings_store.h"
#include "sim/asio_host/host_threads.h"

using namespace standin;

namespace fronttest {
namespace {

struct Mode {
    const char *what;
    bool bulk;
};

void PrintTo(const Mode &m, std::ostream *os) { *os << m.what; }

// How long a stop may wait for a switch that does not come back, with the bulk driver's play-out
// wait before it.
constexpr ULONGLONG kStopBoundMs = 10000 + 300;

class FrontHostCallbacks : public FrontTest, public ::testing::WithParamInterface<Mode> {
protected:
    void SetUp() override
    {
        FrontTest::SetUp();
        RegisterDrivers();
        Plug();
    }
    void Plug()
    {
        if (GetParam().bulk) {
            PlugBulk(u"BLK1");
        } else {
            iso_ = std::make_shared<IsoSessionFake>();  // a removed one answers no more
            PlugIso(u"ISO1");
        }
    }
    void Unplug()
    {
        if (GetParam().bulk) {
            channels_->Unplug(u"BLK1");
        } else {
            iso_->Remove();
            channels_->Unplug(u"ISO1");
        }
    }
    // A front driver with the host's buffers made.
    IASIO *Prepared(Host &host, bool inputs = false)
    {
        IASIO *asio = CreateFront();
        EXPECT_NE(asio, nullptr);
        if (!asio) return nullptr;
        EXPECT_EQ(asio->init(nullptr), ASIOTrue);
        EXPECT_EQ(host.Create(asio, 512, inputs), ASE_OK);
        return asio;
    }
    const char16_t *Serial() const { return GetParam().bulk ? u"BLK1" : u"ISO1"; }
    // Rate requests the device received so far, and channel opens.
    size_t RateRequests()
    {
        size_t n = 0;
        for (const sim::FakeRequest &r : channels_->Requests(Serial())) n += r.code == IOCTL_ISO_SET_SAMPLE_RATE;  // the same code on both channels
        return n;
    }
    size_t Opens() { return channels_->Opens(Serial()).size(); }
    // The panel stores another buffer-size index and wakes the driver's settings watch.
    void PanelChangesBufferSize()
    {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, SETTINGS_KEY_PATH, 0, nullptr, 0, KEY_WRITE | KEY_WOW64_64KEY,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        DWORD index = 5;
        RegSetValueExW(key, TEXT("buffer_size_index"), 0, REG_DWORD, (const BYTE *)&index, 4);
        RegCloseKey(key);
        HANDLE reload = OpenEventW(EVENT_MODIFY_STATE, FALSE,
                                   GetParam().bulk ? BLK_RELOAD_EVENT_NAME : ISO_RELOAD_EVENT_NAME);
        ASSERT_NE(reload, nullptr);
        SetEvent(reload);
        CloseHandle(reload);
    }
    // The host callback, on one of the driver's own threads, inside which the host gives the driver up.
    enum class Where { BufferSwitch, WatchReset, UnplugReset };
    static const char *Named(Where where)
    {
        return where == Where::BufferSwitch ? "bufferSwitch (streaming thread)"
               : where == Where::WatchReset ? "the settings watch's reset request"
                                            : "the reset request after an unplug (window thread)";
    }
    // Starts the prepared driver and brings about the callback `where` names, inside which the host
    // releases it; answers whether that release came back, with what it left in *left.
    bool ReleasedInside(Where where, Host &host, IASIO *asio, std::atomic<ULONG> *left)
    {
        // Shared with the hooks, which the driver's threads may still hold when this returns.
        struct Release {
            std::atomic<bool> asked{false}, done{false};
            std::atomic<ULONG> left{~0u};
        };
        auto r = std::make_shared<Release>();
        auto release = [r, asio] {
            if (r->asked.exchange(true)) return;
            r->left = asio->Release();
            r->done = true;
        };
        if (where == Where::BufferSwitch) {
            host.onSwitch = [release](int n) {
                if (n == 10) release();
            };
        } else {
            host.onReset = [release]() -> LONG {
                release();
                return 1;
            };
        }
        if (asio->start() != ASE_OK) return false;
        Sleep(200);
        if (where == Where::WatchReset) PanelChangesBufferSize();
        if (where == Where::UnplugReset) Unplug();
        for (int i = 0; i < 300 && !r->done; ++i) Sleep(10);
        *left = r->left.load();
        return r->done.load();
    }
    // A new front object streams: nothing of the one before stands in its way.
    void StreamsAgain()
    {
        Host host(1);
        IASIO *asio = Prepared(host);
        ASSERT_NE(asio, nullptr);
        ASSERT_EQ(asio->start(), ASE_OK);
        EXPECT_GT(sim::SwitchesWithin(host.switches, 300), 10);
        EXPECT_EQ(asio->stop(), ASE_OK);
        EXPECT_EQ(asio->disposeBuffers(), ASE_OK);
        EXPECT_EQ(asio->Release(), 0u);
    }
};

// The host's lock, which its bufferSwitch takes once asked to.
struct HostLock {
    HostLock() { InitializeCriticalSection(&section); }
    ~HostLock() { DeleteCriticalSection(&section); }
    CRITICAL_SECTION section;
    std::atomic<bool> armed{false}, inside{false}, returned{false};
    // In the host's bufferSwitch: once armed, waits for the lock, then works in its buffers.
    void InSwitch(Host &host)
    {
        if (!armed.exchange(false)) return;
        inside = true;
        EnterCriticalSection(&section);
        for (const ASIOBufferInfo &b : host.infos) static_cast<ULONG *>(b.buffers[0])[0] = 1;
        LeaveCriticalSection(&section);
        returned = true;
    }
    // The host's own thread takes the lock while its next switch waits for it; answers whether a
    // switch came to the lock within 5 s of machine time.
    bool HoldAgainstSwitch()
    {
        EnterCriticalSection(&section);
        armed = true;
        for (int i = 0; i < 5000 && !inside; ++i) Sleep(1);
        if (!inside && armed.exchange(false)) return false;
        Sleep(20);
        return true;
    }
    void Let() { LeaveCriticalSection(&section); }
};

// stop under the host's lock gives up on the switch within the bound, with an error; the switch is
// not ended inside the host and comes back once the lock is free; then the same host streams again.
TEST_P(FrontHostCallbacks, StopUnderTheHostsLockGivesUpWithinTheBoundAndTheStreamStartsAgain)
{
    Run([&] {
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        Host host;
        IASIO *asio = Prepared(host);
        ASSERT_NE(asio, nullptr);
        HostLock lock;
        host.onSwitch = [&](int) { lock.InSwitch(host); };
        ASSERT_EQ(asio->start(), ASE_OK);
        Sleep(200);
        EXPECT_TRUE(lock.HoldAgainstSwitch()) << "no bufferSwitch came to the host's lock";
        ULONGLONG begin = GetTickCount64();
        ASIOError stopped = asio->stop();
        ULONGLONG took = GetTickCount64() - begin;
        char text[124] = {};
        asio->getErrorMessage(text);
        lock.Let();
        EXPECT_NE(stopped, ASE_OK) << "the stop gave up";
        EXPECT_STRNE(text, "") << "with a reason";
        EXPECT_LE(took, kStopBoundMs);
        Sleep(100);
        EXPECT_TRUE(lock.returned.load()) << "the switch came back once the lock was free";
        EXPECT_EQ(sim::SwitchesWithin(host.switches, 300), 0) << "no switch after the stop";
        EXPECT_EQ(host.resets.load(), 0);
        ASSERT_EQ(asio->start(), ASE_OK);
        EXPECT_GT(sim::SwitchesWithin(host.switches, 300), 10);
        EXPECT_EQ(asio->stop(), ASE_OK);
        EXPECT_EQ(asio->disposeBuffers(), ASE_OK);
        EXPECT_EQ(asio->Release(), 0u);
        CoUninitialize();
    });
}

// The release under the host's lock comes back within the bound; the switch still waiting for the
// lock finds its buffers when it gets it, and a new driver streams afterwards.
TEST_P(FrontHostCallbacks, ReleaseUnderTheHostsLockReturnsWithinTheBoundAndKeepsWhatTheSwitchUses)
{
    Run([&] {
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        {
            Host host;
            IASIO *asio = Prepared(host);
            ASSERT_NE(asio, nullptr);
            HostLock lock;
            host.onSwitch = [&](int) { lock.InSwitch(host); };
            ASSERT_EQ(asio->start(), ASE_OK);
            Sleep(200);
            EXPECT_TRUE(lock.HoldAgainstSwitch()) << "no bufferSwitch came to the host's lock";
            ULONGLONG begin = GetTickCount64();
            EXPECT_EQ(asio->Release(), 0u);
            ULONGLONG took = GetTickCount64() - begin;
            lock.Let();
            EXPECT_LE(took, kStopBoundMs);
            Sleep(100);
            EXPECT_TRUE(lock.returned.load()) << "the switch came back once the lock was free";
            EXPECT_EQ(sim::SwitchesWithin(host.switches, 300), 0);
        }
        StreamsAgain();
        CoUninitialize();
    });
}

// The host's reset handler takes the host's lock, which another host thread holds while it asks the
// driver for its rate: the request does not hold the driver's settings meanwhile.
TEST_P(FrontHostCallbacks, AResetHandlerTakingTheHostsLockMeetsAThreadHoldingItThatCallsTheDriver)
{
    Run([&] {
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        Host host;
        IASIO *asio = Prepared(host);
        ASSERT_NE(asio, nullptr);
        HostLock lock;
        std::atomic<bool> handled{false};
        host.onReset = [&]() -> LONG {
            EnterCriticalSection(&lock.section);
            LeaveCriticalSection(&lock.section);
            handled = true;
            return 1;
        };
        std::atomic<bool> answered{false};
        std::atomic<ASIOError> rateAnswer{-1};
        sim::HostThread other([&] {
            EnterCriticalSection(&lock.section);
            PanelChangesBufferSize();
            for (int i = 0; i < 5000 && host.resets.load() == 0; ++i) Sleep(1);
            EXPECT_GT(host.resets.load(), 0) << "the settings watch asked the host for no reset";
            Sleep(50);  // the reset handler waits for the lock
            ASIOSampleRate rate = 0;
            rateAnswer = asio->getSampleRate(&rate);
            LeaveCriticalSection(&lock.section);
            answered = true;
        });
        for (int i = 0; i < 300 && !(answered && handled); ++i) Sleep(10);
        ASSERT_TRUE(answered.load()) << "the host thread's call came back";
        EXPECT_EQ(rateAnswer.load(), ASE_OK);
        EXPECT_TRUE(handled.load()) << "the reset handler came back";
        other.Join();
        EXPECT_EQ(host.resets.load(), 1);
        EXPECT_EQ(asio->disposeBuffers(), ASE_OK);
        EXPECT_EQ(asio->Release(), 0u);
        CoUninitialize();
    });
}

// The host gives the driver up from inside a callback on one of the driver's own threads: the release
// comes back (a driver thread never waits for itself), the thread finds everything it still uses
// (the sanitized build checks), the host hears nothing more, and a new driver streams.
TEST_P(FrontHostCallbacks, ReleaseInsideACallbackOnADriverThreadReturnsAndTheDeviceStreamsAgain)
{
    for (Where where : {Where::BufferSwitch, Where::WatchReset, Where::UnplugReset}) {
        SCOPED_TRACE(testing::Message() << "released inside " << Named(where));
        Run([&] {
            ASSERT_EQ(CoInitialize(nullptr), S_OK);
            {
                Host host;
                IASIO *asio = Prepared(host);
                ASSERT_NE(asio, nullptr);
                std::atomic<ULONG> left{~0u};
                ASSERT_TRUE(ReleasedInside(where, host, asio, &left)) << "the release came back";
                EXPECT_EQ(left.load(), 0u);
                EXPECT_EQ(host.resets.load(), where == Where::BufferSwitch ? 0 : 1);
                EXPECT_EQ(sim::SwitchesWithin(host.switches, 300), 0) << "nothing after the release";
            }
            if (where == Where::UnplugReset) Plug();
            StreamsAgain();
            CoUninitialize();
        });
    }
}

// The host changes the rate from inside its bufferSwitch: an answer of OK means the stream goes on
// at the new rate or the host is asked for a reset.
TEST_P(FrontHostCallbacks, SetSampleRateInsideBufferSwitchNeverLeavesADeadStreamReportedAsSet)
{
    Run([&] {
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        Host host;
        IASIO *asio = Prepared(host);
        ASSERT_NE(asio, nullptr);
        ASIOSampleRate rate = 0;
        ASSERT_EQ(asio->getSampleRate(&rate), ASE_OK);
        const ASIOSampleRate other = rate == 48000.0 ? 96000.0 : 48000.0;
        ASSERT_EQ(asio->canSampleRate(other), ASE_OK);
        std::atomic<bool> changed{false};
        std::atomic<ASIOError> answer{-1};
        host.onSwitch = [&](int n) {
            if (n != 10) return;
            answer = asio->setSampleRate(other);
            changed = true;
        };
        ASSERT_EQ(asio->start(), ASE_OK);
        for (int i = 0; i < 300 && !changed; ++i) Sleep(10);
        ASSERT_TRUE(changed.load());
        int later = sim::SwitchesWithin(host.switches, 500);
        if (answer.load() == ASE_OK) {
            EXPECT_TRUE(later > 10 || host.resets.load() > 0) << "the rate was reported as set on a dead stream";
        }
        asio->stop();
        asio->disposeBuffers();
        EXPECT_EQ(asio->Release(), 0u);
        CoUninitialize();
    });
}

// The host gives the driver up from inside a callback on one of the driver's own threads, which so
// holds the object last, and frees unused libraries meanwhile: the mode module is not unloaded under
// that thread's last instructions (the stand-in stops a thread that returns through the code of a
// server that could be unloaded), and it does go once the thread has ended.
TEST_P(FrontHostCallbacks, FreeingUnusedLibrariesLeavesTheModeModuleToADriverThreadUntilItEnds)
{
    const std::u16string module = GetParam().bulk ? kBulkModule : kIsoModule;
    for (Where where : {Where::BufferSwitch, Where::WatchReset, Where::UnplugReset}) {
        SCOPED_TRACE(testing::Message() << "released inside " << Named(where));
        Run([&] {
            ASSERT_EQ(CoInitialize(nullptr), S_OK);
            Host host;
            IASIO *asio = Prepared(host);
            ASSERT_NE(asio, nullptr);
            std::atomic<ULONG> left{~0u};
            ASSERT_TRUE(ReleasedInside(where, host, asio, &left));
            bool unloaded = false;
            for (int i = 0; i < 500 && !unloaded; ++i) {
                CoFreeUnusedLibraries();
                unloaded = ModuleLoadCount(module) == 0;
                if (!unloaded) Sleep(10);
            }
            EXPECT_TRUE(unloaded) << "the module goes once the thread has ended";
            if (where == Where::UnplugReset) Plug();
            CoUninitialize();
        });
    }
}

// How long a host's callback waits for its own lock before it gives up: far beyond the bound, so a
// driver that waits for the callback without one fails the test instead of hanging it.
constexpr ULONGLONG kGiveUpMs = 40000;

// Waits in machine time until `done` holds, at most `ms`.
bool Within(ULONGLONG ms, const std::function<bool()> &done)
{
    const ULONGLONG begin = GetTickCount64();
    while (!done()) {
        if (GetTickCount64() - begin >= ms) return false;
        Sleep(1);
    }
    return true;
}

// The host's own lock as its callbacks meet it: a callback that is armed waits for the lock (bounded)
// and records that it was inside, got it and came back. Shared with the callbacks, which a driver
// thread that was let go may still run after the test body has gone on.
struct HostGate {
    HostGate() { InitializeCriticalSection(&section); }
    ~HostGate() { DeleteCriticalSection(&section); }
    CRITICAL_SECTION section;
    std::atomic<bool> armed{false}, inside{false}, passed{false}, returned{false};
    void Pass()
    {
        inside = true;
        const ULONGLONG begin = GetTickCount64();
        bool got = true;
        while (!TryEnterCriticalSection(&section)) {
            if (GetTickCount64() - begin > kGiveUpMs) {
                got = false;
                break;
            }
            Sleep(1);
        }
        if (got) LeaveCriticalSection(&section);
        passed = got;
        returned = true;
    }
    // For bufferSwitch: only the switch after arming waits.
    void PassIfArmed()
    {
        if (armed.exchange(false)) Pass();
    }
    void Hold() { EnterCriticalSection(&section); }
    void Let() { LeaveCriticalSection(&section); }
    // The host's thread takes the lock and arms the switch, which then waits inside the callback.
    bool HoldAgainstSwitch()
    {
        Hold();
        armed = true;
        const bool in = Within(2000, [this] { return inside.load(); });
        Sleep(20);
        return in;
    }
};

// The host notes a reset request under its own lock while its own thread releases the driver under
// that lock: the release comes back within the bound whichever driver thread (the settings watch, the
// window thread) waits in the host's handler, the handler comes back once the lock is free, and a new
// driver streams.
TEST_P(FrontHostCallbacks, ReleaseUnderTheHostsLockReturnsWhileADriverThreadsResetRequestWaitsForIt)
{
    for (Where where : {Where::WatchReset, Where::UnplugReset}) {
        SCOPED_TRACE(testing::Message() << "the request from " << Named(where));
        Run([&] {
            ASSERT_EQ(CoInitialize(nullptr), S_OK);
            {
                Host host;
                IASIO *asio = Prepared(host, true);
                ASSERT_NE(asio, nullptr);
                auto gate = std::make_shared<HostGate>();
                host.onReset = [gate]() -> LONG {
                    gate->Pass();
                    return 1;
                };
                ASSERT_EQ(asio->start(), ASE_OK);
                Sleep(200);
                gate->Hold();
                if (where == Where::WatchReset) PanelChangesBufferSize();
                else Unplug();
                const bool waiting = Within(5000, [&] { return gate->inside.load(); });
                Sleep(20);
                const ULONGLONG begin = GetTickCount64();
                const ULONG left = asio->Release();
                const ULONGLONG took = GetTickCount64() - begin;
                gate->Let();
                EXPECT_TRUE(waiting) << "the request reached the host's handler";
                EXPECT_EQ(left, 0u);
                EXPECT_LE(took, kStopBoundMs) << "the release waited for the thread in the host's handler";
                EXPECT_TRUE(Within(1000, [&] { return gate->returned.load(); })) << "the handler came back";
                EXPECT_TRUE(gate->passed.load()) << "the handler got the lock once it was free";
                Sleep(100);
            }
            if (where == Where::UnplugReset) Plug();
            StreamsAgain();
            CoUninitialize();
        });
    }
}

// The host answers a reset request that came on the driver's window thread (its device went away and
// came back) by making the driver anew right there: the old one gives up what the next one needs as
// its release returns, and the new one streams.
TEST_P(FrontHostCallbacks, ANewDriverMadeInsideAResetRequestOnTheWindowThreadStreams)
{
    Run([&] {
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        Host host;
        IASIO *asio = Prepared(host, true);
        ASSERT_NE(asio, nullptr);
        struct Remake {
            std::atomic<bool> asked{false}, released{false}, replugged{false}, done{false};
            std::atomic<ULONG> left{~0u};
            std::atomic<ASIOBool> init{ASIOFalse};
            std::atomic<ASIOError> created{-1}, started{-1};
            std::atomic<IASIO *> made{nullptr};
            std::shared_ptr<Host> next = std::make_shared<Host>(1);
        };
        auto r = std::make_shared<Remake>();
        host.onReset = [this, r, asio]() -> LONG {
            if (r->asked.exchange(true)) return 1;
            r->left = asio->Release();
            r->released = true;
            Within(5000, [&] { return r->replugged.load(); });
            const HRESULT co = CoInitialize(nullptr);
            IASIO *fresh = CreateFront();
            if (fresh) {
                r->init = fresh->init(nullptr);
                r->created = r->next->Create(fresh, 512, true);
                r->started = fresh->start();
            }
            r->made = fresh;
            if (SUCCEEDED(co)) CoUninitialize();
            r->done = true;
            return 1;
        };
        ASSERT_EQ(asio->start(), ASE_OK);
        Sleep(200);
        Unplug();
        // The device comes back once the host has given the old driver up.
        EXPECT_TRUE(Within(kGiveUpMs, [&] { return r->released.load(); })) << "the release inside the handler returned";
        Plug();
        r->replugged = true;
        ASSERT_TRUE(Within(kGiveUpMs, [&] { return r->done.load(); })) << "the new driver was made inside the handler";
        EXPECT_EQ(r->left.load(), 0u);
        IASIO *fresh = r->made.load();
        ASSERT_NE(fresh, nullptr);
        EXPECT_EQ(r->init.load(), ASIOTrue);
        EXPECT_EQ(r->created.load(), ASE_OK);
        EXPECT_EQ(r->started.load(), ASE_OK);
        EXPECT_GT(sim::SwitchesWithin(r->next->switches, 300), 10) << "the new driver streams";
        fresh->stop();
        fresh->disposeBuffers();
        EXPECT_EQ(fresh->Release(), 0u);
        CoUninitialize();
    });
}

// The host releases the driver under its own lock while the streaming thread waits for that lock in
// bufferSwitch (capture paces it: the host has inputs), and makes a new driver still under the lock:
// the new one inits and streams while the old thread is still inside the callback.
TEST_P(FrontHostCallbacks, ANewDriverMadeWhileALetGoStreamingThreadIsStillInTheCallbackStreams)
{
    Run([&] {
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        auto gate = std::make_shared<HostGate>();
        {
            Host host;
            IASIO *asio = Prepared(host, true);
            ASSERT_NE(asio, nullptr);
            host.onSwitch = [gate](int) { gate->PassIfArmed(); };
            ASSERT_EQ(asio->start(), ASE_OK);
            Sleep(200);
            const bool inside = gate->HoldAgainstSwitch();
            const ULONGLONG begin = GetTickCount64();
            const ULONG left = asio->Release();
            const ULONGLONG took = GetTickCount64() - begin;
            ASIOBool init = ASIOFalse;
            ASIOError created = -1, started = -1;
            int switches = 0;
            char text[124] = {};
            {
                Host next(1);
                IASIO *fresh = CreateFront();
                if (fresh) {
                    init = fresh->init(nullptr);
                    fresh->getErrorMessage(text);
                    created = next.Create(fresh, 512, true);
                    started = fresh->start();
                    switches = sim::SwitchesWithin(next.switches, 300);
                    fresh->stop();
                    fresh->disposeBuffers();
                    fresh->Release();
                }
            }
            const bool stillInside = !gate->returned.load();
            gate->Let();
            EXPECT_TRUE(inside);
            EXPECT_EQ(left, 0u);
            EXPECT_LE(took, kStopBoundMs);
            EXPECT_TRUE(stillInside) << "the old thread was in the callback all along";
            EXPECT_EQ(init, ASIOTrue) << text;
            EXPECT_EQ(created, ASE_OK);
            EXPECT_EQ(started, ASE_OK);
            EXPECT_GT(switches, 10) << "the new driver streams";
            EXPECT_TRUE(Within(1000, [&] { return gate->returned.load(); })) << "the old switch came back";
            Sleep(100);
        }
        StreamsAgain();
        CoUninitialize();
    });
}

// The host changes the rate under its own lock while the streaming thread waits for that lock in
// bufferSwitch: the stop for the switch gives up within one bound, nothing is switched or reopened
// under the thread still in the callback, and the host is asked at once to rebuild; the driver it
// makes anew runs at the rate it chose.
TEST_P(FrontHostCallbacks, SetSampleRateUnderTheHostsLockSwitchesNothingUnderTheSwitchAndTellsTheHost)
{
    Run([&] {
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        auto gate = std::make_shared<HostGate>();
        ASIOSampleRate other = 0;
        {
            Host host;
            IASIO *asio = Prepared(host, true);
            ASSERT_NE(asio, nullptr);
            ASIOSampleRate rate = 0;
            ASSERT_EQ(asio->getSampleRate(&rate), ASE_OK);
            other = rate == 48000.0 ? 96000.0 : 48000.0;
            ASSERT_EQ(asio->canSampleRate(other), ASE_OK);
            host.onSwitch = [gate](int) { gate->PassIfArmed(); };
            ASSERT_EQ(asio->start(), ASE_OK);
            Sleep(200);
            const bool inside = gate->HoldAgainstSwitch();
            const size_t ratesBefore = RateRequests(), opensBefore = Opens();
            const ULONGLONG begin = GetTickCount64();
            const ASIOError answer = asio->setSampleRate(other);
            const ULONGLONG took = GetTickCount64() - begin;
            const int told = host.resets.load();
            const size_t ratesUnder = RateRequests(), opensUnder = Opens();
            ASIOSampleRate reported = 0;
            const ASIOError read = asio->getSampleRate(&reported);
            gate->Let();
            EXPECT_TRUE(inside);
            EXPECT_LE(took, kStopBoundMs) << "one bound, not one for the stop and one for a restart";
            EXPECT_EQ(answer, ASE_OK) << "the host's rate is taken; the host rebuilds for it";
            EXPECT_EQ(told, 1) << "the host was asked for a reset at once";
            EXPECT_EQ(ratesUnder, ratesBefore) << "no rate went to the device under the thread in the callback";
            EXPECT_EQ(opensUnder, opensBefore) << "no channel was reopened under it";
            EXPECT_EQ(read, ASE_OK);
            EXPECT_EQ(reported, other);
            EXPECT_TRUE(Within(1000, [&] { return gate->returned.load(); })) << "the switch came back";
            EXPECT_EQ(asio->start(), ASE_NotPresent) << "no start on buffers made for the old rate";
            asio->stop();
            EXPECT_EQ(asio->disposeBuffers(), ASE_OK);
            EXPECT_EQ(asio->Release(), 0u);
            Sleep(100);
        }
        Host next(1);
        IASIO *fresh = Prepared(next, true);
        ASSERT_NE(fresh, nullptr);
        ASIOSampleRate now = 0;
        EXPECT_EQ(fresh->getSampleRate(&now), ASE_OK);
        EXPECT_EQ(now, other) << "the driver made anew runs at the host's rate";
        ASSERT_EQ(fresh->start(), ASE_OK);
        EXPECT_GT(sim::SwitchesWithin(next.switches, 300), 10);
        EXPECT_EQ(fresh->stop(), ASE_OK);
        EXPECT_EQ(fresh->disposeBuffers(), ASE_OK);
        EXPECT_EQ(fresh->Release(), 0u);
        CoUninitialize();
    });
}

// A host that takes its switches with time information sets another rate while it streams: a stream
// that goes on at the new rate says so in every switch's time information (else the host is asked to
// rebuild and nothing starts on the old buffers).
TEST_P(FrontHostCallbacks, TimeInformationAfterARestartAtANewRateCarriesThatRate)
{
    Run([&] {
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        Host host;
        host.timeInfo = true;
        IASIO *asio = Prepared(host, true);
        ASSERT_NE(asio, nullptr);
        ASIOSampleRate rate = 0;
        ASSERT_EQ(asio->getSampleRate(&rate), ASE_OK);
        const ASIOSampleRate other = rate == 48000.0 ? 44100.0 : 48000.0;
        ASSERT_EQ(asio->start(), ASE_OK);
        Sleep(200);
        EXPECT_EQ(host.timeInfoRate.load(), rate);
        EXPECT_EQ(asio->setSampleRate(other), ASE_OK);
        Sleep(100);
        EXPECT_EQ(host.resets.load(), 0) << "the same buffer size at the new rate: the stream goes on";
        EXPECT_GT(sim::SwitchesWithin(host.switches, 300), 10);
        EXPECT_EQ(host.timeInfoRate.load(), other) << "the switches' time information";
        EXPECT_EQ(asio->stop(), ASE_OK);
        EXPECT_EQ(asio->disposeBuffers(), ASE_OK);
        EXPECT_EQ(asio->Release(), 0u);
        CoUninitialize();
    });
}

INSTANTIATE_TEST_SUITE_P(Modes, FrontHostCallbacks, ::testing::Values(Mode{"Bulk", true}, Mode{"Isochronous", false}),
                         [](const ::testing::TestParamInfo<Mode> &i) { return std::string(i.param.what); });

}  // namespace
}  // namespace fronttest
