// A scripted isochronous device behind the private channel for the driver's unit tests: the session
// states with one owner, format answers per rate, and reads and writes paced by a timer at the
// buffer rate (capture data carry a counter, render data are recorded).
#pragma once

#include <windows.h>

#include <atomic>
#include <list>
#include <map>
#include <set>
#include <vector>

#include "iso_session_ioctl.h"
#include "sim/channel_fake.h"

struct FakeFormat {
    ULONG renderChannels, renderBits, captureChannels, captureBits;
};

class IsoSessionFake : public sim::FakeChannelHandler {
public:
    IsoSessionFake();
    ~IsoSessionFake() override;
    bool Dispatch(PDEVICE_OBJECT device, PIRP irp, NTSTATUS *status) override;

    // Settings before use.
    ULONG rateMin = 44100, rateMax = 192000, currentRate = 48000, dsd = 0, inTransferMs = 2;
    // Formats by rate; a rate without an entry gets the default.
    FakeFormat defaultFormat = {2, 32, 2, 32};
    std::map<ULONG, FakeFormat> formats;
    // Control codes answered with a failure status.
    std::map<ULONG, NTSTATUS> failCodes;

    // Behaviour while streaming.
    std::atomic<bool> stalled{false};       // the device delivers nothing
    void PipeReset();                       // the engine resets its pipes: reads fail until STOP, START
    void Remove();                          // the device is being removed: every request is refused
    std::vector<BYTE> Rendered();           // render data received, in order
    ULONG capturedFrames() const { return captured_; }
    std::atomic<int> starts{0}, stops{0}, prepares{0}, unprepares{0}, acquires{0}, releases{0}, openHandles{0};
    std::atomic<int> readsCancelled{0};
    IsoPrepareParams lastPrepare = {};
    std::atomic<ULONG> syncedPosition{0xFFFFFFFF};
    // Sample value of frame n, channel c.
    static ULONG CaptureValue(ULONG frame, ULONG channel) { return frame * 16 + channel + 1; }

private:
    enum State { Open = 1, Acquired, Prepared, Running };
    FakeFormat FormatAt(ULONG rate) const;
    NTSTATUS Control(PFILE_OBJECT file, ULONG code, BYTE *buffer, ULONG in, ULONG out, ULONG_PTR *info);
    NTSTATUS Queue(PIRP irp, std::list<PIRP> &queue);
    PIRP Dequeue(std::list<PIRP> &queue);
    void CancelQueued(NTSTATUS status);
    void StartTimer();
    void StopTimer();
    void Tick();
    void DeliverRead(PIRP irp);
    void Record(const BYTE *data, ULONG length);
    static VOID TimerDpc(PKDPC, PVOID self, PVOID, PVOID);
    static VOID CancelRoutine(PDEVICE_OBJECT, PIRP irp);

    KSPIN_LOCK lock_;
    KTIMER timer_;
    KDPC dpc_;
    bool timerOn_ = false;
    ULONGLONG startTime_ = 0;
    ULONGLONG dueBuffers_ = 0;
    std::map<PFILE_OBJECT, State> states_;
    PFILE_OBJECT owner_ = nullptr;
    bool running_ = false;
    bool resetFlag_ = false;
    bool removed_ = false;
    bool armed_ = false;
    bool captureOn_ = false, renderOn_ = false;
    ULONG frames_ = 0, rate_ = 0;
    FakeFormat sessionFormat_ = {};
    std::list<PIRP> reads_, writes_;
    std::vector<BYTE> rendered_;
    std::atomic<ULONG> captured_{0};
};
