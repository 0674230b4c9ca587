// Device I/O from user mode, SetupAPI enumeration and device-change messages, against a small driver.
#include <atomic>

#include "device_driver.h"
#include "dbt.h"
#include "setupapi.h"
#include "standin/iomgr.h"
#include "standin/pnp.h"
#include "standin/registry.h"
#include "win32_test.h"

using namespace standin;
using namespace win32test;

namespace {

// Plug needs a bus object; this one adds nothing to BusDevice.
class TestBus : public BusDevice {};

class Device : public Win32Test {
protected:
    void SetUp() override
    {
        Win32Test::SetUp();
        ResetDriver(false);
        RegisterBuiltinDriver(u"win32test", TestDriverEntry);
        // Maps the device id used by Plug to the "win32test" service registered just above, so
        // each plugged device loads TestDriverEntry's driver.
        ThePnpManager().AddDriverNode({u"USB\\VID_1234&PID_5678", u"win32test", GUID_WIN32TEST_CLASS, u"MEDIA", u"", 0});
        process_ = Track(NewProcess(1));
    }
    void TearDown() override
    {
        // Each plugged device is unplugged before the leak check, so the driver's remove path
        // drains its queue and deletes its device first.
        for (PDEVICE_OBJECT pdo : pdos_) ThePnpManager().Unplug(pdo);
        ThePnpManager().WaitForNotifications();
        EXPECT_EQ(IoLeakReport(), "");
        Win32Test::TearDown();
    }
    // hardwareIds lists the most specific id first; the SetupAPI test expects that first entry
    // back. Each pdo is recorded for TearDown.
    PDEVICE_OBJECT Plug(const char16_t *serial)
    {
        DeviceDescription d;
        d.deviceId = u"USB\\VID_1234&PID_5678";
        d.instanceId = serial;
        d.hardwareIds = {u"USB\\VID_1234&PID_5678&REV_0100", u"USB\\VID_1234&PID_5678"};
        d.description = u"Test audio device";
        PDEVICE_OBJECT pdo = nullptr;
        EXPECT_EQ(ThePnpManager().Plug(d, std::make_shared<TestBus>(), &pdo), STATUS_SUCCESS);
        pdos_.push_back(pdo);
        return pdo;
    }
    // Gives the user-mode path of the interface whose instance path contains serial, or an empty
    // string when none matches.
    std::u16string PathOf(const char16_t *serial)
    {
        for (auto &i : ThePnpManager().Interfaces(GUID_WIN32TEST_INTERFACE))
            if (i.instancePath.find(serial) != std::u16string::npos) return i.userPath;
        return u"";
    }
    Process *process_;
    std::vector<PDEVICE_OBJECT> pdos_;
};

// Upper-casing the whole path and adding "\asio" shows the interface is matched without regard to
// case, and the driver's DispatchCreate records the rest as the file name.
TEST_F(Device, CreateFileFindsTheInterfaceInAnyCaseAndPassesTheRestAsFileName)
{
    Plug(u"SN0001");
    ProcessScope scope(process_);
    std::u16string path = PathOf(u"SN0001");
    ASSERT_FALSE(path.empty());
    std::u16string upper = path;
    for (auto &c : upper) c = towupper(c);
    HANDLE h = CreateFileW((upper + u"\\asio").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Exactly one name, because SetUp's ResetDriver cleared earlier creates.
    EXPECT_EQ(CreateNames(), (std::vector<std::u16string>{u"\\asio"}));
    BOOL on = FALSE;
    EXPECT_TRUE(GetDevicePowerState(h, &on));
    EXPECT_TRUE(on);
    CloseHandle(h);
    // An interface path no plugged device has fails with ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(CreateFileW(TEXT("\\\\?\\usb#vid_9999&pid_0000#x#{00000000-0000-0000-0000-000000000000}"), GENERIC_READ, 0,
                          nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
}

TEST_F(Device, OverlappedRequestThatPendsResetsItsEventAndSetsItAtCompletion)
{
    Plug(u"SN0001");
    ProcessScope scope(process_);
    HANDLE h = CreateFileW(PathOf(u"SN0001").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    OVERLAPPED ov{};
    // The event starts signaled, so the WAIT_TIMEOUT below can only mean the call reset it.
    ov.hEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    BYTE in[12] = {1, 2, 3}, out[12];
    // 99 is a value no call here yields, so a stale count is seen.
    DWORD n = 99;
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_T_PEND, in, sizeof(in), out, sizeof(out), &n, &ov));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), (DWORD)WAIT_TIMEOUT) << "reset at issue";
    EXPECT_FALSE(HasOverlappedIoCompleted(&ov));
    EXPECT_FALSE(GetOverlappedResult(h, &ov, &n, FALSE));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_INCOMPLETE);
    CompletePending();
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), (DWORD)WAIT_OBJECT_0) << "set at completion";
    EXPECT_TRUE(GetOverlappedResult(h, &ov, &n, TRUE));
    // 12 is the input length, which CompletePending reports for a queued IOCTL.
    EXPECT_EQ(n, 12u);
    // Completing at once: TRUE and the count, event set as well.
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_T_ECHO, in, 5, out, sizeof(out), &n, &ov));
    // IOCTL_T_ECHO reports the smaller of input 5 and output 12, so 5.
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), (DWORD)WAIT_OBJECT_0);
    CloseHandle(ov.hEvent);
    CloseHandle(h);
}

