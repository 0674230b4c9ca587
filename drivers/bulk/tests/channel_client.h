// A user-mode client of the private channel, as the bulk ASIO driver is one: it opens the device's
// audio interface path with "\zelwave..." cut and "\asio" appended, with overlapped I/O.
#pragma once

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bulk_fixture.h"
#include "standin/usermode.h"

namespace blktest {

// The Win32 error a status reaches the client as (0 for success).
inline DWORD ErrorOf(NTSTATUS status)
{
    return NT_SUCCESS(status) ? 0 : standin::Win32ErrorFromStatus(status);
}

struct IoResult {
    bool pended = false;  // the call answered ERROR_IO_PENDING
    DWORD error = 0;      // 0 on success
    DWORD bytes = 0;
    bool ok() const { return error == 0; }
};

class ChannelClient;

// One overlapped request in flight, with its own event and buffer. Its state is read from the
// OVERLAPPED itself, so it can be followed from outside the process that issued it.
struct ChannelOp {
    ChannelOp() = default;
    ChannelOp(const ChannelOp &) = delete;
    ChannelOp &operator=(const ChannelOp &) = delete;
    ~ChannelOp()
    {
        if (event && owned) CloseHandle(event);
    }
    bool Done() const { return issued && (!pending || HasOverlappedIoCompleted(&ov)); }
    IoResult Finish(ChannelClient &c);

    OVERLAPPED ov = {};
    HANDLE event = nullptr;
    bool owned = true;
    bool issued = false;
    bool pending = false;
    DWORD syncError = 0;
    DWORD syncBytes = 0;
    NTSTATUS status = STATUS_PENDING;
    std::vector<UCHAR> buffer;
};

class ChannelClient {
public:
    ChannelClient() = default;
    ChannelClient(const ChannelClient &) = delete;
    ChannelClient &operator=(const ChannelClient &) = delete;
    ~ChannelClient() { Close(); }

    bool Open(const std::u16string &path)
    {
        handle_ = CreateFileW((LPCWSTR)path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
        if (handle_ == INVALID_HANDLE_VALUE) handle_ = nullptr;
        return handle_ != nullptr;
    }
    void Close()
    {
        if (handle_) CloseHandle(handle_);
        handle_ = nullptr;
    }
    // The handle went with its process.
    void Forget() { handle_ = nullptr; }
    HANDLE Handle() const { return handle_; }

    // A control request that must not pend: issued overlapped, answered at once.
    IoResult Ioctl(ULONG code, const void *in = nullptr, ULONG inLength = 0, void *out = nullptr, ULONG outLength = 0)
    {
        ChannelOp op;
        Start(op);
        BOOL ok = DeviceIoControl(handle_, code, (LPVOID)in, inLength, out, outLength, nullptr, &op.ov);
        return Conclude(op, ok);
    }
    IoResult Claim(const BlkClaimParams &claim) { return Ioctl(IOCTL_BLK_CLAIM, &claim, sizeof claim); }
    IoResult Release() { return Ioctl(IOCTL_BLK_RELEASE); }
    // A WRITE that is waited for.
    IoResult Write(const void *data, ULONG length)
    {
        ChannelOp op;
        op.buffer.assign((const UCHAR *)data, (const UCHAR *)data + length);
        BeginWrite(op);
        return op.Finish(*this);
    }

    // Requests left in flight: true when they pend.
    bool BeginWaitStop(ChannelOp &op)
    {
        op.buffer.assign(4, 0);
        Start(op);
        BOOL ok = DeviceIoControl(handle_, IOCTL_BLK_WAIT_STOP, nullptr, 0, op.buffer.data(), 4, nullptr, &op.ov);
        return Began(op, ok);
    }
    bool BeginRead(ChannelOp &op, ULONG length)
    {
        op.buffer.assign(length, 0);
        Start(op);
        BOOL ok = ReadFile(handle_, op.buffer.data(), length, nullptr, &op.ov);
        return Began(op, ok);
    }
    // Writes op.buffer.
    bool BeginWrite(ChannelOp &op)
    {
        Start(op);
        BOOL ok = WriteFile(handle_, op.buffer.data(), DWORD(op.buffer.size()), nullptr, &op.ov);
        return Began(op, ok);
    }
    void Cancel() { CancelIo(handle_); }

private:
    static void Start(ChannelOp &op)
    {
        if (!op.event) op.event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ResetEvent(op.event);
        HANDLE event = op.event;
        op.ov = {};
        op.ov.hEvent = event;
        op.issued = true;
        op.pending = false;
        op.syncError = 0;
        op.syncBytes = 0;
        op.status = STATUS_PENDING;
    }
    static bool Began(ChannelOp &op, BOOL ok)
    {
        if (ok) {
            op.syncBytes = DWORD(op.ov.InternalHigh);
            op.status = STATUS_SUCCESS;
            return false;
        }
        DWORD error = GetLastError();
        if (error == ERROR_IO_PENDING) {
            op.pending = true;
            return true;
        }
        op.syncError = error;
        op.status = STATUS_UNSUCCESSFUL;
        return false;
    }
    IoResult Conclude(ChannelOp &op, BOOL ok)
    {
        Began(op, ok);
        IoResult r = op.Finish(*this);
        return r;
    }

    HANDLE handle_ = nullptr;
};

inline IoResult ChannelOp::Finish(ChannelClient &c)
{
    IoResult r;
    r.pended = pending;
    if (!pending) {
        r.error = syncError;
        r.bytes = syncBytes;
        return r;
    }
    DWORD n = 0;
    BOOL ok = GetOverlappedResult(c.Handle(), &ov, &n, TRUE);
    r.error = ok ? 0 : GetLastError();
    r.bytes = n;
    status = NTSTATUS(ULONG(ov.Internal));
    pending = false;
    syncError = r.error;
    syncBytes = r.bytes;
    return r;
}

// The bulk driver's test machine with a user-mode process whose thread the test body runs in.
class ChannelUserTest : public BulkDriverTest {
protected:
    void SetUp() override
    {
        BulkDriverTest::SetUp();
        process_ = standin::CreateUserProcess();
        scope_ = new standin::ProcessScope(process_);
    }
    void TearDown() override
    {
        delete scope_;
        standin::EndUserProcess(process_);
        BulkDriverTest::TearDown();
    }
    // The path the bulk ASIO driver opens: the interface path cut before "\zelwave", "\asio" added.
    std::u16string ChannelPath(const Plugged &p)
    {
        for (const auto &i : standin::ThePnpManager().Interfaces(KSCATEGORY_AUDIO)) {
            if (i.instancePath != p.instancePath) continue;
            std::u16string path = i.userPath;
            std::u16string lower = path;
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](char16_t ch) { return (ch >= u'A' && ch <= u'Z') ? char16_t(ch + 32) : ch; });
            size_t cut = lower.find(u"\\zelwave");
            if (cut != std::u16string::npos) path.resize(cut);
            return path + u"\\asio";
        }
        return {};
    }

    standin::Process *process_ = nullptr;
    standin::ProcessScope *scope_ = nullptr;
};

}  // namespace blktest
