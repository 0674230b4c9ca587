// The hidden-window thread: activity and exclusivity across processes and users, power suspend and
// resume with their timers in virtual time, the lock order between host, window and streaming
// threads, and WM_QUIT kept away from the host's thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>

#include "asio_driver_base.h"
#include "asio_host_window.h"
#include "asio_power.h"
#include "machine_test.h"
#include "settings_store.h"
#include "standin/usermode.h"

using namespace standin;

namespace {

// {3EE94DBE-2A02-4137-B151-1F736AEB8F65}
const CLSID kPowerClsid = {0x3ee94dbe, 0x2a02, 0x4137, {0xb1, 0x51, 0x1f, 0x73, 0x6a, 0xeb, 0x8f, 0x65}};
const AsioDriverIdentity kIso = {&kPowerClsid, "KESTRAVO N-2 USB Audio (Isoch)", GateFlavour::Iso};
const AsioDriverIdentity kBulk = {&kPowerClsid, "KESTRAVO N-2 USB Audio (Bulk)", GateFlavour::Bulk};

// A mode driver reduced to the window thread, the power handling and a streaming thread that can be
// told to ask for a reset.
class PowerDriver final : public CAsioModeDriverBase, public IHostWindowClient, public IPowerStreaming {
public:
    PowerDriver(const AsioDriverIdentity &id, const HostWindowConfig &config)
        : CAsioModeDriverBase(id, "CZelAsioDriver", nullptr), window(config, this, settingsMutex),
          power(*this, *this, window)
    {
        CreateSettingsMutex(settingsMutex, SETTINGS_MUTEX_NAME);
        stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        askReset = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    ~PowerDriver() override
    {
        stop();
        window.Stop();
        CloseHandle(stopEvent);
        CloseHandle(askReset);
        if (settingsMutex) CloseHandle(settingsMutex);
    }
    BOOL Init()
    {
        if (!window.Start()) return FALSE;
        SetState(DRIVER_INITIALIZED);
        return TRUE;
    }
    // The host's stop: timers first, then streaming ends under driverLock, the reset after it.
    ASIOError stop() override
    {
        power.KillTimers();
        EnterCriticalSection(&driverLock);
        LONG s = State();
        if (s == DRIVER_RUNNING) EndStream();
        if (s == DRIVER_RUNNING || s == DRIVER_SUSPENDED) SetState(DRIVER_PREPARED);
        LeaveCriticalSection(&driverLock);
        FlushPendingReset();
        return ASE_OK;
    }
    void Run()
    {
        EnterCriticalSection(&driverLock);
        SetState(DRIVER_PREPARED);
        StartStreamingKeepPosition();
        LeaveCriticalSection(&driverLock);
    }
    LONG SendResetRequest(ULONG rateFlag) override
    {
        SettingsLock lock(settingsMutex);
        resets++;
        lastRateFlag = rateFlag;
        return onReset ? onReset() : 0;
    }
    // IHostWindowClient
    void OnPowerSuspend() override { power.OnPowerSuspend(); }
    void ResumeAfterPower() override
    {
        resumes++;
        power.ResumeAfterPower();
    }
    void OnSuspendTick() override { power.OnSuspendTick(); }
    void OnPostedWork(WPARAM work) override { RunPostedWork(work); }
    void SetInitFailure(const char *text) override { SetErrorText(text); }
    // IPowerStreaming
    void StopStreamingForSuspend() override
    {
        suspendStops++;
        EndStream();
    }
    ASIOError StartStreamingKeepPosition() override
    {
        if (failRestart) return ASE_HWMalfunction;
        ResetEvent(stopEvent);
        streamThread = CreateThread(nullptr, 0, StreamLoop, this, 0, nullptr);
        SetState(DRIVER_RUNNING);
        starts++;
        return ASE_OK;
    }
    BOOL QueryDevicePowered(BOOL *on) override
    {
        queries++;
        *on = powered;
        return !queryFails;
    }
    void ProcessSuspendTick() override { ticks++; }
    DWORD HostBufferSizeForPower() override { return 512; }
    DWORD SampleRateForPower() override { return 44100; }

    // Unused by these tests.
    ASIOBool init(void *) override { return ASIOFalse; }
    ASIOError start() override { return ASE_NotPresent; }
    ASIOError getChannels(LONG *, LONG *) override { return ASE_NotPresent; }
    ASIOError getLatencies(LONG *, LONG *) override { return ASE_NotPresent; }
    ASIOError getBufferSize(LONG *, LONG *, LONG *, LONG *) override { return ASE_NotPresent; }
    ASIOError canSampleRate(ASIOSampleRate) override { return ASE_NotPresent; }
    ASIOError getSampleRate(ASIOSampleRate *) override { return ASE_NotPresent; }
    ASIOError setSampleRate(ASIOSampleRate) override { return ASE_NotPresent; }
    ASIOError getSamplePosition(ASIOSamples *, ASIOTimeStamp *) override { return ASE_NotPresent; }
    ASIOError getChannelInfo(ASIOChannelInfo *) override { return ASE_NotPresent; }
    ASIOError createBuffers(ASIOBufferInfo *, LONG, LONG, ASIOCallbacks *) override { return ASE_NotPresent; }
    ASIOError disposeBuffers() override { return ASE_NotPresent; }
    ASIOError future(LONG, void *) override { return ASE_InvalidParameter; }
    ASIOError outputReady() override { return ASE_OK; }

    HANDLE settingsMutex = nullptr;
    HANDLE stopEvent = nullptr;
    HANDLE askReset = nullptr;
    HANDLE streamThread = nullptr;
    CHostWindow window;
    CIsoPowerHandler power;
    std::atomic<int> resets{0}, suspendStops{0}, starts{0}, queries{0}, ticks{0}, resumes{0};
    std::atomic<ULONG> lastRateFlag{99};
    std::atomic<bool> powered{true}, queryFails{false}, failRestart{false};
    std::function<LONG()> onReset;

private:
    void EndStream()
    {
        if (!streamThread) return;
        SetEvent(stopEvent);
        WaitForSingleObject(streamThread, 10000);
        CloseHandle(streamThread);
        streamThread = nullptr;
    }
    static DWORD WINAPI StreamLoop(LPVOID p)
    {
        auto *d = static_cast<PowerDriver *>(p);
        HANDLE waits[2] = {d->stopEvent, d->askReset};
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
            ResetEvent(d->askReset);
            d->PostResetRequest(d->window, 1);
            WaitForSingleObject(d->stopEvent, INFINITE);
        }
        return 0;
    }
};

class HostWindowTest : public MachineTest {
protected:
    void TearDown() override
    {
        for (Process *p : processes_) EndUserProcess(p);
        MachineTest::TearDown();
    }
    Process *NewProcess(ULONG session, const char16_t *user)
    {
        ProcessOptions o;
        o.sessionId = session;
        o.userSid = user;
        processes_.push_back(CreateUserProcess(o));
        return processes_.back();
    }
    // Runs the body inside the process on a machine thread of its own, without waiting.
    PKTHREAD Spawn(Process *p, std::function<void()> body)
    {
        return StartThread("host", [p, body] {
            ProcessScope scope(p);
            body();
        });
    }
    static bool ActiveEventSet()
    {
        HANDLE e = OpenEventW(SYNCHRONIZE, FALSE, ASIO_ACTIVE_EVENT_NAME);
        if (!e) return false;
        bool set = WaitForSingleObject(e, 0) == WAIT_OBJECT_0;
        CloseHandle(e);
        return set;
    }
    static bool ActiveMutexFree()
    {
        HANDLE m = OpenMutexW(SYNCHRONIZE, FALSE, ASIO_ACTIVE_MUTEX_NAME);
        if (!m) return true;
        DWORD w = WaitForSingleObject(m, 0);
        if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED) ReleaseMutex(m);
        CloseHandle(m);
        return w == WAIT_OBJECT_0 || w == WAIT_ABANDONED;
    }
    std::vector<Process *> processes_;
};