TEST_F(Device, StatusesMapToTheErrorsWindowsReports)
{
    Plug(u"SN0001");
    ProcessScope scope(process_);
    HANDLE h = CreateFileW(PathOf(u"SN0001").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    struct Case {
        NTSTATUS status;
        DWORD error;
    };
    const Case cases[] = {
        {STATUS_DEVICE_BUSY, ERROR_BUSY},
        {STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
        {STATUS_BUFFER_OVERFLOW, ERROR_MORE_DATA},
        {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
        {STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
        {STATUS_NOT_IMPLEMENTED, ERROR_INVALID_FUNCTION},
        {STATUS_CANCELLED, ERROR_OPERATION_ABORTED},
        {STATUS_NO_SUCH_DEVICE, ERROR_FILE_NOT_FOUND},
        {STATUS_DELETE_PENDING, ERROR_ACCESS_DENIED},
        {STATUS_DEVICE_NOT_CONNECTED, ERROR_DEVICE_NOT_CONNECTED},
        {STATUS_REINITIALIZATION_NEEDED, ERROR_DEVICE_REINITIALIZATION_NEEDED},
        {STATUS_INSUFFICIENT_RESOURCES, ERROR_NO_SYSTEM_RESOURCES},
        {STATUS_INVALID_DEVICE_STATE, ERROR_BAD_COMMAND},
        {STATUS_IO_TIMEOUT, ERROR_SEM_TIMEOUT},
        {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
        {STATUS_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
        {STATUS_DEVICE_NOT_READY, ERROR_NOT_READY},
    };
    for (const Case &c : cases) {
        // Each status is checked twice: through the mapping function, and as the error
        // DeviceIoControl sets after IOCTL_T_FAIL completes with that status.
        EXPECT_EQ(Win32ErrorFromStatus(c.status), c.error) << std::hex << c.status;
        NTSTATUS in = c.status;
        DWORD n = 0;
        BYTE out[8];
        // Cleared so an error left by an earlier call cannot pass the check.
        SetLastError(0);
        EXPECT_FALSE(DeviceIoControl(h, IOCTL_T_FAIL, &in, sizeof(in), out, sizeof(out), &n, nullptr));
        EXPECT_EQ(GetLastError(), c.error) << std::hex << c.status;
    }
    EXPECT_EQ(Win32ErrorFromStatus(STATUS_PENDING), (DWORD)ERROR_IO_PENDING);
    EXPECT_EQ(Win32ErrorFromStatus(STATUS_SUCCESS), (DWORD)ERROR_SUCCESS);
    CloseHandle(h);
}

// State shared by the test and the writing thread; WriteDone reaches it through g_writer. error
// starts at 99 so a routine that never ran stays visible, and routines is atomic because the test
// reads it while the other thread may write it.
struct Writer {
    HANDLE file;
    HANDLE issued;
    HANDLE proceed;
    DWORD nonAlertable = 0, alertable = 0;
    std::atomic<int> routines{0};
    DWORD routineThread = 0, bytes = 0, error = 99;
    OVERLAPPED ov{};
};
Writer *g_writer = nullptr;

// Records the outcome and the id of the thread it ran on, which the test compares with the issuing
// thread.
VOID WINAPI WriteDone(DWORD error, DWORD bytes, LPOVERLAPPED)
{
    g_writer->error = error;
    g_writer->bytes = bytes;
    g_writer->routineThread = GetCurrentThreadId();
    g_writer->routines++;
}

DWORD WINAPI WriteThenWait(LPVOID p)
{
    auto *w = static_cast<Writer *>(p);
    static const BYTE data[40] = {};
    // A 40-byte write; with writes set to queue it stays pending until CompletePending. Return 1
    // means the write was never issued.
    if (!WriteFileEx(w->file, data, sizeof(data), &w->ov, WriteDone)) return 1;
    SetEvent(w->issued);
    // A non-alertable wait: the completion routine must not run here even though the request has
    // already completed.
    w->nonAlertable = WaitForSingleObject(w->proceed, INFINITE);
    // Alertable with no timeout, so this returns only by running the queued routine, as
    // WAIT_IO_COMPLETION.
    w->alertable = SleepEx(INFINITE, TRUE);
    return 0;
}

TEST_F(Device, WriteFileExCompletionRunsOnlyInAnAlertableWaitOfTheIssuingThread)
{
    Plug(u"SN0001");
    // Called after Plug so the driver queues writes from here on.
    ResetDriver(true);
    ProcessScope scope(process_);
    Writer w;
    g_writer = &w;
    w.file = CreateFileW(PathOf(u"SN0001").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(w.file, INVALID_HANDLE_VALUE);
    w.issued = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    w.proceed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD tid;
    HANDLE t = CreateThread(nullptr, 0, WriteThenWait, &w, 0, &tid);
    WaitForSingleObject(w.issued, INFINITE);
    CompletePending();
    // The test thread waits alertably itself, to show the routine is not delivered to a thread
    // other than the issuer.
    SleepEx(10, TRUE);
    EXPECT_EQ(w.routines, 0) << "not on another thread, and not before the issuer waits alertably";
    SetEvent(w.proceed);
    WaitForSingleObject(t, INFINITE);
    EXPECT_EQ(w.nonAlertable, (DWORD)WAIT_OBJECT_0);
    EXPECT_EQ(w.alertable, (DWORD)WAIT_IO_COMPLETION);
    EXPECT_EQ(w.routines, 1);
    EXPECT_EQ(w.routineThread, tid);
    // 40 is the write length CompletePending reports.
    EXPECT_EQ(w.bytes, 40u);
    EXPECT_EQ(w.error, (DWORD)ERROR_SUCCESS);
    CloseHandle(t);
    CloseHandle(w.issued);
    CloseHandle(w.proceed);
    CloseHandle(w.file);
}

// State for one request issued on a worker thread. result starts at -1, a value no BOOL return
// gives here, so a call that never returned stays visible.
struct Issuer {
    HANDLE file;
    HANDLE issued;
    HANDLE proceed;
    OVERLAPPED ov{};
    BOOL cancel;
    BOOL result = -1;
    DWORD error = 0;
};

DWORD WINAPI IssueAndMaybeCancel(LPVOID p)
{
    auto *s = static_cast<Issuer *>(p);
    s->ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    BYTE in[4] = {};
    // Issues a pending IOCTL with no output; the caller's event is set at completion.
    DeviceIoControl(s->file, IOCTL_T_PEND, in, sizeof(in), nullptr, 0, nullptr, &s->ov);
    SetEvent(s->issued);
    WaitForSingleObject(s->proceed, INFINITE);
    // CancelIo reaches only requests this thread issued on the handle.
    if (s->cancel) CancelIo(s->file);
    DWORD n;
    // Waits for the request whether it was cancelled or completed, leaving its error for the test.
    s->result = GetOverlappedResult(s->file, &s->ov, &n, TRUE);
    s->error = GetLastError();
    CloseHandle(s->ov.hEvent);
    return 0;
}

TEST_F(Device, CancelIoCancelsOnlyTheCallingThreadsRequests)
{
    Plug(u"SN0001");
    ProcessScope scope(process_);
    HANDLE file = CreateFileW(PathOf(u"SN0001").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // Aggregate order is file, issued, proceed, ov, cancel: only a cancels.
    Issuer a{file, CreateEventW(nullptr, TRUE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr), {}, TRUE};
    Issuer b{file, CreateEventW(nullptr, TRUE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr), {}, FALSE};
    HANDLE ta = CreateThread(nullptr, 0, IssueAndMaybeCancel, &a, 0, nullptr);
    HANDLE tb = CreateThread(nullptr, 0, IssueAndMaybeCancel, &b, 0, nullptr);
    WaitForSingleObject(a.issued, INFINITE);
    WaitForSingleObject(b.issued, INFINITE);
    EXPECT_EQ(PendingCount(), 2u);
    SetEvent(a.proceed);
    WaitForSingleObject(ta, INFINITE);
    EXPECT_FALSE(a.result);
    EXPECT_EQ(a.error, (DWORD)ERROR_OPERATION_ABORTED);
    // b's request is still in the driver queue until CompletePending below; b waits with
    // GetOverlappedResult, so setting proceed first is harmless.
    EXPECT_EQ(PendingCount(), 1u) << "the other thread's request stays";
    SetEvent(b.proceed);
    CompletePending();
    WaitForSingleObject(tb, INFINITE);
    EXPECT_TRUE(b.result);
    for (HANDLE h : {ta, tb, a.issued, a.proceed, b.issued, b.proceed, file}) CloseHandle(h);
}

// The non-alertable infinite sleep means the thread never returns; only the end of its process
// ends it.
DWORD WINAPI IssueAndWaitForever(LPVOID p)
{
    auto *s = static_cast<Issuer *>(p);
    BYTE in[4] = {};
    DeviceIoControl(s->file, IOCTL_T_PEND, in, sizeof(in), nullptr, 0, nullptr, &s->ov);
    SetEvent(s->issued);
    return SleepEx(INFINITE, FALSE);
}

TEST_F(Device, CancelIoExReachesOtherThreadsAndTheEndOfAProcessCancelsItsRequests)
{
    Plug(u"SN0001");
    Process *p = NewProcess(1);
    // Value-initialized so the fields not set below are zero, including ov and the never-set
    // proceed.
    Issuer a{};
    {
        ProcessScope scope(p);
        a.file = CreateFileW(PathOf(u"SN0001").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(a.file, INVALID_HANDLE_VALUE);
        a.issued = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        // The thread handle is closed at once; the test only waits on issued.
        CloseHandle(CreateThread(nullptr, 0, IssueAndWaitForever, &a, 0, nullptr));
        WaitForSingleObject(a.issued, INFINITE);
        EXPECT_EQ(PendingCount(), 1u);
        OVERLAPPED other{};
        // An OVERLAPPED that belongs to no pending request gives ERROR_NOT_FOUND.
        EXPECT_FALSE(CancelIoEx(a.file, &other));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_FOUND);
        EXPECT_TRUE(CancelIoEx(a.file, &a.ov)) << "a request of another thread";
        EXPECT_EQ(PendingCount(), 0u);
        // OVERLAPPED.Internal carries the request's NTSTATUS; it is cast through ULONG to compare
        // as NTSTATUS.
        EXPECT_EQ((NTSTATUS)(ULONG)a.ov.Internal, STATUS_CANCELLED);
        // The same Issuer, OVERLAPPED and handle are reused for a second request that only the end
        // of the process cancels.
        ResetEvent(a.issued);
        CloseHandle(CreateThread(nullptr, 0, IssueAndWaitForever, &a, 0, nullptr));
        WaitForSingleObject(a.issued, INFINITE);
        EXPECT_EQ(PendingCount(), 1u);
    }
    EndUserProcess(p, 1);
    EXPECT_EQ(PendingCount(), 0u) << "its thread ended, its request went with it";
    EXPECT_EQ((NTSTATUS)(ULONG)a.ov.Internal, STATUS_CANCELLED);
}

TEST_F(Device, CancelIoExWithAnOverlappedCancelsThatRequestOnly)
{
    Plug(u"SN0001");
    ProcessScope scope(process_);
    HANDLE file = CreateFileW(PathOf(u"SN0001").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    OVERLAPPED first{}, second{}, third{};
    BYTE in[4] = {};
    // All three requests come from the same thread on the same handle, so only the OVERLAPPED
    // tells them apart.
    for (OVERLAPPED *ov : {&first, &second, &third}) {
        ov->hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        EXPECT_FALSE(DeviceIoControl(file, IOCTL_T_PEND, in, sizeof(in), nullptr, 0, nullptr, ov));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
    }
    EXPECT_TRUE(CancelIoEx(file, &second));
    EXPECT_EQ(WaitForSingleObject(second.hEvent, INFINITE), (DWORD)WAIT_OBJECT_0);
    EXPECT_EQ((NTSTATUS)(ULONG)second.Internal, STATUS_CANCELLED);
    EXPECT_EQ(PendingCount(), 2u) << "the same thread's other requests stay";
    EXPECT_EQ((NTSTATUS)(ULONG)first.Internal, STATUS_PENDING);
    EXPECT_EQ((NTSTATUS)(ULONG)third.Internal, STATUS_PENDING);
    // With a null OVERLAPPED, CancelIoEx cancels every request left on the handle.
    EXPECT_TRUE(CancelIoEx(file, nullptr));
    EXPECT_EQ(PendingCount(), 0u);
    DWORD n = 0;
    // GetOverlappedResult turns first's cancelled status into ERROR_OPERATION_ABORTED.
    EXPECT_FALSE(GetOverlappedResult(file, &first, &n, TRUE));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_OPERATION_ABORTED);
    for (OVERLAPPED *ov : {&first, &second, &third}) CloseHandle(ov->hEvent);
    CloseHandle(file);
}

TEST_F(Device, AnOverlappedRequestThatFailsAtOnceLeavesItsEventAndStatusBlockAlone)
{
    Plug(u"SN0001");
    ProcessScope scope(process_);
    HANDLE file = CreateFileW(PathOf(u"SN0001").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    OVERLAPPED ov{};
    // The event starts non-signaled, so it stays that way unless completion sets it.
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    NTSTATUS fail = STATUS_INVALID_DEVICE_STATE;
    EXPECT_FALSE(DeviceIoControl(file, IOCTL_T_FAIL, &fail, sizeof(fail), nullptr, 0, nullptr, &ov));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_BAD_COMMAND);
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), (DWORD)WAIT_TIMEOUT) << "a synchronous failure signals nothing";
    NTSTATUS ok = STATUS_SUCCESS;
    EXPECT_TRUE(DeviceIoControl(file, IOCTL_T_FAIL, &ok, sizeof(ok), nullptr, 0, nullptr, &ov));
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), (DWORD)WAIT_OBJECT_0) << "a synchronous success does";
    // 3 is the Information IOCTL_T_FAIL always completes with.
    EXPECT_EQ(ov.InternalHigh, 3u);
    CloseHandle(ov.hEvent);
    CloseHandle(file);
}

DWORD WINAPI IssueSynchronously(LPVOID p)
{
    auto *s = static_cast<Issuer *>(p);
    // Signalled before the call because a synchronous call blocks; the test then sleeps to let the
    // request reach the queue.
    SetEvent(s->issued);
    BYTE in[4] = {}, out[4];
    DWORD n;
    s->result = DeviceIoControl(s->file, IOCTL_T_PEND, in, sizeof(in), out, sizeof(out), &n, nullptr);
    return 0;
}

TEST_F(Device, TerminatingAThreadInASynchronousRequestCancelsItFirst)
{
    Plug(u"SN0001");
    ProcessScope scope(process_);
    Issuer s{};
    // No FILE_FLAG_OVERLAPPED, so DeviceIoControl blocks until the request ends.
    s.file = CreateFileW(PathOf(u"SN0001").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(s.file, INVALID_HANDLE_VALUE);
    s.issued = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE t = CreateThread(nullptr, 0, IssueSynchronously, &s, 0, nullptr);
    WaitForSingleObject(s.issued, INFINITE);
    Sleep(5);
    EXPECT_EQ(PendingCount(), 1u);
    EXPECT_TRUE(TerminateThread(t, 21));
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), (DWORD)WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    // The code passed to TerminateThread, so termination won over any return from the call.
    EXPECT_EQ(code, 21u);
    EXPECT_EQ(PendingCount(), 0u);
    EXPECT_EQ(s.result, -1) << "the call never returned";
    for (HANDLE h : {t, s.issued, s.file}) CloseHandle(h);
}

// Sets the watchdog to 1 second so the polling request below is reported quickly.
class DeviceWatchdog : public Device {
protected:
    MachineOptions Options() override
    {
        MachineOptions o;
        o.watchdogSeconds = 1;
        return o;
    }
};

// The request runs on the test's own thread, which the machine adopted rather than created: its
// poll holds virtual time still as one on a system thread does, and is reported the same way.
// (The death test's parent thread, waiting for the child in host code, is not reported.)
TEST_F(DeviceWatchdog, ADriverPollingTheClockInARequestFromTheTestsOwnThreadIsReported)
{
    // The death test's pattern expects the watchdog message, then any text including newlines,
    // then the main thread named with its process as running.
    Plug(u"SN0001");
    EXPECT_DEATH({
        ProcessScope scope(process_);
        HANDLE h = CreateFileW(PathOf(u"SN0001").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                               nullptr);
        DWORD n = 0;
        DeviceIoControl(h, IOCTL_T_POLL_CLOCK, nullptr, 0, nullptr, 0, &n, nullptr);
    }, "virtual time has not moved for 1 wall seconds while a machine thread runs(.|\n)*\"main\" \\(process [0-9]+\\): running");
}

// Uses two devices to check the two-call pattern throughout: a size query that fails with
// ERROR_INSUFFICIENT_BUFFER, then a call with room enough.
TEST_F(Device, SetupApiEnumeratesTwoDevicesInterfacesWithSizeQueries)
{
    Plug(u"SN0001");
    Plug(u"SN0002");
    ProcessScope scope(process_);
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_WIN32TEST_INTERFACE, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    std::vector<std::u16string> paths, ids;
    SP_DEVICE_INTERFACE_DATA ifd{};
    ifd.cbSize = sizeof(ifd);
    DWORD i = 0;
    for (; SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_WIN32TEST_INTERFACE, i, &ifd); ++i) {
        EXPECT_EQ(ifd.Flags & SPINT_ACTIVE, (DWORD)SPINT_ACTIVE);
        DWORD need = 0;
        EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &ifd, nullptr, 0, &need, nullptr));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
        std::vector<BYTE> buf(need);
        auto *detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buf.data());
        detail->cbSize = 6;  // the 32-bit size is wrong in a 64-bit process
        EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &ifd, detail, need, nullptr, nullptr));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_USER_BUFFER);
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        // Two bytes short of need, one character, must still fail.
        EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &ifd, detail, need - 2, nullptr, nullptr));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
        SP_DEVINFO_DATA dev{};
        dev.cbSize = sizeof(dev);
        ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &ifd, detail, need, nullptr, &dev));
        paths.push_back(detail->DevicePath);
        // need holds the 4-byte cbSize plus the path and its null at 2 bytes each: a 60-character
        // path gives need 126, and (126-4)/2 = 61.
        EXPECT_EQ((need - 4) / 2, paths.back().size() + 1);
        WCHAR id[200];
        DWORD idNeed = 0;
        // A 5-character buffer fails but reports the full size, null included.
        EXPECT_FALSE(SetupDiGetDeviceInstanceIdW(set, &dev, id, 5, &idNeed));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
        ASSERT_TRUE(SetupDiGetDeviceInstanceIdW(set, &dev, id, 200, nullptr));
        ids.push_back(id);
        EXPECT_EQ(idNeed, ids.back().size() + 1);
        BYTE prop[256];
        DWORD type = 0, size = 0;
        ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, &dev, SPDRP_SERVICE, &type, prop, sizeof(prop), &size));
        EXPECT_EQ(type, (DWORD)REG_SZ);
        EXPECT_EQ(std::u16string((const WCHAR *)prop), u"win32test");
        ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, &dev, SPDRP_DEVICEDESC, &type, prop, sizeof(prop), &size));
        EXPECT_EQ(std::u16string((const WCHAR *)prop), u"Test audio device");
        ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, &dev, SPDRP_HARDWAREID, &type, prop, sizeof(prop), &size));
        EXPECT_EQ(type, (DWORD)REG_MULTI_SZ);
        // Read as a plain string, a REG_MULTI_SZ shows only its first entry, the one listed first
        // in Plug.
        EXPECT_EQ(std::u16string((const WCHAR *)prop), u"USB\\VID_1234&PID_5678&REV_0100");
        EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &dev, SPDRP_FRIENDLYNAME, &type, prop, sizeof(prop), &size));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_DATA) << "no friendly name set";
    }
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(i, 2u);
    // A friendly name set in the device's Enum key is read back.
    TheRegistry().SetString(ThePnpManager().EnumKeyPath(u"USB\\VID_1234&PID_5678\\SN0002"), u"FriendlyName",
                            u"KESTRAVO N-2 (2)");
    SP_DEVINFO_DATA second{};
    second.cbSize = sizeof(second);
    for (DWORD d = 0; SetupDiEnumDeviceInfo(set, d, &second); ++d) {
        WCHAR id[200];
        SetupDiGetDeviceInstanceIdW(set, &second, id, 200, nullptr);
        if (std::u16string(id).find(u"SN0002") == std::u16string::npos) continue;
        WCHAR name[64];
        DWORD type = 0, need = 0;
        // Four bytes are too few; need is in bytes, null included: 16 characters plus null give
        // 34, which is sizeof the literal.
        EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &second, SPDRP_FRIENDLYNAME, &type, (PBYTE)name, 4, &need));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
        EXPECT_EQ(need, sizeof(u"KESTRAVO N-2 (2)"));
        ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, &second, SPDRP_FRIENDLYNAME, &type, (PBYTE)name, sizeof(name),
                                                      nullptr));
        EXPECT_EQ(std::u16string(name), u"KESTRAVO N-2 (2)");
    }
    // Sorted because the check does not depend on enumeration order.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::u16string>{u"USB\\VID_1234&PID_5678\\SN0001", u"USB\\VID_1234&PID_5678\\SN0002"}));
    for (auto &p : paths) {
        HANDLE h = CreateFileW(p.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
        CloseHandle(h);
    }
    SP_DEVINFO_DATA dev{};
    dev.cbSize = sizeof(dev);
    // With two devices, index 1 is the last valid one.
    EXPECT_TRUE(SetupDiEnumDeviceInfo(set, 1, &dev));
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 2, &dev));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_MORE_ITEMS);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    // The set is gone after the first destroy, so a second one fails.
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
}

