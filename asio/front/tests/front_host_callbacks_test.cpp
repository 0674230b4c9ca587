// Hosts that hold a lock of their own around their calls into the driver while their callbacks take
// the same lock, and hosts that give the driver up or change its rate from inside their callbacks,
// through the front driver in both transfer modes.
#include <objbase.h>

#include <atomic>
#include <memory>

#include "blk_settings.h"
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
    IASIO *Prepared(Host &host)
    {
        IASIO *asio = CreateFront();
        EXPECT_NE(asio, nullptr);
        if (!asio) return nullptr;
        EXPECT_EQ(asio->init(nullptr), ASIOTrue);
        EXPECT_EQ(host.Create(asio, 512), ASE_OK);
        return asio;
    }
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

INSTANTIATE_TEST_SUITE_P(Modes, FrontHostCallbacks, ::testing::Values(Mode{"Bulk", true}, Mode{"Isochronous", false}),
                         [](const ::testing::TestParamInfo<Mode> &i) { return std::string(i.param.what); });

}  // namespace
}  // namespace fronttest
