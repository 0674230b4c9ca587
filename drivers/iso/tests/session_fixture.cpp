/*
 * Provides the user-mode side of the channel tests. UserChannel owns one overlapped handle and
 * sends requests on it. UserIo carries a single read or write, and its OVERLAPPED and buffer sit
 * in a shared State, so copies made before Finish all wait on the same request. SessionTest
 * creates a user process for each test and lets the test play the engine in kernel context. A
 * request begins with BeginRead or BeginWrite and ends with Finish, which fills bytes and data,
 * while Read, Write and Control wait before returning. StartHeldSession chains ACQUIRE, PREPARE,
 * START, a capture hold, ARM_CAPTURE and one served read.
 */
#include "session_fixture.h"

#include "standin/machine.h"

using namespace standin;

namespace isotest {

bool UserIo::Pending() const
{
    // A request that failed to start never signals its event, so it counts as not pending; the
    // zero timeout only polls the manual-reset event.
    if (!state || startError) return false;
    return WaitForSingleObject(state->ov.hEvent, 0) == WAIT_TIMEOUT;
}

DWORD UserIo::Finish()
{
    if (!state) return ERROR_INVALID_HANDLE;
    // A request that never queued has no completion to wait for, so its start error is the result.
    if (startError) return startError;
    DWORD n = 0;
    // bWait is TRUE, so this blocks until the request completes and then takes its byte count.
    DWORD error = GetOverlappedResult(handle, &state->ov, &n, TRUE) ? 0 : GetLastError();
    if (error == ERROR_INVALID_HANDLE) {
        // The handle is gone (closed while the request waited): its status block still tells.
        WaitForSingleObject(state->ov.hEvent, INFINITE);
        // Internal holds the NTSTATUS and InternalHigh the byte count; STATUS_CANCELLED becomes
        // ERROR_OPERATION_ABORTED, the code a still-open handle reports, and any other failure
        // becomes ERROR_GEN_FAILURE.
        NTSTATUS status = NTSTATUS(state->ov.Internal);
        n = DWORD(state->ov.InternalHigh);
        error = status == STATUS_SUCCESS ? 0 : status == STATUS_CANCELLED ? ERROR_OPERATION_ABORTED : ERROR_GEN_FAILURE;
    }
    bytes = n;
    // At most the buffer's length is copied: a 256-byte read reporting 256 copies all of it, and
    // for a write the copy is of the sent bytes, which Write ignores.
    data.assign(state->buffer.begin(), state->buffer.begin() + (n < state->buffer.size() ? n : state->buffer.size()));
    return error;
}

UserChannel &UserChannel::operator=(UserChannel &&o) noexcept
{
    // A self-move is skipped so Close does not shut the handle being kept; the source is left
    // invalid so that only one object ever closes it.
    if (this != &o) {
        Close();
        handle = o.handle;
        o.handle = INVALID_HANDLE_VALUE;
    }
    return *this;
}

void UserChannel::Close()
{
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
}

DWORD UserChannel::Control(ULONG code, const std::vector<uint8_t> &in, ULONG outLength, std::vector<uint8_t> *out)
{
    // The output gets at least one byte so data() is never taken from an empty vector, yet with
    // outLength 0 the driver sees a null pointer and length 0.
    std::vector<uint8_t> input = in, output(outLength ? outLength : 1);
    OVERLAPPED ov = {};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD n = 0, error = 0;
    if (!DeviceIoControl(handle, code, input.empty() ? nullptr : input.data(), DWORD(input.size()),
                         outLength ? output.data() : nullptr, outLength, &n, &ov)) {
        error = GetLastError();
        // A synchronous success leaves error 0 with n already set; only ERROR_IO_PENDING waits for
        // the final result.
        if (error == ERROR_IO_PENDING) error = GetOverlappedResult(handle, &ov, &n, TRUE) ? 0 : GetLastError();
    }
    CloseHandle(ov.hEvent);
    // The output is cut to the returned count, capped at outLength, so Word can treat a short
    // answer as a failure.
    if (out) out->assign(output.begin(), output.begin() + (n < outLength ? n : outLength));
    return error;
}

ULONG UserChannel::Word(ULONG code)
{
    std::vector<uint8_t> out;
    // Dword reads little-endian, so the bytes 44 AC 00 00 give 44100.
    if (Control(code, {}, 4, &out) != 0 || out.size() != 4) return 0xFFFFFFFF;
    return Dword(out, 0);
}

UserIo UserChannel::BeginRead(DWORD length)
{
    UserIo io;
    io.handle = handle;
    io.state = std::make_shared<UserIo::State>();
    // Finish copies only the reported byte count, so this 0xEE fill never reaches data.
    io.state->buffer.assign(length, 0xEE);
    io.state->ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // No byte count pointer is passed, because Finish takes the count from the OVERLAPPED; any
    // error other than ERROR_IO_PENDING means nothing was queued.
    if (!ReadFile(handle, io.state->buffer.data(), length, nullptr, &io.state->ov)) {
        DWORD e = GetLastError();
        if (e != ERROR_IO_PENDING) io.startError = e;
    }
    return io;
}

UserIo UserChannel::BeginWrite(const std::vector<uint8_t> &data)
{
    UserIo io;
    io.handle = handle;
    io.state = std::make_shared<UserIo::State>();
    // The bytes are copied into the shared state so they stay valid while the write is in flight.
    io.state->buffer = data;
    io.state->ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!WriteFile(handle, io.state->buffer.data(), DWORD(data.size()), nullptr, &io.state->ov)) {
        DWORD e = GetLastError();
        if (e != ERROR_IO_PENDING) io.startError = e;
    }
    return io;
}