// Paths are compared in lower case because the broadcast name and the interface path may differ in
// case.
std::u16string Lower(std::u16string s)
{
    for (auto &c : s) c = towlower(c);
    return s;
}

struct Arrival {
    WPARAM what;
    std::u16string name;
};
// Filled on the listener thread, hence g_changesLock; the test reads it only after that thread has
// ended.
std::vector<Arrival> g_changes;
std::mutex g_changesLock;

LRESULT CALLBACK ChangeProc(HWND h, UINT msg, WPARAM wp, LPARAM lp)
{
    // A null lParam carries no broadcast and is left to DefWindowProcW. Others are read as device
    // interface broadcasts, the only kind the window registers for.
    if (msg == WM_DEVICECHANGE && lp) {
        auto *b = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W *>(lp);
        std::lock_guard<std::mutex> g(g_changesLock);
        g_changes.push_back({wp, b->dbcc_name});
        return TRUE;
    }
    // WM_USER is the test's signal to end the message loop.
    if (msg == WM_USER) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(h, msg, wp, lp);
}

struct Listener {
    HANDLE ready;
    HWND hwnd;
};

// Creates a hidden window and registers it for the test interface's arrivals and removals before
// signalling ready, so no event after that point is missed. It pumps messages until WM_QUIT and
// returns 1 if registration failed.
DWORD WINAPI Listen(LPVOID p)
{
    auto *l = static_cast<Listener *>(p);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = ChangeProc;
    wc.lpszClassName = TEXT("DeviceListener");
    RegisterClassExW(&wc);
    l->hwnd = CreateWindowExW(0, wc.lpszClassName, TEXT(""), 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof(filter);
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = GUID_WIN32TEST_INTERFACE;
    HDEVNOTIFY n = RegisterDeviceNotificationW(l->hwnd, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    SetEvent(l->ready);
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0)) DispatchMessageW(&m);
    UnregisterDeviceNotification(n);
    DestroyWindow(l->hwnd);
    return n ? 0 : 1;
}

