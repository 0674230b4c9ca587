// Device I/O: CreateFileW on device paths, DeviceIoControl, ReadFile and WriteFile (synchronous and
// overlapped), completion routines as user APCs of the issuing thread, GetOverlappedResult and CancelIo.
#include "io/io_internal.h"
#include "standin/iomgr.h"
#include "standin/ksuser.h"
#include "standin/pnp.h"
#include "win32/win32_internal.h"

namespace standin::win32 {

namespace {

// Held across the caller's wait, so given back also when the thread is ended inside it.
struct FileRef : EndRelease {
    // The referenced file object; null until RefFile succeeds and again after Drop.
    PFILE_OBJECT file = nullptr;
    // Registering on the end-release list lets Drop run if the thread is ended while this object
    // is still in scope, for example during the wait in Issue.
    FileRef()
    {
        release = [](EndRelease *r) { static_cast<FileRef *>(r)->Drop(); };
        PushEndRelease(this);
    }
    FileRef(const FileRef &) = delete;
    FileRef &operator=(const FileRef &) = delete;
    ~FileRef()
    {
        // The hook is unregistered before the normal release, so it cannot fire once this object
        // is gone.
        PopEndRelease(this);
        Drop();
    }
    // Nulls the pointer after releasing it, so a second call releases nothing.
    void Drop()
    {
        if (file) ObfDereferenceObject(file);
        file = nullptr;
    }
};

// Takes a reference through the handle table, requiring the handle to name a file object but
// asking for no particular access right. On failure ref->file is left unchanged.
NTSTATUS RefFile(HANDLE h, FileRef *ref)
{
    void *body;
    NTSTATUS st = ReferenceHandle(h, *IoFileObjectType, 0, &body);
    if (NT_SUCCESS(st)) ref->file = static_cast<PFILE_OBJECT>(body);
    return st;
}

// CreateFileW sets or clears this flag from FILE_FLAG_OVERLAPPED, and KsCreatePin always clears
// it.
bool IsOverlappedFile(PFILE_OBJECT f) { return !(f->Flags & FO_SYNCHRONOUS_IO); }

// Returns null for a null handle and for any handle that cannot be referenced as an event with
// modify rights, so the request then runs with no event to set. Example: handle value 0x45 is
// referenced as 0x44, and value 1 becomes 0 and yields null.
std::shared_ptr<void> RefEvent(HANDLE h)
{
    h = (HANDLE)((ULONG_PTR)h & ~(ULONG_PTR)1);  // the low bit only says "no completion port"
    if (!h) return nullptr;
    void *body;
    if (!NT_SUCCESS(ReferenceHandle(h, &EventType, EVENT_MODIFY_STATE, &body))) return nullptr;
    return std::shared_ptr<void>(body, [](void *b) { ObfDereferenceObject(b); });
}

// The extra reference keeps the issuing thread alive for as long as a completion holding this
// pointer may still queue an APC to it.
std::shared_ptr<void> RefThread(PKTHREAD t)
{
    ObfReferenceObject(t);
    return std::shared_ptr<void>(t, [](void *b) { ObfDereferenceObject(b); });
}

// The count is stored even on failure. STATUS_PENDING passes NT_SUCCESS, so it is excluded here
// and reported through FailStatus.
BOOL FinishSync(NTSTATUS st, ULONG_PTR info, LPDWORD transferred)
{
    if (transferred) *transferred = (DWORD)info;
    if (NT_SUCCESS(st) && st != STATUS_PENDING) {
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    return FailStatus(st);
}

// What an overlapped request's completion tells its issuer: the request may complete before
// IoSendRequest returns, and one that fails at once (not pending, an error) tells nothing: no status
// block, no event, no completion routine; the caller sees the failure.
struct Delivery {
    std::mutex lock;
    // Set by the issuer once IoSendRequest has returned. Before that, a completion stores its
    // result here and the issuer delivers it.
    bool decided = false;
    bool completedEarly = false;
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR info = 0;
};

// Success statuses give ERROR_SUCCESS, while warnings and errors are mapped through
// Win32ErrorFromStatus. The routine then runs later as a user APC on the issuing thread, with
// values captured by copy.
void QueueRoutine(const std::shared_ptr<void> &thread, LPOVERLAPPED_COMPLETION_ROUTINE routine, LPOVERLAPPED ov,
                  NTSTATUS st, ULONG_PTR info)
{
    DWORD error = NT_SUCCESS(st) && !NT_WARNING(st) ? ERROR_SUCCESS : Win32ErrorFromStatus(st);
    QueueApc(static_cast<PKTHREAD>(thread.get()), ApcKind::User,
             [routine, ov, error, info] { routine(error, (DWORD)info, ov); });
}

// Issues a request; overlapped requests return at once, others wait for completion.
BOOL Issue(HANDLE h, IoRequest req, LPDWORD transferred, LPOVERLAPPED ov, LPOVERLAPPED_COMPLETION_ROUTINE routine)
{
    // Keeps the file referenced across the wait below and until every return path.
    FileRef f;
    NTSTATUS st = RefFile(h, &f);
    if (!NT_SUCCESS(st)) return FailStatus(st);
    req.mode = UserMode;
    // The OVERLAPPED pointer travels with the request as its tag.
    req.tag = ov;
    // Example: OffsetHigh 1 and Offset 0x10 give byte offset 0x100000010.
    if (ov) req.byteOffset = ((LONGLONG)ov->OffsetHigh << 32) | ov->Offset;
    // A completion routine needs both an OVERLAPPED and a handle opened for overlapped I/O.
    if (routine && (!ov || !IsOverlappedFile(f.file))) return Fail(ERROR_INVALID_PARAMETER);
    // The per-thread counter that DrainThreadIo waits on when the thread ends.
    std::shared_ptr<IoCounter> counter = Thread().io;
    if (!IsOverlappedFile(f.file) || !ov) {
        // A synchronous handle (or no OVERLAPPED): the call returns when the request is done.
        struct Sync {
            KEVENT done;
            NTSTATUS status = STATUS_PENDING;
            ULONG_PTR info = 0;
        };
        // Shared with the completion so its state outlives this frame if the completion runs on
        // another thread.
        auto sync = std::make_shared<Sync>();
        KeInitializeEvent(&sync->done, NotificationEvent, FALSE);
        req.completion = [sync, counter](NTSTATUS status, ULONG_PTR info) {
            sync->status = status;
            sync->info = info;
            KeSetEvent(&sync->done, 0, FALSE);
            counter->Completed();
        };
        // Counting before sending means a completion that runs inside IoSendRequest never takes
        // the count below zero.
        counter->Issued();
        // The returned status is not used; the result comes only from the completion.
        IoSendRequest(f.file, std::move(req));
        KeWaitForSingleObject(&sync->done, Executive, UserMode, FALSE, nullptr);
        // An OVERLAPPED given with a synchronous handle still receives the final status and count.
        if (ov) {
            ov->Internal = (ULONG_PTR)(ULONG)sync->status;
            ov->InternalHigh = sync->info;
        }
        return FinishSync(sync->status, sync->info, transferred);
    }
    // Registered under its OVERLAPPED so that GetOverlappedResult can wait on done.
    auto pending = std::make_shared<PendingIo>();
    KeInitializeEvent(&pending->done, NotificationEvent, FALSE);
    pending->file = f.file;
    pending->thread = KeGetCurrentThread();
    // With a completion routine, hEvent is never referenced or set.
    auto event = routine ? nullptr : RefEvent(ov->hEvent);
    // Cleared before sending so that a stale signal cannot stand for this request's completion.
    if (event) KeResetEvent(static_cast<PKEVENT>(event.get()));
    // Written before sending, because the completion may overwrite it before IoSendRequest
    // returns.
    ov->Internal = (ULONG_PTR)(ULONG)STATUS_PENDING;
    ov->InternalHigh = 0;
    {
        std::lock_guard<std::recursive_mutex> g(S().lock);
        // A reused OVERLAPPED replaces the older entry; completions remove only their own entry.
        S().pendingIo[ov] = pending;
    }
    auto delivery = std::make_shared<Delivery>();
    auto thread = routine ? RefThread(KeGetCurrentThread()) : nullptr;
    // Tells the issuer: the status block, the event, the completion routine.
    auto tell = [event, ov, thread, routine](NTSTATUS status, ULONG_PTR info) {
        // The count first, then the status that publishes it: a caller that polls the status block
        // (GetOverlappedResult without waiting, HasOverlappedIoCompleted) then reads a whole result.
        __atomic_store_n(&ov->InternalHigh, info, __ATOMIC_RELAXED);
        __atomic_store_n(&ov->Internal, (ULONG_PTR)(ULONG)status, __ATOMIC_RELEASE);
        if (event) KeSetEvent(static_cast<PKEVENT>(event.get()), 0, FALSE);
        if (routine) QueueRoutine(thread, routine, ov, status, info);
    };
    // The Done guard calls Completed on the way out, after done has been set. If the issuer has
    // not yet decided, the result is stashed in the delivery for the issuer to tell; otherwise it
    // is told here.
    req.completion = [pending, ov, delivery, tell, counter](NTSTATUS status, ULONG_PTR info) {
        struct Done {
            std::shared_ptr<IoCounter> c;
            ~Done() { c->Completed(); }
        } done{counter};
        bool early;
        {
            std::lock_guard<std::mutex> g(delivery->lock);
            early = !delivery->decided;
            if (early) {
                delivery->completedEarly = true;
                delivery->status = status;
                delivery->info = info;
            }
        }
        if (!early) tell(status, info);
        // Lets GetOverlappedResult drop the entry if it is still registered.
        pending->completed = true;
        {
            std::lock_guard<std::recursive_mutex> g(S().lock);
            auto it = S().pendingIo.find(ov);
            // Comparing the stored pointer keeps a newer request on the same OVERLAPPED
            // registered.
            if (it != S().pendingIo.end() && it->second == pending) S().pendingIo.erase(it);
        }
        KeSetEvent(&pending->done, 0, FALSE);
    };
    counter->Issued();
    st = IoSendRequest(f.file, std::move(req));
    bool early;
    {
        std::lock_guard<std::mutex> g(delivery->lock);
        // Under the lock exactly one side tells: a completion before this point leaves the result
        // to the issuer, and one after it tells by itself.
        delivery->decided = true;
        early = delivery->completedEarly;
    }
    if (early) {
        // A completion before return with an immediate error delivers nothing; the caller only
        // sees the failure.
        if (st != STATUS_PENDING && NT_ERROR(st)) return FailStatus(st);
        tell(delivery->status, delivery->info);
    }
    // With a routine, the outcome reaches the caller only through the APC, so the call reports
    // success even when the request is pending.
    if (routine) {
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    // A pending request reports ERROR_IO_PENDING; otherwise the request completed before return
    // and its count is read from the status block.
    if (st == STATUS_PENDING) return Fail(ERROR_IO_PENDING);
    return FinishSync(st, ov->InternalHigh, transferred);
}

// Generic bits are replaced by their file-specific sets and any other bits pass through. Example:
// GENERIC_READ | FILE_READ_ATTRIBUTES gives FILE_GENERIC_READ | FILE_READ_ATTRIBUTES.
ACCESS_MASK MapFileAccess(DWORD access)
{
    ACCESS_MASK m = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if (access & GENERIC_READ) m |= FILE_GENERIC_READ;
    if (access & GENERIC_WRITE) m |= FILE_GENERIC_WRITE;
    if (access & GENERIC_EXECUTE) m |= FILE_GENERIC_EXECUTE;
    if (access & GENERIC_ALL) m |= FILE_ALL_ACCESS;
    return m;
}

}  // namespace

// Returns at once if there is no state, the thread is unknown, or nothing is outstanding.
// Otherwise it cancels every request of the current thread on any file and waits for the counter
// to go idle.
void DrainThreadIo()
{
    State *s = FindS();
    if (!s) return;
    std::shared_ptr<IoCounter> counter;
    {
        std::lock_guard<std::recursive_mutex> g(s->lock);
        auto it = s->threads.find(CurrentThreadImpl());
        if (it == s->threads.end()) return;
        counter = it->second->io;
    }
    {
        std::lock_guard<std::mutex> g(counter->lock);
        if (counter->outstanding == 0) return;
    }
    IoCancelThreadRequests(nullptr, KeGetCurrentThread());
    // A driver that never completes a cancelled request holds the thread, as on Windows; after a
    // long while the thread goes anyway.
    LARGE_INTEGER patience;
    // A negative time is relative, in 100 ns units: 300 × 10,000,000 units is 300 seconds.
    patience.QuadPart = -(LONGLONG)300 * 10000000;
    if (KeWaitForSingleObject(&counter->idle, Executive, KernelMode, FALSE, &patience) == STATUS_TIMEOUT)
        DbgPrint("thread %u ended with requests its driver did not complete\n", (unsigned)CurrentThreadImpl()->id);
}

void EndCurrentThread(DWORD code)
{
    // Its requests are cancelled and drained by the thread exit services.
    EndCurrentThreadInPlace((NTSTATUS)code);
}

// A thread's requests go when the thread does.
struct DeviceThreadExit {
    // Registered during static initialisation, so every thread exit runs DrainThreadIo.
    DeviceThreadExit()
    {
        ThreadExitServices().push_back([](ThreadRec &) { DrainThreadIo(); });
    }
};
static DeviceThreadExit g_deviceThreadExit;

}  // namespace standin::win32

using namespace standin;
using namespace standin::win32;

extern "C" {

// Security attributes and the template handle are ignored. SYNCHRONIZE is always added to the
// requested access. A bad path syntax is reported as a name that was not found.
HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, LPSECURITY_ATTRIBUTES,
                          DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE)
{
    if (!lpFileName || !*lpFileName || dwCreationDisposition < CREATE_NEW || dwCreationDisposition > TRUNCATE_EXISTING) {
        Fail(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    ACCESS_MASK access = MapFileAccess(dwDesiredAccess) | SYNCHRONIZE;
    PFILE_OBJECT file = nullptr;
    NTSTATUS st = IoOpenFile(lpFileName, access, dwShareMode, UserMode, &file);
    if (!NT_SUCCESS(st)) {
        FailStatus(st == STATUS_OBJECT_PATH_SYNTAX_BAD ? STATUS_OBJECT_NAME_NOT_FOUND : st);
        return INVALID_HANDLE_VALUE;
    }
    // The flag lives on the file object, so every later call through this handle follows it.
    if (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED)
        file->Flags &= ~(ULONG)FO_SYNCHRONOUS_IO;
    else
        file->Flags |= FO_SYNCHRONOUS_IO;
    HANDLE h = InsertHandle(file, access);
    // The reference from the open is dropped once the handle has been inserted.
    ObfDereferenceObject(file);
    SetLastError(ERROR_SUCCESS);
    return h;
}

BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                            LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped)
{
    // A null buffer is allowed only with a zero length.
    if ((!lpInBuffer && nInBufferSize) || (!lpOutBuffer && nOutBufferSize)) return Fail(ERROR_INVALID_PARAMETER);
    IoRequest req;
    req.major = IRP_MJ_DEVICE_CONTROL;
    req.ioControlCode = dwIoControlCode;
    req.input = lpInBuffer;
    req.inputLength = nInBufferSize;
    req.output = lpOutBuffer;
    req.outputLength = nOutBufferSize;
    // Zeroed first, so a caller that fails before the request is issued sees 0.
    if (lpBytesReturned) *lpBytesReturned = 0;
    return Issue(hDevice, std::move(req), lpBytesReturned, lpOverlapped, nullptr);
}

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                     LPOVERLAPPED lpOverlapped)
{
    // Same buffer rule as DeviceIoControl; the caller's buffer becomes the request's output.
    if (!lpBuffer && nNumberOfBytesToRead) return Fail(ERROR_INVALID_PARAMETER);
    IoRequest req;
    req.major = IRP_MJ_READ;
    req.output = lpBuffer;
    req.outputLength = nNumberOfBytesToRead;
    if (lpNumberOfBytesRead) *lpNumberOfBytesRead = 0;
    return Issue(hFile, std::move(req), lpNumberOfBytesRead, lpOverlapped, nullptr);
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
                      LPOVERLAPPED lpOverlapped)
{
    if (!lpBuffer && nNumberOfBytesToWrite) return Fail(ERROR_INVALID_PARAMETER);
    IoRequest req;
    req.major = IRP_MJ_WRITE;
    req.input = lpBuffer;
    req.inputLength = nNumberOfBytesToWrite;
    if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = 0;
    return Issue(hFile, std::move(req), lpNumberOfBytesWritten, lpOverlapped, nullptr);
}

BOOL WINAPI ReadFileEx(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPOVERLAPPED lpOverlapped,
                       LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine)
{
    // The routine is required, no count is returned, and success means only that the request was
    // issued.
    if (!lpCompletionRoutine || (!lpBuffer && nNumberOfBytesToRead)) return Fail(ERROR_INVALID_PARAMETER);
    IoRequest req;
    req.major = IRP_MJ_READ;
    req.output = lpBuffer;
    req.outputLength = nNumberOfBytesToRead;
    return Issue(hFile, std::move(req), nullptr, lpOverlapped, lpCompletionRoutine);
}

BOOL WINAPI WriteFileEx(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPOVERLAPPED lpOverlapped,
                        LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine)
{
    // As ReadFileEx, with the buffer sent as the request's input.
    if (!lpCompletionRoutine || (!lpBuffer && nNumberOfBytesToWrite)) return Fail(ERROR_INVALID_PARAMETER);
    IoRequest req;
    req.major = IRP_MJ_WRITE;
    req.input = lpBuffer;
    req.inputLength = nNumberOfBytesToWrite;
    return Issue(hFile, std::move(req), nullptr, lpOverlapped, lpCompletionRoutine);
}

BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred, BOOL bWait)
{
    if (!lpOverlapped) return Fail(ERROR_INVALID_PARAMETER);
    FileRef f;
    NTSTATUS st = RefFile(hFile, &f);
    if (!NT_SUCCESS(st)) return FailStatus(st);
    // Completion is judged only from the status block that the completion writes.
    if (!HasOverlappedIoCompleted(lpOverlapped)) {
        if (!bWait) return Fail(ERROR_IO_INCOMPLETE);
        std::shared_ptr<PendingIo> p;
        {
            std::lock_guard<std::recursive_mutex> g(S().lock);
            auto it = S().pendingIo.find(lpOverlapped);
            if (it != S().pendingIo.end()) p = it->second;
        }
        // The registered request's done event is preferred. Without one, the caller's hEvent is
        // waited on, and with neither the call goes on without waiting.
        if (p)
            KeWaitForSingleObject(&p->done, UserRequest, UserMode, FALSE, nullptr);
        else if (lpOverlapped->hEvent)
            WaitForSingleObject(lpOverlapped->hEvent, INFINITE);
    }
    {
        std::lock_guard<std::recursive_mutex> g(S().lock);
        auto it = S().pendingIo.find(lpOverlapped);
        // Removes the entry only once its completion has run.
        if (it != S().pendingIo.end() && it->second->completed) S().pendingIo.erase(it);
    }
    // The acquire load pairs with the release store in Issue, so the count read next belongs to
    // this status.
    st = (NTSTATUS)(ULONG)__atomic_load_n(&lpOverlapped->Internal, __ATOMIC_ACQUIRE);
    if (lpNumberOfBytesTransferred)
        *lpNumberOfBytesTransferred = (DWORD)__atomic_load_n(&lpOverlapped->InternalHigh, __ATOMIC_RELAXED);
    if (NT_SUCCESS(st) && st != STATUS_PENDING) return TRUE;
    return FailStatus(st);
}

BOOL WINAPI CancelIo(HANDLE hFile)
{
    FileRef f;
    NTSTATUS st = RefFile(hFile, &f);
    if (!NT_SUCCESS(st)) return FailStatus(st);
    // Cancels only the current thread's requests on this file.
    IoCancelThreadRequests(f.file, KeGetCurrentThread());
    return TRUE;
}

BOOL WINAPI CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped)
{
    FileRef f;
    NTSTATUS st = RefFile(hFile, &f);
    if (!NT_SUCCESS(st)) return FailStatus(st);
    // That request only, or every request on the handle from any thread of the process.
    if (IoCancelProcessRequests(f.file, CurrentProcess(), lpOverlapped) == 0) return Fail(ERROR_NOT_FOUND);
    return TRUE;
}