TEST_F(HostWindowTest, OneActiveModeDriverAcrossProcessesAndUsers)
{
    Process *alice = NewProcess(1, kUserAlice);
    Process *aliceElsewhere = NewProcess(2, kUserAlice);
    Process *bob = NewProcess(3, kUserBob);
    Process *panel = NewProcess(1, kUserAlice);
    PowerDriver *first = nullptr;
    RunOnThread("alice", [&] {
        ProcessScope s(alice);
        first = new PowerDriver(kIso, kIsoHostWindow);
        EXPECT_TRUE(first->Init());
    });
    RunOnThread("panel", [&] {
        ProcessScope s(panel);
        EXPECT_TRUE(ActiveEventSet());
        EXPECT_FALSE(ActiveMutexFree());
    });
    // Another user: the objects made with default security are not his, so his drivers are refused
    // at once, the isochronous one as a second host, the bulk one for want of the activity mutex.
    RunOnThread("bob", [&] {
        ProcessScope s(bob);
        char text[124];
        PowerDriver iso(kIso, kIsoHostWindow);
        EXPECT_FALSE(iso.Init());
        iso.getErrorMessage(text);
        EXPECT_STREQ(text, "Used by another ASIO host\n");
        PowerDriver bulk(kBulk, kBulkHostWindow);
        EXPECT_FALSE(bulk.Init());
        bulk.getErrorMessage(text);
        EXPECT_STREQ(text, "No sufficient system resource\n");
    });
    // The same user in another process and session: an isochronous driver is refused, a bulk driver
    // waits until the active driver is gone.
    RunOnThread("alice elsewhere", [&] {
        ProcessScope s(aliceElsewhere);
        PowerDriver iso(kIso, kIsoHostWindow);
        EXPECT_FALSE(iso.Init());
    });
    std::atomic<int> bulkStarted{0};
    PowerDriver *bulk = nullptr;
    PKTHREAD waiter = Spawn(aliceElsewhere, [&] {
        bulk = new PowerDriver(kBulk, kBulkHostWindow);
        bulkStarted = bulk->Init() ? 1 : -1;
    });
    RunOnThread("alice waits", [&] {
        ProcessScope s(alice);
        Sleep(5000);
        EXPECT_EQ(bulkStarted.load(), 0) << "blocked while the isochronous driver is active";
        delete first;
    });
    JoinThread(waiter);
    EXPECT_EQ(bulkStarted.load(), 1);
    RunOnThread("panel again", [&] {
        ProcessScope s(panel);
        EXPECT_TRUE(ActiveEventSet()) << "set again by the bulk driver";
        EXPECT_FALSE(ActiveMutexFree());
    });
    RunOnThread("bulk ends", [&] {
        ProcessScope s(aliceElsewhere);
        delete bulk;
    });
    RunOnThread("panel last", [&] {
        ProcessScope s(panel);
        EXPECT_FALSE(ActiveEventSet());
        EXPECT_TRUE(ActiveMutexFree());
    });
    // With every driver gone, another user's driver starts.
    RunOnThread("bob again", [&] {
        ProcessScope s(bob);
        PowerDriver again(kIso, kIsoHostWindow);
        EXPECT_TRUE(again.Init());
    });
}

