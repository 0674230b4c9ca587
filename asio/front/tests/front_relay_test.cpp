// The front driver over a scripted mode driver: the load order and fall-back between the two mode
// drivers, init's answer when a reload failed, and what the relays pass to the host around
// createBuffers and disposeBuffers.
#include <objbase.h>

#include <atomic>
#include <cstring>

#include "front_fixture.h"
#include "standin/machine.h"

using namespace standin;

namespace fronttest {
namespace {

// Both registrations point at the same module, so the scripted module answers for both classes;
// its per-class counters use 0 for bulk and 1 for isochronous.
const CLSID kFakeBulk = {0x5a1e0001, 0x0b0b, 0x4c4c, {0x80, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
const CLSID kFakeIso = {0x5a1e0002, 0x0b0b, 0x4c4c, {0x80, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}};

// The scripted driver's controls, reached in its module.
struct Fake {
    // Get casts GetProcAddress's result to the signature the caller names, and every caller here
    // calls the result without a null check.
    HMODULE module = nullptr;
    template <typename F>
    F Get(const char *name)
    {
        return (F)GetProcAddress(module, name);
    }
};

// Both mode registrations and the front's own registration are in place before every test body.
class FrontOverFake : public FrontTest {
protected:
    void SetUp() override
    {
        FrontTest::SetUp();
        RegisterMode(kFakeBulk, u"fake_mode.dll", u"KESTRAVO N-2 USB Audio (Bulk)");
        RegisterMode(kFakeIso, u"fake_mode.dll", u"KESTRAVO N-2 USB Audio (Isoch)");
        RegisterFront();
    }
    // Runs the body with COM joined and the scripted module loaded (and reset) in the host process.
    void WithFake(std::function<void(Fake &)> body)
    {
        // An ASSERT failure inside returns only from this lambda, which skips the body and the
        // cleanup after it.
        Run([&] {
            ASSERT_EQ(CoInitialize(nullptr), S_OK);
            Fake fake;
            // It is loaded before any front object, so the module and the counters the tests read
            // stay mapped while mode drivers come and go; the front's loads of the same path share
            // this module.
            fake.module = LoadLibraryW(u"C:\\Program Files (x86)\\KESTRAVO\\fake_mode.dll");
            ASSERT_NE(fake.module, nullptr);
            // Called before every body, so each test starts from the reset state rather than one a
            // previous test left behind.
            fake.Get<void (*)()>("FakeReset")();
            body(fake);
            // By this point the body has released every front object it made.
            FreeLibrary(fake.module);
            CoUninitialize();
        });
    }
    // Successive creations of class cls (0 bulk, 1 isochronous) answer init with the listed values
    // in turn.
    static void Script(Fake &fake, int cls, std::vector<LONG> answers)
    {
        fake.Get<void (*)(int, const LONG *, int)>("FakeScriptInit")(cls, answers.data(), (int)answers.size());
    }
};

// Bulk is tried first and released before the isochronous driver is made. When that one answers
// init with 0, bulk is loaded again: two bulk creations, one isochronous, and never more than one
// alive.
TEST_F(FrontOverFake, TheFirstModeDriverIsGoneBeforeTheNextIsMadeAndAFailedLoadReloadsIt)
{
    WithFake([&](Fake &fake) {
        Script(fake, 1, {0});  // the isochronous driver finds no device
        IASIO *asio = CreateFront();
        ASSERT_NE(asio, nullptr);
        EXPECT_EQ(fake.Get<LONG (*)(int)>("FakeCreated")(0), 2) << "bulk, then bulk again after the failed load";
        EXPECT_EQ(fake.Get<LONG (*)(int)>("FakeCreated")(1), 1);
        EXPECT_EQ(fake.Get<LONG (*)()>("FakeMaxLive")(), 1) << "never two mode drivers at once";
        // init, the name and the version all come from the reloaded bulk driver.
        EXPECT_EQ(asio->init(nullptr), ASIOTrue);
        char name[32];
        asio->getDriverName(name);
        EXPECT_STREQ(name, "fake bulk");
        EXPECT_EQ(asio->getDriverVersion(), 7);
        // A count of 0 means this was the only reference, and the mode driver goes with it.
        EXPECT_EQ(asio->Release(), 0u);
        EXPECT_EQ(fake.Get<LONG (*)()>("FakeLive")(), 0) << "released with the last front object";
    });
}

// With no mode driver loaded the front object still exists and answers for itself: init false,
// version -1000 and a name of its own.
TEST_F(FrontOverFake, InitAnswersOneOnlyWhileAModeDriverIsLoaded)
{
    WithFake([&](Fake &fake) {
        // Bulk loads, the isochronous one fails, and so does the bulk driver's reload.
        Script(fake, 0, {1, 0});
        Script(fake, 1, {0});
        IASIO *asio = CreateFront();
        ASSERT_NE(asio, nullptr);
        EXPECT_EQ(fake.Get<LONG (*)()>("FakeLive")(), 0);
        EXPECT_EQ(asio->init(nullptr), ASIOFalse);
        EXPECT_EQ(asio->getDriverVersion(), -1000);
        char name[32];
        asio->getDriverName(name);
        // The part both registered descriptions share, without the mode in parentheses.
        EXPECT_STREQ(name, "KESTRAVO N-2 USB Audio");
        EXPECT_EQ(asio->Release(), 0u);
    });
}

// The address the relay must return once it reaches the host, while the counters record each call
// the relay passes on.
ASIOTime g_hostTime;
std::atomic<int> g_hostTimeCalls{0}, g_hostMessages{0};
ASIOTime *HostTimeInfo(ASIOTime *, LONG, ASIOBool)
{
    g_hostTimeCalls++;
    return &g_hostTime;
}
// A 2 can only come from the host, since other selectors get 0.
LONG HostMessage(LONG selector, LONG, void *, double *)
{
    g_hostMessages++;
    return selector == kAsioEngineVersion ? 2 : 0;
}

// The relay reaches the host only from the successful createBuffers until disposeBuffers, besides
// the messages the driver sends during createBuffers itself.
TEST_F(FrontOverFake, TheHostIsReachedFromCreateBuffersOnAndNotAfterAFailureOrDisposal)
{
    WithFake([&](Fake &fake) {
        g_hostTimeCalls = 0;
        g_hostMessages = 0;
        IASIO *asio = CreateFront();
        ASSERT_NE(asio, nullptr);
        ASIOCallbacks host = {};
        host.bufferSwitchTimeInfo = HostTimeInfo;
        host.asioMessage = HostMessage;
        ASIOBufferInfo info = {ASIOFalse, 0, {nullptr, nullptr}};
        // The scripted driver hands the relay a time info and returns the relay's answer:
        // g_hostTime when a host is set, the argument itself when not.
        auto fire = fake.Get<ASIOTime *(*)(ASIOTime *)>("FakeFireTimeInfo");
        // The answer the scripted driver got when it messaged the host during createBuffers.
        auto message = fake.Get<LONG (*)()>("FakeMessageAnswer");
        ASIOTime mine;

        fake.Get<void (*)(ASIOError)>("FakeSetCreateBuffersResult")(ASE_InvalidMode);
        EXPECT_EQ(asio->createBuffers(&info, 1, 512, &host), ASE_InvalidMode);
        EXPECT_EQ(message(), 2) << "the host answered while the buffers were made";
        EXPECT_EQ(fire(&mine), &mine) << "after a failure the relay has no host";
        EXPECT_EQ(g_hostTimeCalls.load(), 0);

        fake.Get<void (*)(ASIOError)>("FakeSetCreateBuffersResult")(ASE_OK);
        EXPECT_EQ(asio->createBuffers(&info, 1, 512, &host), ASE_OK);
        // Once the buffers exist, the host's own ASIOTime comes back and the host is counted once.
        EXPECT_EQ(fire(&mine), &g_hostTime);
        EXPECT_EQ(g_hostTimeCalls.load(), 1);
        // Messages are relayed too: 2 is HostMessage's answer.
        EXPECT_EQ(fake.Get<LONG (*)(LONG)>("FakeFireMessage")(kAsioEngineVersion), 2);

        EXPECT_EQ(asio->disposeBuffers(), ASE_OK);
        EXPECT_EQ(fire(&mine), &mine) << "after disposal the relay has no host";
        // No host now, so the answer is 0 and the time callback count stays at 1.
        EXPECT_EQ(fake.Get<LONG (*)(LONG)>("FakeFireMessage")(kAsioEngineVersion), 0);
        EXPECT_EQ(g_hostTimeCalls.load(), 1);
        EXPECT_EQ(asio->Release(), 0u);
    });
}

// Two front objects of one process released at the same moment on two threads: the first is held
// right after it left the last lock it held while the second goes all the way. Whichever object
// goes last releases the mode driver, so the process can load one again.
TEST_F(FrontOverFake, TwoObjectsReleasedAtOnceOnTwoThreadsLeaveNoModeDriverBehind)
{
    WithFake([&](Fake &fake) {
        IASIO *objects[2] = {CreateFront(), CreateFront()};
        ASSERT_NE(objects[0], nullptr);
        ASSERT_NE(objects[1], nullptr);
        // Both objects share one mode driver, so only one is alive.
        ASSERT_EQ(fake.Get<LONG (*)()>("FakeLive")(), 1) << "one mode driver, shared";
        // s lives on this stack and both threads get its address, so both are joined before it
        // goes.
        struct Shared {
            IASIO *object[2];
            std::atomic<DWORD> heldThread{0};
            HANDLE held, secondDone;
        } s;
        s.object[0] = objects[0];
        s.object[1] = objects[1];
        s.held = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        s.secondDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        // Runs on a thread that has just let go of its last mutant; only the thread in heldThread
        // is stopped, and only once, so the second thread's releases run straight through.
        OnLastMutantReleased([&s] {
            DWORD self = GetCurrentThreadId();
            if (s.heldThread != self) return;
            // Cleared before signalling, so the first thread's later lock releases are not held
            // again.
            s.heldThread = 0;
            SetEvent(s.held);
            WaitForSingleObject(s.secondDone, INFINITE);
        });
        // Captureless, so it converts to the routine CreateThread takes; the shared state arrives
        // through the parameter.
        auto first = [](LPVOID p) -> DWORD {
            auto *sh = static_cast<Shared *>(p);
            // Recorded before Release so the hook can recognise this thread.
            sh->heldThread = GetCurrentThreadId();
            sh->object[0]->Release();
            return 0;
        };
        auto second = [](LPVOID p) -> DWORD {
            static_cast<Shared *>(p)->object[1]->Release();
            return 0;
        };
        HANDLE one = CreateThread(nullptr, 0, first, &s, 0, nullptr);
        // The second thread starts only once the first is parked inside its release, so the two
        // releases overlap.
        EXPECT_EQ(WaitForSingleObject(s.held, 10000), WAIT_OBJECT_0) << "the first release left its locks";
        HANDLE two = CreateThread(nullptr, 0, second, &s, 0, nullptr);
        EXPECT_EQ(WaitForSingleObject(two, INFINITE), WAIT_OBJECT_0);
        // The first release resumes only after the second has returned.
        SetEvent(s.secondDone);
        EXPECT_EQ(WaitForSingleObject(one, INFINITE), WAIT_OBJECT_0);
        // Cleared before s leaves scope, since the hook holds s by reference.
        OnLastMutantReleased(nullptr);
        for (HANDLE h : {one, two, s.held, s.secondDone}) CloseHandle(h);
        EXPECT_EQ(fake.Get<LONG (*)()>("FakeLive")(), 0) << "the mode driver outlived both objects";
        // A new front that inits and has one live driver shows the process can load a mode driver
        // again.
        IASIO *again = CreateFront();
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(again->init(nullptr), ASIOTrue);
        EXPECT_EQ(fake.Get<LONG (*)()>("FakeLive")(), 1);
        EXPECT_EQ(again->Release(), 0u);
        EXPECT_EQ(fake.Get<LONG (*)()>("FakeLive")(), 0);
    });
}

}  // namespace
}  // namespace fronttest
