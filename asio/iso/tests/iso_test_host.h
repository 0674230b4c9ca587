// A test ASIO host and the fixture the isochronous mode driver's tests share: a simulated process,
// a scripted isochronous device behind the channel stand-in, and the driver created as a host's
// front driver creates it.
#pragma once

#include <windows.h>
#include <iasiodrv.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "iso_session_fake.h"
#include "machine_test.h"
#include "settings_store.h"
#include "sim/channel_fake.h"
#include "standin/usermode.h"

// The host side of one driver: its callbacks, its buffers and what it saw.
class TestHost {
public:
    TestHost();
    ~TestHost();
    static TestHost *current;

    ASIOCallbacks callbacks = {};
    LONG engineVersion = 2;
    LONG supportsTimeInfo = 0;
    bool callOutputReady = false;
    // Runs at each reset request on the caller's thread (the answer is 1).
    std::function<void()> onReset;
    // Runs in each buffer switch before the host's own work.
    std::function<void(LONG half)> onSwitch;

    std::vector<ASIOBufferInfo> infos;
    LONG frames = 0;
    ULONG sampleBytes = 4;
    std::atomic<int> switches{0}, resets{0}, timeInfoSwitches{0};
    std::atomic<int> inputErrors{0};
    std::atomic<ULONG> lastInputFrame{0xFFFFFFFF};
    std::atomic<ULONG> hostFrame{0};  // output frames the host produced
    IASIO *asio = nullptr;
    ASIOTime lastTime = {};

    // The output sample of host frame n on output channel c (nonzero).
    static ULONG OutputValue(ULONG n, ULONG c) { return n * 4 + c + 1; }
    ASIOError Create(IASIO *driver, LONG inputs, LONG outputs, LONG size);

private:
    void Switch(LONG half);
    static void BufferSwitch(LONG half, ASIOBool);
    static ASIOTime *BufferSwitchTimeInfo(ASIOTime *t, LONG half, ASIOBool);
    static LONG Message(LONG selector, LONG value, void *, double *);
};

class IsoDriverTest : public standin::MachineTest {
protected:
    void SetUp() override;
    void TearDown() override;
    // Plugs an isochronous device answered by a session fake; returns its instance id.
    std::u16string Plug(const std::u16string &serial, std::shared_ptr<IsoSessionFake> session,
                        const std::u16string &description = u"KESTRAVO N-2 USB Audio");
    // The driver as the front driver creates it (COM class factory of the module's table).
    IASIO *CreateDriver(HRESULT *hr = nullptr);
    standin::Process *NewProcess(ULONG session = 1, const char16_t *user = standin::kUserAlice);
    void WriteSetting(LONG id, DWORD value);
    DWORD ReadSetting(LONG id);

    sim::ChannelFake *channels_ = nullptr;
    std::shared_ptr<IsoSessionFake> fake_;
    std::u16string deviceId_;
    standin::Process *host_ = nullptr;
    standin::ProcessScope *scope_ = nullptr;
    std::vector<standin::Process *> processes_;
};