TEST_F(HostWindowTest, SuspendTicksTheBufferRateAndResumeRetriesThenResets)
{
    Process *host = NewProcess(1, kUserAlice);
    RunOnThread("host", [&] {
        ProcessScope s(host);
        PowerDriver d(kIso, kIsoHostWindow);
        ASSERT_TRUE(d.Init());
        // Not running: a suspend changes nothing and sets no timer.
        d.SetState(DRIVER_PREPARED);
        BroadcastPowerEvent(PBT_APMSUSPEND);
        Sleep(100);
        EXPECT_EQ(d.State(), DRIVER_PREPARED);
        EXPECT_EQ(d.ticks.load(), 0);

        d.Run();
        BroadcastPowerEvent(PBT_APMSUSPEND);
        EXPECT_EQ(d.State(), DRIVER_SUSPENDED);
        EXPECT_EQ(d.suspendStops.load(), 1);
        EXPECT_EQ(d.streamThread, nullptr);
        Sleep(1200);  // 512 frames at 44100 Hz: a tick every 12 ms, at most 100 in 1.2 s
        int ticks = d.ticks.load();
        EXPECT_GE(ticks, 60) << "timers fire on the system tick, so no more often than every 12 ms";
        EXPECT_LE(ticks, 100);

        // The device never powers up: 10 attempts 100 ms apart, then one reset.
        d.powered = false;
        BroadcastPowerEvent(PBT_APMRESUMEAUTOMATIC);
        Sleep(5000);
        EXPECT_EQ(d.queries.load(), 10);
        EXPECT_EQ(d.resets.load(), 1);
        EXPECT_EQ(d.lastRateFlag.load(), 1u);
        EXPECT_EQ(d.State(), DRIVER_SUSPENDED) << "until the host stops";
        int after = d.ticks.load();
        Sleep(100);
        EXPECT_EQ(d.ticks.load(), after) << "the suspension tick ended with the reset";

        // Powered at wake-up: streaming restarts at once.
        d.powered = true;
        BroadcastPowerEvent(PBT_APMRESUMEAUTOMATIC);
        EXPECT_EQ(d.State(), DRIVER_RUNNING);
        EXPECT_EQ(d.starts.load(), 2);
        EXPECT_EQ(d.resets.load(), 1);

        // The power state cannot be read: a reset at once.
        BroadcastPowerEvent(PBT_APMSUSPEND);
        d.queryFails = true;
        BroadcastPowerEvent(PBT_APMRESUMEAUTOMATIC);
        EXPECT_EQ(d.resets.load(), 2);
        // A restart that fails: a reset too.
        d.queryFails = false;
        d.failRestart = true;
        BroadcastPowerEvent(PBT_APMRESUMEAUTOMATIC);
        EXPECT_EQ(d.resets.load(), 3);
        EXPECT_EQ(d.stop(), ASE_OK);
        EXPECT_EQ(d.State(), DRIVER_PREPARED) << "stop leaves the suspended state";
    });
}

