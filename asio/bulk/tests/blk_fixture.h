// A machine with scripted bulk channels whose streaming side plays and captures at the device's rate,
// an ASIO host that fills and checks its buffers, and helpers to make and release the bulk mode driver
// inside a host process.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "blk_asio_driver.h"
#include "machine_test.h"
#include "sim/channel_fake.h"
#include "standin/usermode.h"

namespace blktest {

// What the host writes into output channel c at its n-th frame; never 0 and never DSD silence.
int32_t OutSample(uint64_t n, LONG channel);

struct Host {
    IASIO *asio = nullptr;
    ASIOCallbacks callbacks = {};
    std::vector<ASIOBufferInfo> infos;
    DWORD words = 0;  // 32-bit words per half and channel
    LONG engineVersion = 2;
    LONG timeInfo = 0;
    bool outputReady = false;         // calls outputReady from its bufferSwitch
    bool foreignOutputReady = false;  // ... from a thread of its own, waiting for it
    std::atomic<int> switches{0}, resets{0}, timeInfoSwitches{0};
    std::atomic<LONG> lastHalf{-1};
    uint64_t produced = 0;
    std::vector<std::vector<int32_t>> captured;  // per activated input, in order
    ASIOTime lastTime = {};
    std::function<void()> onSwitch;
    std::function<LONG()> onReset;
    HANDLE foreignThread = nullptr, ask = nullptr, answered = nullptr;
    volatile LONG foreignQuit = 0;

    // Buffers for the given channels; the answer of createBuffers.
    ASIOError Create(const std::vector<LONG> &inputs, const std::vector<LONG> &outputs, LONG size);
    void StartForeign();
    void StopForeign();
};

class BulkAsioTest : public standin::MachineTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // A bulk device with the streaming side on: ranges per direction {min, max, channels, bits}.
    struct Range {
        ULONG minRate, maxRate, channels, bits;
    };
    std::u16string Plug(const std::u16string &id, const std::u16string &serial, ULONG speed,
                        std::vector<Range> render, std::vector<Range> capture, sim::BulkStreamOptions options = {});
    // The common device: 2 outputs and 2 inputs, 32 bits, 44.1 to 768 kHz.
    std::u16string PlugN2(const std::u16string &id = u"N2A", ULONG speed = 3, bool dsd = false);

    void StoreSettings(DWORD rate, DWORD index, const std::u16string &selected = u"");
    DWORD StoredRate();
    std::u16string StoredSelected();

    // The driver object as the front driver makes it; Release ends it.
    IASIO *NewDriver();
    static CZelAsioDriver *Impl(IASIO *asio) { return static_cast<CZelAsioDriver *>(asio); }
    void Run(std::function<void()> body) { RunOnThread("host", [this, body] {
        standin::ProcessScope scope(process_);
        body();
    }); }

    // Checks the device played the host's stream for the channels, from the host's first frame on
    // (silence before it), at least `atLeast` frames of it, and silence in the other recorded slots.
    void ExpectPlayedHostStream(const std::u16string &id, const std::vector<LONG> &channels, uint64_t atLeast,
                                int32_t silence = 0);
    // Checks the host received consecutive capture frames in every activated input.
    void ExpectCapturedDeviceStream(const Host &host, const std::vector<LONG> &inputs, uint64_t atLeast);

    sim::ChannelFake *fake_ = nullptr;
    standin::Process *process_ = nullptr;
};

extern Host *g_host;

}  // namespace blktest