TEST_F(Device, InterfaceArrivalAndRemovalReachARegisteredWindow)
{
    ProcessScope scope(process_);
    g_changes.clear();
    Listener l{CreateEventW(nullptr, TRUE, FALSE, nullptr), nullptr};
    HANDLE t = CreateThread(nullptr, 0, Listen, &l, 0, nullptr);
    WaitForSingleObject(l.ready, INFINITE);
    // Plugged only after the listener is ready, so the arrival is delivered to it.
    PDEVICE_OBJECT pdo = Plug(u"SN0007");
    std::u16string path = PathOf(u"SN0007");
    // Notifications are awaited after plug and after unplug, so both messages are queued before
    // the quit request is posted.
    ThePnpManager().WaitForNotifications();
    ThePnpManager().Unplug(pdo);
    // Cleared so TearDown does not unplug the same device again.
    pdos_.clear();
    ThePnpManager().WaitForNotifications();
    PostMessageW(l.hwnd, WM_USER, 0, 0);
    WaitForSingleObject(t, INFINITE);
    // 9 is a sentinel that neither of Listen's return values uses.
    DWORD code = 9;
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, 0u);
    ASSERT_EQ(g_changes.size(), 2u);
    EXPECT_EQ(g_changes[0].what, (WPARAM)DBT_DEVICEARRIVAL);
    EXPECT_EQ(Lower(g_changes[0].name), Lower(path));
    EXPECT_EQ(g_changes[1].what, (WPARAM)DBT_DEVICEREMOVECOMPLETE);
    CloseHandle(t);
    CloseHandle(l.ready);
}

}  // namespace