TEST_F(HostWindowTest, RateChangeUnderSettingsLockMeetsSuspendAndStreamingResetWithoutDeadlock)
{
    Process *host = NewProcess(1, kUserAlice);
    RunOnThread("host", [&] {
        ProcessScope s(host);
        PowerDriver d(kIso, kIsoHostWindow);
        ASSERT_TRUE(d.Init());
        d.Run();
        {
            // The host changes the rate: settings lock, then its own stop takes driverLock.
            SettingsLock lock(d.settingsMutex);
            SetEvent(d.askReset);  // the window thread now waits for the settings lock to send it
            Sleep(10);
            PKTHREAD broadcaster = StartThread("power", [] { BroadcastPowerEvent(PBT_APMSUSPEND); });
            Sleep(10);
            EXPECT_EQ(d.stop(), ASE_OK);
            lock.Release();
            JoinThread(broadcaster);
        }
        EXPECT_EQ(d.State(), DRIVER_PREPARED);
        EXPECT_EQ(d.resets.load(), 1) << "the streaming thread's request reaches the host once";
        EXPECT_EQ(d.lastRateFlag.load(), 1u);
    });
}

TEST_F(HostWindowTest, ResumeResetIsSentOutsideDriverLockSoTheHostMayStopFromItsCallback)
{
    Process *host = NewProcess(1, kUserAlice);
    RunOnThread("host", [&] {
        ProcessScope s(host);
        PowerDriver d(kIso, kIsoHostWindow);
        ASSERT_TRUE(d.Init());
        d.Run();
        BroadcastPowerEvent(PBT_APMSUSPEND);
        ASSERT_EQ(d.State(), DRIVER_SUSPENDED);
        // The host answers a reset request by stopping the driver from another thread and waiting.
        d.onReset = [&d]() -> LONG {
            HANDLE t = CreateThread(
                nullptr, 0, [](LPVOID p) -> DWORD { return (DWORD) static_cast<PowerDriver *>(p)->stop(); }, &d, 0,
                nullptr);
            WaitForSingleObject(t, INFINITE);
            CloseHandle(t);
            return 1;
        };
        d.queryFails = true;
        BroadcastPowerEvent(PBT_APMRESUMEAUTOMATIC);
        EXPECT_EQ(d.resets.load(), 1);
        EXPECT_EQ(d.State(), DRIVER_PREPARED);
    });
}

TEST_F(HostWindowTest, QuitNeverReachesTheHostsThread)
{
    Process *host = NewProcess(1, kUserAlice);
    RunOnThread("host", [&] {
        ProcessScope s(host);
        MSG msg;
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the host's thread has a queue
        {
            PowerDriver running(kIso, kIsoHostWindow);
            ASSERT_TRUE(running.Init());
            // A second driver whose thread failed has no window; stopping it posts nothing here.
            PowerDriver refused(kIso, kIsoHostWindow);
            EXPECT_FALSE(refused.Init());
            refused.window.Stop();
        }
        EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) << "no WM_QUIT for the host";
    });
}

}  // namespace
