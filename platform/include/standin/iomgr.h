// The I/O manager's face to the user-mode side (CreateFileW, DeviceIoControl, ReadFile, WriteFile,
// CancelIo, CloseHandle), the platform's components and tests: opening devices by name, sending
// requests, driver loading, and live-object counts for leak checks.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "standin/machine.h"

namespace standin {

struct Process;

// ---- opening ----
// Names: a device interface path in user form ("\\?\usb#vid_...#{guid}\ref") or kernel form
// ("\??\USB#..."), a device name ("\Device\Foo") or a symbolic link ("\??\Foo", "\DosDevices\Foo"),
// matched case-insensitively. Whatever follows the device interface link or device name arrives in
// the driver's IRP_MJ_CREATE as FileObject->FileName ("\asio").
// On success *file is a referenced file object (an object-manager object of type *IoFileObjectType):
// insert it in a handle table (which takes its own reference) and drop this one with
// ObDereferenceObject. IRP_MJ_CLEANUP goes to the driver when the last handle is closed, IRP_MJ_CLOSE
// when the last reference (handle, IRP or driver's) is gone.
NTSTATUS IoOpenFile(std::u16string_view name, ACCESS_MASK access, ULONG shareAccess, KPROCESSOR_MODE mode,
                    PFILE_OBJECT *file);
// IoOpenFile and a handle in the current process's table (kernel table with kernelHandle).
NTSTATUS IoOpenFileHandle(std::u16string_view name, ACCESS_MASK access, ULONG shareAccess,
                          KPROCESSOR_MODE mode, bool kernelHandle, HANDLE *handle);

// A request that completes at raised IRQL drops its file object reference on a worker thread (the
// close that may follow runs at PASSIVE_LEVEL); this waits until that deferred work is done, and until
// no I/O work item is queued or running (each keeps its device object referenced until it returns).
void IoWaitForDeferredWork();

// ---- requests ----
struct IoRequest {
    UCHAR major = IRP_MJ_DEVICE_CONTROL;  // READ, WRITE, DEVICE_CONTROL, INTERNAL_DEVICE_CONTROL, FLUSH_BUFFERS
    ULONG ioControlCode = 0;
    const void *input = nullptr;  // DEVICE_CONTROL input; WRITE data
    ULONG inputLength = 0;
    void *output = nullptr;  // DEVICE_CONTROL output; READ buffer
    ULONG outputLength = 0;
    LONGLONG byteOffset = 0;
    KPROCESSOR_MODE mode = UserMode;
    const void *tag = nullptr;  // the issuer's name for the request (its OVERLAPPED), for IoCancelProcessRequests
    // Runs once when the IRP completes (possibly before IoSendRequest returns), after buffered output
    // was copied back, at the IRQL of the completer: only non-blocking work (set an event, queue an APC).
    std::function<void(NTSTATUS status, ULONG_PTR information)> completion;
};
// Builds the IRP the way the I/O manager does: buffered (SystemBuffer, copy-in/copy-back), direct
// (MdlAddress over the caller's buffer) or neither (Type3InputBuffer/UserBuffer), from the CTL_CODE
// method for device controls and from the device's DO_BUFFERED_IO/DO_DIRECT_IO flags for read and
// write; sends it to the top of the file's device stack. Returns what the driver returned
// (STATUS_PENDING while pending); a request that could not be built completes with its failure.
// The IRP is queued on the issuing thread, so CancelThreadRequests can find it.
NTSTATUS IoSendRequest(PFILE_OBJECT file, IoRequest request);
// IoSendRequest and a wait (at PASSIVE_LEVEL) for completion; information receives the byte count.
NTSTATUS IoSendRequestSync(PFILE_OBJECT file, IoRequest request, ULONG_PTR *information = nullptr);
// Cancels (IoCancelIrp) every request the thread issued on the file (all files when file is null): CancelIo.
void IoCancelThreadRequests(PFILE_OBJECT file, PKTHREAD thread);
// Cancels the requests that threads of the process issued on the file: only the one with the tag,
// or every one when tag is null (CancelIoEx). Returns how many were asked to cancel.
size_t IoCancelProcessRequests(PFILE_OBJECT file, Process *process, const void *tag);
// Requests issued on the file and not yet completed.
size_t IoOutstandingRequests(PFILE_OBJECT file);

// ---- drivers ----
// Loads a service's driver: the built-in entry registered for the name, else the module that
// "\Registry\Machine\SYSTEM\CurrentControlSet\Services\<name>" ImagePath names, with dlopen(RTLD_LOCAL),
// then DriverEntry(DriverObject, RegistryPath). A loaded driver is returned as is. The driver object
// stays valid while the driver is loaded.
// A failed DriverEntry unloads the module.
NTSTATUS IoLoadDriver(std::u16string_view service, PDRIVER_OBJECT *driver);
// Calls DriverUnload and unloads the module once the driver has no device objects left.
// STATUS_DEVICE_BUSY while it still has devices.
NTSTATUS IoUnloadDriver(std::u16string_view service);
PDRIVER_OBJECT IoFindDriver(std::u16string_view service);
// A driver linked into the program instead of loaded from a module (the platform's own bus drivers,
// tests). Registered per process; the machine still calls it through DriverEntry's signature.
void RegisterBuiltinDriver(std::u16string_view service, PDRIVER_INITIALIZE entry);
// A driver object for a platform component (a bus driver) without DriverEntry.
PDRIVER_OBJECT IoCreatePlatformDriver(std::u16string_view name);

// ---- accounting ----
struct IoCounts {
    int64_t irps = 0;
    int64_t deviceObjects = 0;
    int64_t driverObjects = 0;
    int64_t fileObjects = 0;
    int64_t mdls = 0;
    int64_t mappings = 0;
};
IoCounts IoLiveCounts();
// Empty when nothing of the I/O manager is left, else a description of what is.
std::string IoLeakReport();

// ---- failure injection for tests ----
// Makes the next n MmMapLockedPagesSpecifyCache calls fail (return NULL or bug check as asked).
void IoFailNextMappings(int n);
// MmAllocatePagesForMdl(Ex) returns at most this many bytes (0: no limit).
void IoLimitPageAllocations(SIZE_T maxBytes);

}  // namespace standin
