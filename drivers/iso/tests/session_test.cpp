// The private ASIO session channel driven from user mode as the isochronous ASIO driver drives it:
// overlapped DeviceIoControl, ReadFile and WriteFile, CancelIo, handle close and process end.
#include "session_fixture.h"
#include "standin/machine.h"

#include <cstring>

using namespace standin;

namespace isotest {
namespace {

// Queries are checked on a handle that never acquired, then a table of codes and buffer lengths is
// checked, each case with its expected Win32 error.
TEST_F(SessionTest, QueriesAnswerOnAnyHandleAndUnknownCodesAreRefused)
{
    Plugged &p = Plug(sim::N2Profile::IsoDuplex());
    ASSERT_TRUE(Started(p));
    UserChannel c = Open(p);
    std::vector<uint8_t> out;
    // The rate range comes back as two little-endian ULONGs, the lowest rate first.
    ASSERT_EQ(c.Control(IOCTL_ISO_GET_RATE_RANGE, {}, 8, &out), 0u);
    ASSERT_EQ(out.size(), 8u);
    EXPECT_EQ(Dword(out, 0), 44100u);
    EXPECT_EQ(Dword(out, 4), 384000u);
    EXPECT_EQ(c.Word(IOCTL_ISO_GET_SAMPLE_RATE), 44100u);
    EXPECT_EQ(c.Word(IOCTL_ISO_GET_DSD_SUPPORT), 0u);
    EXPECT_EQ(c.Word(IOCTL_ISO_GET_IN_TRANSFER_MS), 1u);
    EXPECT_EQ(c.Word(IOCTL_ISO_GET_RESET_FLAG), 0u);
    EXPECT_EQ(c.Control(IOCTL_ISO_PING), 0u);
    EXPECT_EQ(c.Control(IOCTL_ISO_MODE_SWITCH_STATUS), 0u);

    // Only rate is an input; the 9s must be overwritten by the answer, which returns in the same
    // struct.
    IsoFormatInfo info = {48000, 9, 9, 9, 9};
    ASSERT_EQ(c.Control(IOCTL_ISO_QUERY_FORMAT, Bytes(info), sizeof(info), &out), 0u);
    ASSERT_EQ(out.size(), sizeof(info));
    std::memcpy(&info, out.data(), sizeof(info));
    EXPECT_EQ(info.rate, 48000u);
    EXPECT_EQ(info.renderChannels, 2u);
    EXPECT_EQ(info.renderBits, 32u);
    EXPECT_EQ(info.captureChannels, 2u);
    EXPECT_EQ(info.captureBits, 32u);
    info.rate = 12345;
    // A rate the device does not offer makes the query fail.
    EXPECT_NE(c.Control(IOCTL_ISO_QUERY_FORMAT, Bytes(info), sizeof(info), &out), 0u);

    // in and out are the lengths sent with each code; each sized case is one short of what the
    // code needs, e.g. 3 where a ULONG needs 4.
    struct Case {
        ULONG code;
        size_t in;
        ULONG out;
        DWORD error;
    } cases[] = {
        {0x222014, 0, 0, ERROR_INVALID_FUNCTION},         {0x222048, 0, 0, ERROR_INVALID_FUNCTION},
        {IOCTL_ISO_GET_RATE_RANGE, 0, 7, ERROR_INVALID_PARAMETER},
        {IOCTL_ISO_QUERY_FORMAT, 19, 20, ERROR_INVALID_PARAMETER},
        {IOCTL_ISO_QUERY_FORMAT, 20, 19, ERROR_INVALID_PARAMETER},
        {IOCTL_ISO_GET_SAMPLE_RATE, 0, 3, ERROR_INVALID_PARAMETER},
        {IOCTL_ISO_SET_SAMPLE_RATE, 3, 0, ERROR_INVALID_PARAMETER},
        {IOCTL_ISO_GET_DSD_SUPPORT, 0, 3, ERROR_INVALID_PARAMETER},
        {IOCTL_ISO_GET_POSITION, 0, 3, ERROR_INVALID_PARAMETER},
        {IOCTL_ISO_SET_TRANSFER_MODE, 3, 0, ERROR_INVALID_PARAMETER},
        // The session's steps refuse a handle in the wrong state.
        {IOCTL_ISO_PREPARE, 18, 0, ERROR_GEN_FAILURE},    {IOCTL_ISO_START, 0, 0, ERROR_GEN_FAILURE},
        {IOCTL_ISO_STOP, 0, 0, ERROR_GEN_FAILURE},        {IOCTL_ISO_UNPREPARE, 0, 0, ERROR_GEN_FAILURE},
        {IOCTL_ISO_RELEASE, 0, 0, ERROR_GEN_FAILURE},     {IOCTL_ISO_ARM_CAPTURE, 0, 0, ERROR_GEN_FAILURE},
        {IOCTL_ISO_SYNC_POSITION, 4, 0, ERROR_GEN_FAILURE},
    };
    // std::hex makes a failing case print its code in hex.
    for (const Case &k : cases)
        EXPECT_EQ(c.Control(k.code, std::vector<uint8_t>(k.in, 0), k.out, &out), k.error) << std::hex << k.code;
}

TEST_F(SessionTest, OneHandleOwnsTheSessionAndOthersCannotTouchItsRings)
{
    Plugged &p = Plug(sim::N2Profile::IsoDuplex());
    ASSERT_TRUE(Started(p));
    UserChannel owner = Open(p), other = Open(p);
    ASSERT_EQ(owner.Control(IOCTL_ISO_ACQUIRE), 0u);
    // A second handle cannot acquire while the first holds the session.
    EXPECT_EQ(other.Control(IOCTL_ISO_ACQUIRE), (DWORD)ERROR_BUSY);
    ASSERT_EQ(owner.Control(IOCTL_ISO_PREPARE, Prepare(256, 1, 1, 50)), 0u);
    ASSERT_EQ(owner.Control(IOCTL_ISO_START), 0u);
    // The second handle is still in state 1: no step, no data, no rings.
    for (ULONG code : {IOCTL_ISO_PREPARE, IOCTL_ISO_START, IOCTL_ISO_STOP, IOCTL_ISO_UNPREPARE, IOCTL_ISO_RELEASE,
                       IOCTL_ISO_ARM_CAPTURE, IOCTL_ISO_SYNC_POSITION})
        EXPECT_EQ(other.Control(code, std::vector<uint8_t>(18, 0)), (DWORD)ERROR_GEN_FAILURE) << std::hex << code;
    std::vector<uint8_t> frame(64, 0x11);
    EXPECT_EQ(other.Read(64).error, (DWORD)ERROR_GEN_FAILURE);
    EXPECT_EQ(other.Write(frame).error, (DWORD)ERROR_GEN_FAILURE);
    // The other handle's failed read did not arm the owner's capture ring.
    EXPECT_FALSE(KernelBool([&] { return Adapter(p)->Session().CaptureRing().Armed(); }));
    // Queries still answer.
    EXPECT_EQ(other.Word(IOCTL_ISO_GET_SAMPLE_RATE), 44100u);

    ASSERT_EQ(owner.Control(IOCTL_ISO_STOP), 0u);
    ASSERT_EQ(owner.Control(IOCTL_ISO_UNPREPARE), 0u);
    ASSERT_EQ(owner.Control(IOCTL_ISO_RELEASE), 0u);
    // Only after the owner's STOP, UNPREPARE and RELEASE, in that order, can the other handle
    // acquire.
    EXPECT_EQ(other.Control(IOCTL_ISO_ACQUIRE), 0u);
    EXPECT_EQ(other.Control(IOCTL_ISO_RELEASE), 0u);
}

TEST_F(SessionTest, PrepareSizesTheRingsAndRefusesWhatTheDeviceCannotDo)
{
    Plugged &p = Plug(sim::N2Profile::IsoDuplex());
    ASSERT_TRUE(Started(p));
    CUSBAudioAdapter *a = Adapter(p);
    UserChannel c = Open(p);
    ASSERT_EQ(c.Control(IOCTL_ISO_ACQUIRE), 0u);
    struct Case {
        ULONG frames, capture, render, percent;
        USHORT format;
        DWORD error;
    } refused[] = {
        {0, 1, 1, 0, 0, ERROR_INVALID_PARAMETER},
        {65537, 1, 1, 0, 0, ERROR_INVALID_PARAMETER},
        {0x40000000, 1, 1, 0, 0, ERROR_INVALID_PARAMETER},
        {256, 0, 0, 0, 0, ERROR_INVALID_PARAMETER},
        {256, 1, 1, 0, 2, ERROR_INVALID_PARAMETER},
    };
    // Refused are zero frames, 65537 and 0x40000000 frames, no direction, and format 2; after
    // each, the capture ring still has no buffer, so nothing is left allocated.
    for (const Case &k : refused) {
        EXPECT_EQ(c.Control(IOCTL_ISO_PREPARE, Prepare(k.frames, k.capture, k.render, k.percent, k.format)), k.error)
            << k.frames;
        EXPECT_FALSE(KernelBool([&] { return a->Session().CaptureRing().HasBuffer(); }));
    }
    // A 17-byte parameter block is refused by its length alone.
    EXPECT_EQ(c.Control(IOCTL_ISO_PREPARE, std::vector<uint8_t>(17, 0)), (DWORD)ERROR_INVALID_PARAMETER);
    // The device streams 32-bit stereo at 44100: three buffers per ring, one of silence queued for render.
    ASSERT_EQ(c.Control(IOCTL_ISO_PREPARE, Prepare(256, 1, 1, 250)), 0u);
    Kernel([&] {
        // 768 is 3 x 256 frames and a frame is 8 bytes (2 channels x 4 bytes), so each ring is
        // 6144 bytes; the queued silence is 256 x 8 = 2048 bytes.
        EXPECT_EQ(a->Session().CaptureRing().Size(), 768u * 8);
        EXPECT_EQ(a->Session().RenderRing().Size(), 768u * 8);
        EXPECT_EQ(a->Session().RenderRing().Filled(), 256u * 8);
        EXPECT_EQ(a->Session().CaptureRing().Filled(), 0u);
        EXPECT_FALSE(a->Session().RenderRing().Armed());
    });
    EXPECT_EQ(a->Session().Rate(), 44100u);
    // A prepared session holds its directions against WaveRT streams.
    Kernel([&] { EXPECT_EQ(a->AcquireDirections(FALSE, TRUE, FALSE), STATUS_DEVICE_BUSY); });
    ASSERT_EQ(c.Control(IOCTL_ISO_UNPREPARE), 0u);
    Kernel([&] {
        // UNPREPARE frees the render buffer and clears any debt; the directions can then be taken
        // and are released again so later steps find them free.
        EXPECT_FALSE(a->Session().RenderRing().HasBuffer());
        EXPECT_EQ(a->Session().RenderRing().Deficit(), 0);
        ASSERT_EQ(a->AcquireDirections(FALSE, TRUE, FALSE), STATUS_SUCCESS);
        a->ReleaseDirections(FALSE, TRUE);
    });
    // Native DSD on a device that cannot play it; the handle stays acquired.
    EXPECT_EQ(c.Control(IOCTL_ISO_PREPARE, Prepare(64, 0, 1, 0, 1)), (DWORD)ERROR_INVALID_FUNCTION);
    EXPECT_EQ(c.Control(IOCTL_ISO_RELEASE), 0u);
}

TEST_F(SessionTest, ANativeDsdSessionSwitchesTheDeviceAndBackToPcm)
{
    Plugged &p = Plug(DsdDuplex());
    ASSERT_TRUE(Started(p));
    CUSBAudioAdapter *a = Adapter(p);
    UserChannel c = Open(p);
    EXPECT_EQ(c.Word(IOCTL_ISO_GET_DSD_SUPPORT), 1u);
    ASSERT_EQ(c.Control(IOCTL_ISO_ACQUIRE), 0u);
    // 64 frames, render only, format 1 for native DSD.
    ASSERT_EQ(c.Control(IOCTL_ISO_PREPARE, Prepare(64, 0, 1, 0, 1)), 0u);
    EXPECT_EQ(DsdMode(p), 1);
    // Native DSD claims the whole device.
    Kernel([&] { EXPECT_EQ(a->AcquireDirections(TRUE, FALSE, FALSE), STATUS_DEVICE_BUSY); });
    ASSERT_EQ(c.Control(IOCTL_ISO_START), 0u);
    ASSERT_EQ(c.Control(IOCTL_ISO_STOP), 0u);
    ASSERT_EQ(c.Control(IOCTL_ISO_UNPREPARE), 0u);
    // UNPREPARE switches the device back to PCM and frees it.
    EXPECT_EQ(DsdMode(p), 0);
    Kernel([&] {
        ASSERT_EQ(a->AcquireDirections(TRUE, FALSE, FALSE), STATUS_SUCCESS);
        a->ReleaseDirections(TRUE, FALSE);
    });
}

TEST_F(SessionTest, ARenderOnlySessionSizesItsRingFromTheTransferLength)
{
    Plugged &p = Plug(sim::N2Profile::IsoRenderOnly(), {});
    ASSERT_TRUE(Started(p));
    CUSBAudioAdapter *a = Adapter(p);
    UserChannel c = Open(p);
    // The rate is fixed at 44100 first, since it sets the ring size checked below.
    ASSERT_EQ(c.Control(IOCTL_ISO_SET_SAMPLE_RATE, Bytes(ULONG(44100))), 0u);
    ASSERT_EQ(c.Control(IOCTL_ISO_ACQUIRE), 0u);
    // Capture is refused on a device without it.
    EXPECT_EQ(c.Control(IOCTL_ISO_PREPARE, Prepare(32, 1, 0, 0)), (DWORD)ERROR_INVALID_FUNCTION);
    // param1 is 4 on a render-only device: 3 x max(32, 45 x 4) frames.
    ASSERT_EQ(c.Control(IOCTL_ISO_PREPARE, Prepare(32, 0, 1, 0)), 0u);
    ULONG frameBytes = 0;
    Kernel([&] { frameBytes = a->Session().RenderRing().FrameBytes(); });
    ASSERT_NE(frameBytes, 0u);
    Kernel([&] {
        // 45 x 4 = 180 frames beats 32, so the ring is 3 x 180 = 540 frames; a render-only session
        // queues no silence at PREPARE.
        EXPECT_EQ(a->Session().RenderRing().Size(), 540u * frameBytes);
        EXPECT_EQ(a->Session().RenderRing().Filled(), 0u);
    });
    ASSERT_EQ(c.Control(IOCTL_ISO_START), 0u);
    // The engine takes from an armed ring at every render completion: hold those back while we look.
    HoldCompletions(p, sim::n2::kRenderEndpoint);
    // Render-only writes wait in the queue until the ring takes them; a full ring arms.
    std::vector<uint8_t> data(540 * frameBytes, 0x5A);
    // The first write fills the ring exactly and completes with every byte; the second finds no
    // room and stays queued.
    UserIo w1 = c.BeginWrite(data);
    EXPECT_EQ(w1.Finish(), 0u);
    EXPECT_EQ(w1.bytes, data.size());
    UserIo w2 = c.BeginWrite(std::vector<uint8_t>(64, 1));
    Sleep(1);  // the worker has looked at it
    EXPECT_TRUE(w2.Pending());
    Kernel([&] { EXPECT_TRUE(a->Session().RenderRing().Armed()); });
    // Stop completes what waits.
    ASSERT_EQ(c.Control(IOCTL_ISO_STOP), 0u);
    // The queued write completes once, as cancelled.
    EXPECT_EQ(w2.Finish(), (DWORD)ERROR_OPERATION_ABORTED);
    ASSERT_EQ(c.Control(IOCTL_ISO_UNPREPARE), 0u);
}

TEST_F(SessionTest, ReadsWaitForCaptureAndCompleteInOrder)
{
    Plugged &p = Plug(sim::N2Profile::IsoDuplex());
    ASSERT_TRUE(Started(p));
    CUSBAudioAdapter *a = Adapter(p);
    UserChannel c = Open(p);
    ASSERT_EQ(c.Control(IOCTL_ISO_ACQUIRE), 0u);
    ASSERT_EQ(c.Control(IOCTL_ISO_PREPARE, Prepare(32, 1, 1, 0)), 0u);
    EXPECT_EQ(c.Read(256).error, (DWORD)ERROR_GEN_FAILURE);  // before START
    ASSERT_EQ(c.Control(IOCTL_ISO_START), 0u);
    // Each read is 256 bytes, i.e. 32 frames of 8 bytes, queued in this order.
    UserIo r1 = c.BeginRead(256), r2 = c.BeginRead(256);
    EXPECT_TRUE(r1.Pending());
    EXPECT_TRUE(r2.Pending());
    // Capture that arrives before ARM_CAPTURE is not taken.
    std::vector<uint8_t> captured(384);
    // Each byte is its index mod 256, so slices can be compared by position.
    for (size_t i = 0; i < captured.size(); i++) captured[i] = uint8_t(i);
    Capture(a, captured);
    EXPECT_TRUE(r1.Pending());
    ASSERT_EQ(c.Control(IOCTL_ISO_ARM_CAPTURE), 0u);
    // Now armed, the 384 bytes give r1 its 256 and leave 128 for r2.
    Capture(a, captured);
    ASSERT_EQ(r1.Finish(), 0u);
    EXPECT_EQ(r1.bytes, 256u);
    EXPECT_EQ(std::vector<uint8_t>(r1.data.begin(), r1.data.end()),
              std::vector<uint8_t>(captured.begin(), captured.begin() + 256));
    EXPECT_TRUE(r2.Pending());  // holds 128 of its 256 bytes
    // The third capture gives r2 128 more, so r2 holds pattern bytes 256..383 and then 0..127.
    Capture(a, captured);
    ASSERT_EQ(r2.Finish(), 0u);
    std::vector<uint8_t> second(captured.begin() + 256, captured.end());
    second.insert(second.end(), captured.begin(), captured.begin() + 128);
    EXPECT_EQ(r2.data, second);
    // The first delivered read armed the render side.
    Kernel([&] { EXPECT_TRUE(a->Session().RenderRing().Armed()); });

    // Duplex writes go into the render ring at once.
    IoResult w = c.Write(std::vector<uint8_t>(64, 7));
    EXPECT_EQ(w.error, 0u);
    EXPECT_EQ(w.bytes, 64u);
    // WRITE on a capture-only session is not served.
    ASSERT_EQ(c.Control(IOCTL_ISO_STOP), 0u);
    ASSERT_EQ(c.Control(IOCTL_ISO_UNPREPARE), 0u);
    // Render 0 makes the session capture only.
    ASSERT_EQ(c.Control(IOCTL_ISO_PREPARE, Prepare(32, 1, 0, 0)), 0u);
    ASSERT_EQ(c.Control(IOCTL_ISO_START), 0u);
    EXPECT_EQ(c.Write(std::vector<uint8_t>(8, 0)).error, (DWORD)ERROR_INVALID_FUNCTION);
}

TEST_F(SessionTest, CancelledResetAndStoppedReadsEachCompleteOnce)
{
    Plugged &p = Plug(sim::N2Profile::IsoDuplex());
    ASSERT_TRUE(Started(p));
    CUSBAudioAdapter *a = Adapter(p);
    UserChannel c = Open(p);
    ASSERT_EQ(c.Control(IOCTL_ISO_ACQUIRE), 0u);
    ASSERT_EQ(c.Control(IOCTL_ISO_PREPARE, Prepare(32, 1, 1, 0)), 0u);
    ASSERT_EQ(c.Control(IOCTL_ISO_START), 0u);
    UserIo r1 = c.BeginRead(64);
    ASSERT_TRUE(r1.Pending());
    // CancelIo cancels requests this thread issued on the handle, here r1.
    ASSERT_TRUE(CancelIo(c.handle));
    EXPECT_EQ(r1.Finish(), (DWORD)ERROR_OPERATION_ABORTED);
    // An engine reset cancels what waits and refuses reads and writes until STOP and START.
    UserIo r2 = c.BeginRead(64);
    ASSERT_TRUE(r2.Pending());
    // This runs the engine's reset path directly, in kernel context.
    Kernel([&] { a->Session().MarkResetAndCancel(); });
    EXPECT_EQ(r2.Finish(), (DWORD)ERROR_OPERATION_ABORTED);
    // After a reset, new reads and writes are refused at once instead of being queued.
    EXPECT_EQ(c.Read(64).error, (DWORD)ERROR_DEVICE_REINITIALIZATION_NEEDED);
    EXPECT_EQ(c.Write(std::vector<uint8_t>(8, 0)).error, (DWORD)ERROR_DEVICE_REINITIALIZATION_NEEDED);
    EXPECT_EQ(c.Word(IOCTL_ISO_GET_RESET_FLAG), 1u);
    ASSERT_EQ(c.Control(IOCTL_ISO_STOP), 0u);
    // Only STOP followed by START clears the reset flag.
    ASSERT_EQ(c.Control(IOCTL_ISO_START), 0u);
    EXPECT_EQ(c.Word(IOCTL_ISO_GET_RESET_FLAG), 0u);
    UserIo r3 = c.BeginRead(64);
    ASSERT_TRUE(r3.Pending());
    ASSERT_EQ(c.Control(IOCTL_ISO_STOP), 0u);
    // STOP completes the queued read as cancelled, as CancelIo and the reset did.
    EXPECT_EQ(r3.Finish(), (DWORD)ERROR_OPERATION_ABORTED);
}

// The position is frames since the first delivered read; a month on, the counter ticks times a million
// no longer fit in 64 bits, and the count must go on regardless (it wraps only as the 32-bit value it is).
TEST_F(SessionTest, PositionStillCountsAMonthAfterTheStart)
{
    Plugged &p = Plug(sim::N2Profile::IsoDuplex());
    ASSERT_TRUE(Started(p));
    UserChannel c = Open(p);
    ASSERT_EQ(c.Control(IOCTL_ISO_ACQUIRE), 0u);
    ASSERT_EQ(c.Control(IOCTL_ISO_PREPARE, Prepare(256, 1, 1, 0)), 0u);
    ASSERT_EQ(c.Control(IOCTL_ISO_START), 0u);
    ASSERT_EQ(c.Control(IOCTL_ISO_ARM_CAPTURE), 0u);
    // Read blocks until it is served, and this first delivered read starts the position count.
    ASSERT_EQ(c.Read(256 * 8).error, 0u);
    // Stopped, the session keeps its start time; nothing streams while the clock is moved on.
    ASSERT_EQ(c.Control(IOCTL_ISO_STOP), 0u);
    ULONG before = c.Word(IOCTL_ISO_GET_POSITION);
    // 30 days is 2,592,000 seconds, which AdvanceBy takes as 25,920,000,000,000 ticks of 100 ns.
    const ULONGLONG seconds = 30ull * 24 * 3600;
    standin::Machine::Get().AdvanceBy(LONGLONG(seconds) * 10000000);
    ULONG after = c.Word(IOCTL_ISO_GET_POSITION);
    // 2,592,000 x 44100 = 114,307,200,000 frames, compared modulo 2^32 because the position is a
    // ULONG.
    EXPECT_EQ(ULONG(after - before), ULONG(seconds * 44100));
    ASSERT_EQ(c.Control(IOCTL_ISO_UNPREPARE), 0u);
    ASSERT_EQ(c.Control(IOCTL_ISO_RELEASE), 0u);
}

TEST_F(SessionTest, PositionCountsFromTheFirstDeliveredReadAndSyncSkipsBehind)
{
    Plugged &p = Plug(sim::N2Profile::IsoDuplex());
    ASSERT_TRUE(Started(p));
    CUSBAudioAdapter *a = Adapter(p);
    UserChannel c = Open(p);
    StartHeldSession(p, c);
    // StartHeldSession's ASSERTs only leave the helper, so the test stops here itself.
    if (HasFatalFailure()) return;
    // Half a second of virtual time (Sleep rounds up to the system tick): frames at 44100 for the time
    // that really passed, by the performance counter.
    LARGE_INTEGER f, t0, t1;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&t0);
    ULONG before = c.Word(IOCTL_ISO_GET_POSITION);
    Sleep(500);
    ULONG position = c.Word(IOCTL_ISO_GET_POSITION);
    QueryPerformanceCounter(&t1);
    // The expected count is elapsed counter ticks x 44100 / frequency, about 22050 for 500 ms.
    double expected = double(t1.QuadPart - t0.QuadPart) * 44100.0 / double(f.QuadPart);
    EXPECT_NEAR(double(position - before), expected, 1.0);
    // The 3% tolerance allows about 661 frames of drift.
    EXPECT_NEAR(double(position - before), 22050.0, 22050.0 * 0.03);
    // A value at or above the last position skips nothing.
    ULONG renderFilled = 0;
    Kernel([&] { renderFilled = a->Session().RenderRing().Filled(); });
    ASSERT_EQ(c.Control(IOCTL_ISO_SYNC_POSITION, Bytes(position)), 0u);
    // Syncing to the value just read, or 8000 frames past it, must change neither ring.
    ASSERT_EQ(c.Control(IOCTL_ISO_SYNC_POSITION, Bytes(ULONG(position + 8000))), 0u);
    Kernel([&] {
        EXPECT_EQ(a->Session().RenderRing().Filled(), renderFilled);
        EXPECT_EQ(a->Session().CaptureRing().Deficit(), 0);
    });
    // Ten frames behind: capture discards ten frames it does not have (a debt), render writes ten of silence.
    ASSERT_EQ(c.Control(IOCTL_ISO_SYNC_POSITION, Bytes(ULONG(position - 10))), 0u);
    Kernel([&] {
        // 10 frames x 8 bytes = 80: render gains 80 bytes of silence and capture owes 80 bytes.
        EXPECT_EQ(a->Session().RenderRing().Filled(), renderFilled + 80);
        EXPECT_EQ(a->Session().CaptureRing().Deficit(), -80);
    });
    // A client far behind skips at most a ring: the deficit stays bounded.
    ASSERT_EQ(c.Control(IOCTL_ISO_SYNC_POSITION, Bytes(ULONG(0))), 0u);
    // The ring is 3 x 32 = 96 frames, so syncing to 0 adds at most 96 x 8 = 768 bytes of debt.
    Kernel([&] { EXPECT_EQ(a->Session().CaptureRing().Deficit(), -80 - 96 * 8); });
}

TEST_F(SessionTest, AnotherProcessReadingThePositionLeavesTheOwnersSyncBase)
{
    Plugged &p = Plug(sim::N2Profile::IsoDuplex());
    ASSERT_TRUE(Started(p));
    CUSBAudioAdapter *a = Adapter(p);
    UserChannel c = Open(p);
    StartHeldSession(p, c);
    if (HasFatalFailure()) return;
    ULONG renderFilled = 0;
    Kernel([&] { renderFilled = a->Session().RenderRing().Filled(); });

    Process *other = CreateUserProcess();
    for (bool sameProcess : {false, true}) {
        SCOPED_TRACE(sameProcess ? "a second handle of the owner's process" : "another process");
        ULONG owners = c.Word(IOCTL_ISO_GET_POSITION);
        // 200 ms is about 8820 frames at 44100, so a later reading is well over 4000 frames ahead.
        Sleep(200);
        ULONG theirs = 0;
        if (sameProcess) {
            UserChannel second = Open(p);
            theirs = second.Word(IOCTL_ISO_GET_POSITION);
        } else {
            // The other handle opens in the other process and closes before the scope ends.
            ProcessScope scope(other);
            UserChannel second = Open(p);
            theirs = second.Word(IOCTL_ISO_GET_POSITION);
        }
        ASSERT_GT(theirs, owners + 4000) << "the other handle reads a later position";
        // The owner syncs to what it read itself: nothing to skip, whatever the other handle read.
        ASSERT_EQ(c.Control(IOCTL_ISO_SYNC_POSITION, Bytes(owners)), 0u);
        Kernel([&] {
            EXPECT_EQ(a->Session().RenderRing().Filled(), renderFilled);
            EXPECT_EQ(a->Session().CaptureRing().Deficit(), 0);
        });
    }
    EndUserProcess(other);
    // The owner's own later read is still its base: ten frames behind it skip ten frames.
    ULONG owners = c.Word(IOCTL_ISO_GET_POSITION);
    // Ten frames behind the owner's own last reading skips 80 bytes, whatever the other handles
    // read.
    ASSERT_EQ(c.Control(IOCTL_ISO_SYNC_POSITION, Bytes(ULONG(owners - 10))), 0u);
    Kernel([&] {
        EXPECT_EQ(a->Session().RenderRing().Filled(), renderFilled + 80);
        EXPECT_EQ(a->Session().CaptureRing().Deficit(), -80);
    });
}

TEST_F(SessionTest, ClosingOrEndingTheOwnerFreesTheDeviceAtOnce)
{
    Plugged &p = Plug(DsdDuplex());
    ASSERT_TRUE(Started(p));
    CUSBAudioAdapter *a = Adapter(p);
    for (bool endProcess : {false, true}) {
        Process *proc = CreateUserProcess();
        // pending is declared outside the scope so its shared OVERLAPPED outlives the channel and
        // the process scope.
        UserIo pending;
        {
            ProcessScope scope(proc);
            UserChannel c = Open(p);
            ASSERT_EQ(c.Control(IOCTL_ISO_ACQUIRE), 0u);
            ASSERT_EQ(c.Control(IOCTL_ISO_PREPARE, Prepare(64, 1, 1, 0, 1)), 0u);
            ASSERT_EQ(c.Control(IOCTL_ISO_START), 0u);
            pending = c.BeginRead(64);
            ASSERT_TRUE(pending.Pending());
            if (!endProcess) {
                c.Close();
                // Finish meets the closed handle and falls back on the OVERLAPPED's status, where
                // cancellation reads as ERROR_OPERATION_ABORTED.
                EXPECT_EQ(pending.Finish(), (DWORD)ERROR_OPERATION_ABORTED);
            } else {
                // The handle stays open, so only the end of the process can free the session.
                c.Forget();
            }
        }
        EndUserProcess(proc);
        Kernel([&] {
            EXPECT_FALSE(a->Session().CaptureRing().HasBuffer());
            EXPECT_FALSE(a->Session().RenderRing().HasBuffer());
        });
        // Owner 0 and PCM mode show the session was fully released, even though it was started in
        // native DSD.
        EXPECT_EQ(a->Session().Owner(), 0);
        EXPECT_EQ(DsdMode(p), 0);
        EXPECT_EQ(a->OpenCount(kIsoCapture), 0);
        UserChannel next = Open(p);
        // A handle in the test's own process can then acquire, whichever way the owner went.
        EXPECT_EQ(next.Control(IOCTL_ISO_ACQUIRE), 0u) << endProcess;
    }
}

TEST_F(SessionTest, ARateChangeFromAnotherHandleStopsTheSessionAndStartWantsItsRate)
{
    Plugged &p = Plug(sim::N2Profile::IsoDuplex());
    ASSERT_TRUE(Started(p));
    UserChannel owner = Open(p), panel = Open(p);
    ASSERT_EQ(owner.Control(IOCTL_ISO_ACQUIRE), 0u);
    ASSERT_EQ(owner.Control(IOCTL_ISO_PREPARE, Prepare(64, 1, 1, 0)), 0u);
    ASSERT_EQ(owner.Control(IOCTL_ISO_START), 0u);
    UserIo r = owner.BeginRead(64);
    ASSERT_TRUE(r.Pending());
    // The length is checked before anything stops.
    EXPECT_EQ(panel.Control(IOCTL_ISO_SET_SAMPLE_RATE, {0, 0}), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(r.Pending());
    ASSERT_EQ(panel.Control(IOCTL_ISO_SET_SAMPLE_RATE, Bytes(ULONG(48000))), 0u);
    EXPECT_EQ(r.Finish(), (DWORD)ERROR_OPERATION_ABORTED);
    // After the forced stop, the owner's handle refuses reads as a started session would not.
    EXPECT_EQ(owner.Read(64).error, (DWORD)ERROR_GEN_FAILURE);
    EXPECT_EQ(panel.Word(IOCTL_ISO_GET_SAMPLE_RATE), 48000u);
    // The owner is still in state 4: STOP, then START finds the rings made for 44100.
    ASSERT_EQ(owner.Control(IOCTL_ISO_STOP), 0u);
    EXPECT_EQ(owner.Control(IOCTL_ISO_START), (DWORD)ERROR_DEVICE_REINITIALIZATION_NEEDED);
    EXPECT_EQ(owner.Control(IOCTL_ISO_UNPREPARE), 0u);  // still state 3
    // A fresh PREPARE rebuilds the rings for the new rate, so START succeeds.
    ASSERT_EQ(owner.Control(IOCTL_ISO_PREPARE, Prepare(64, 1, 1, 0)), 0u);
    EXPECT_EQ(owner.Control(IOCTL_ISO_START), 0u);
}

TEST_F(SessionTest, TheTransferModeIsSentOnlyWhenTheDeviceKnowsIt)
{
    Plugged &p = Plug(sim::N2Profile::IsoDuplex());
    ASSERT_TRUE(Started(p));
    UserChannel c = Open(p);
    // Only invalid modes are sent here, so the count of recorded requests with these arguments
    // must not grow.
    size_t before = Requests(p, 0x40, 1).size();
    EXPECT_EQ(c.Control(IOCTL_ISO_SET_TRANSFER_MODE, Bytes(ULONG(5))), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_EQ(c.Control(IOCTL_ISO_SET_TRANSFER_MODE, Bytes(ULONG(0x10003))), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Requests(p, 0x40, 1).size(), before);
    EXPECT_EQ(c.Control(IOCTL_ISO_SET_TRANSFER_MODE, Bytes(ULONG(3))), 0u);
    auto sent = Requests(p, 0x40, 1);
    ASSERT_EQ(sent.size(), before + 1);
    // The mode is carried in wValue.
    EXPECT_EQ(sent.back().setup.wValue, 3);
}

TEST_F(SessionTest, RemovalMidSessionEndsTheChannelAndHandlesStillClose)
{
    Plugged &p = Plug(sim::N2Profile::IsoDuplex());
    ASSERT_TRUE(Started(p));
    UserChannel c = Open(p);
    ASSERT_EQ(c.Control(IOCTL_ISO_ACQUIRE), 0u);
    ASSERT_EQ(c.Control(IOCTL_ISO_PREPARE, Prepare(64, 1, 1, 0)), 0u);
    ASSERT_EQ(c.Control(IOCTL_ISO_START), 0u);
    UserIo r = c.BeginRead(64);
    ASSERT_TRUE(r.Pending());
    ThePnpManager().Unplug(p.pdo);
    // Waiting for the PnP notifications ensures the removal has reached the channel before the
    // checks.
    ThePnpManager().WaitForNotifications();
    EXPECT_EQ(r.Finish(), (DWORD)ERROR_OPERATION_ABORTED);
    // After removal even PING is refused on the surviving handle.
    EXPECT_EQ(c.Control(IOCTL_ISO_PING), (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_EQ(c.Read(64).error, (DWORD)ERROR_ACCESS_DENIED);
    // The handle is closed before the removal is waited for.
    c.Close();
    p.pdo = nullptr;
    UsbWaitForRemovals();
}

}  // namespace
}  // namespace isotest
