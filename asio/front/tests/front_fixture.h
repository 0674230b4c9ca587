// A machine with the package's three ASIO modules mapped and registered, a 32-bit host process, and
// devices behind the channel stand-in: isochronous ones answered by a session fake, bulk ones with
// the streaming side on. A small host plays a counting signal through whichever driver it is given.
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
#include "sim/channel_fake.h"
#include "standin/usermode.h"

namespace fronttest {

extern const CLSID kFrontClsid;
extern const CLSID kIsoClsid;
extern const CLSID kBulkClsid;
// The installed modules of the two mode drivers.
extern const char16_t kBulkModule[];
extern const char16_t kIsoModule[];

// The host side of one driver: its callbacks, its output buffers, what it saw. Two hosts (slots 0
// and 1) can live at once, each with callbacks of its own.
class Host {
public:
    explicit Host(int slot = 0);
    ~Host();
    ASIOCallbacks callbacks = {};
    std::vector<ASIOBufferInfo> infos;
    LONG frames = 0;
    std::atomic<int> switches{0}, messages{0};
    std::atomic<ULONG> produced{0};
    IASIO *asio = nullptr;
    // Output channels 0 and 1 (with `inputs`, input channels 0 and 1 too), `size` frames a half; the
    // answer of createBuffers.
    ASIOError Create(IASIO *driver, LONG size, bool inputs = false);
    // The sample of host frame n on channel c (never 0).
    static ULONG OutputValue(ULONG n, ULONG c) { return n * 4 + c + 1; }
    // The host's own work after each switch (its number, from 1), and its answer to a reset request.
    std::function<void(int)> onSwitch;
    std::function<LONG()> onReset;
    std::atomic<int> resets{0};
    // Whether the host takes its switches with time information, and the rate the last one carried.
    bool timeInfo = false;
    std::atomic<double> timeInfoRate{0};

private:
    void Switch(LONG half);
    int slot_;
    static Host *hosts_[2];
    template <int S>
    static void BufferSwitch(LONG half, ASIOBool);
    template <int S>
    static ASIOTime *BufferSwitchTimeInfo(ASIOTime *t, LONG half, ASIOBool);
    template <int S>
    static LONG Message(LONG selector, LONG value, void *, double *);
};

class FrontTest : public standin::MachineTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Registers the mode drivers as their installation does (COM server and maker's key, in the
    // 32-bit view) and the front driver by its own DllRegisterServer.
    void RegisterDrivers();
    // One mode driver's COM server (a file in the package folder) and its key under the maker's key.
    void RegisterMode(const CLSID &clsid, const std::u16string &file, const std::u16string &name);
    void RegisterFront();
    std::u16string PlugIso(const std::u16string &serial);
    std::u16string PlugBulk(const std::u16string &serial);
    // Runs the body on a new thread of the host process (COM left to the body).
    void Run(std::function<void()> body);
    // The front driver made as a host makes it (CoCreateInstance by its CLSID).
    IASIO *CreateFront(HRESULT *hr = nullptr);

    // The host's signal reached the device in order on channels 0 and 1, at least `atLeast` frames.
    void ExpectIsoPlayed(size_t atLeast);
    void ExpectBulkPlayed(const std::u16string &serial, size_t atLeast);

    sim::ChannelFake *channels_ = nullptr;
    std::shared_ptr<IsoSessionFake> iso_;
    standin::Process *process_ = nullptr;
};

}  // namespace fronttest