IoResult UserChannel::Read(DWORD length)
{
    UserIo io = BeginRead(length);
    IoResult r;
    r.error = io.Finish();
    r.bytes = io.bytes;
    r.data = io.data;
    return r;
}

IoResult UserChannel::Write(const std::vector<uint8_t> &data)
{
    UserIo io = BeginWrite(data);
    IoResult r;
    r.error = io.Finish();
    r.bytes = io.bytes;
    return r;
}

std::vector<uint8_t> Prepare(ULONG frames, ULONG capture, ULONG render, ULONG percent, USHORT format)
{
    // Bytes sends sizeof(IsoPrepareParams) raw bytes, padding included.
    IsoPrepareParams params = {frames, capture, render, percent, format};
    return Bytes(params);
}

void SessionTest::SetUp()
{
    IsoDriverTest::SetUp();
    process_ = CreateUserProcess();
    // scope_ keeps the test inside the new process until TearDown deletes it, before the process
    // ends.
    scope_ = new ProcessScope(process_);
}

void SessionTest::TearDown()
{
    delete scope_;
    scope_ = nullptr;
    EndUserProcess(process_);
    IsoDriverTest::TearDown();
}

UserChannel SessionTest::Open(const Plugged &p)
{
    std::u16string path = AudioInterfacePath(p) + u"\\asio";
    // FILE_FLAG_OVERLAPPED is required because every request here passes an OVERLAPPED; the shared
    // modes let several handles open the channel at once.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    // EXPECT rather than ASSERT, so a failed open still returns a channel holding
    // INVALID_HANDLE_VALUE, which Close skips.
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << "channel not opened";
    return UserChannel(h);
}

void SessionTest::Capture(CUSBAudioAdapter *a, const std::vector<uint8_t> &bytes)
{
    Kernel([&] {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        // Bytes reach the ring only once PREPARE has given it a buffer; otherwise they are
        // dropped.
        if (a->Session().CaptureRing().HasBuffer()) {
            a->Session().CaptureRing().Write(bytes.data(), ULONG(bytes.size()), FALSE);
            // The loop repeats until CompleteReads returns false, so every queued read that the
            // new bytes can fill completes, not just the first.
            while (a->Session().CompleteReads()) {
            }
        }
        KeLowerIrql(old);
    });
}

void SessionTest::HoldCompletions(const Plugged &p, uint8_t endpoint)
{
    // 3 * 10000000 is three seconds in 100 ns units.
    p.device->SetLag(endpoint, 3LL * 10000000);
    // Transfers that finished before the lag was set complete first.
    Sleep(5);
}

bool SessionTest::KernelBool(const std::function<bool()> &body)
{
    bool result = false;
    // Kernel's body returns nothing, so the result comes out through the captured variable.
    Kernel([&] { result = body(); });
    return result;
}

void SessionTest::StartHeldSession(const Plugged &p, UserChannel &c)
{
    CUSBAudioAdapter *a = Adapter(p);
    // ASSERTs here only leave this helper, so callers check HasFatalFailure.
    ASSERT_EQ(c.Control(IOCTL_ISO_ACQUIRE), 0u);
    ASSERT_EQ(c.Control(IOCTL_ISO_PREPARE, Prepare(32, 1, 1, 0)), 0u);
    ASSERT_EQ(c.Control(IOCTL_ISO_START), 0u);
    // Both rings move at every capture completion (captured bytes in, render frames out): hold those
    // back so that only the test's capture and its requests touch them.
    HoldCompletions(p, sim::n2::kCaptureEndpoint);
    ASSERT_EQ(c.Control(IOCTL_ISO_ARM_CAPTURE), 0u);
    // 32 * 8 is one 32-frame buffer at 8 bytes a frame; the read is queued before the capture so
    // that the capture serves it.
    UserIo r = c.BeginRead(32 * 8);
    Capture(a, std::vector<uint8_t>(32 * 8, 3));
    ASSERT_EQ(r.Finish(), 0u);
}

}  // namespace isotest