BOOL WINAPI GetDevicePowerState(HANDLE hDevice, BOOL *pfOn)
{
    if (!pfOn) return Fail(ERROR_INVALID_PARAMETER);
    FileRef f;
    NTSTATUS st = RefFile(hDevice, &f);
    if (!NT_SUCCESS(st)) return FailStatus(st);
    // The power state is read from the base of the device stack. That reference is released after
    // the query, and D0 counts as on.
    PDEVICE_OBJECT pdo = IoGetDeviceAttachmentBaseRef(f.file->DeviceObject);
    if (!pdo) return Fail(ERROR_INVALID_HANDLE);
    *pfOn = ThePnpManager().DevicePower(pdo) == PowerDeviceD0 ? TRUE : FALSE;
    ObfDereferenceObject(pdo);
    return TRUE;
}

// Returns an error code rather than a BOOL, and sets it as the last error too.
DWORD WINAPI KsCreatePin(HANDLE FilterHandle, PKSPIN_CONNECT Connect, ACCESS_MASK DesiredAccess,
                        PHANDLE ConnectionHandle)
{
    if (!Connect || !ConnectionHandle) {
        FailStatus(STATUS_INVALID_PARAMETER);
        return GetLastError();
    }
    // The format follows the connect structure; both travel in the create's name.
    KSDATAFORMAT header;
    // The format header is read from the bytes just after the connect structure.
    memcpy(&header, Connect + 1, sizeof(header));
    if (header.FormatSize < sizeof(KSDATAFORMAT) || header.FormatSize > 0x8000) {
        FailStatus(STATUS_INVALID_PARAMETER);
        return GetLastError();
    }
    static const char16_t pinName[] = KSSTRING_Pin u"\\";
    const size_t nameChars = sizeof(pinName) / sizeof(char16_t) - 1;
    const size_t binary = sizeof(KSPIN_CONNECT) + header.FormatSize;
    // The connect structure and its format are packed as raw bytes after the prefix, rounded up to
    // whole characters. Example: an odd byte count of 2n+1 takes n+1 characters, with the last
    // byte zero.
    std::u16string name(nameChars + (binary + 1) / 2, u'\0');
    memcpy(name.data(), pinName, nameChars * sizeof(char16_t));
    memcpy(name.data() + nameChars, Connect, binary);
    // A failure's status is kept as the thread's last status (RtlGetLastNtStatus), as the mapping
    // to a Win32 error does on Windows.
    FileRef filter;
    NTSTATUS st = RefFile(FilterHandle, &filter);
    if (!NT_SUCCESS(st)) {
        FailStatus(st);
        return GetLastError();
    }
    ACCESS_MASK access = MapFileAccess(DesiredAccess) | SYNCHRONIZE;
    PFILE_OBJECT pin = nullptr;
    st = IoOpenRelativeFile(filter.file, name, access, 0, UserMode, &pin);
    if (!NT_SUCCESS(st)) {
        FailStatus(st);
        return GetLastError();
    }
    // The flag is cleared whatever the requested access.
    pin->Flags &= ~(ULONG)FO_SYNCHRONOUS_IO;  // a KS handle takes overlapped requests
    *ConnectionHandle = InsertHandle(pin, access);
    ObfDereferenceObject(pin);
    return ERROR_SUCCESS;
}

}  // extern "C"
