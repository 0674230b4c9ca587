// A small function driver that hooks its dispatch routines the way the package's drivers do, so the
// I/O manager's and PnP manager's rules can be tested end to end. Built into the test program and
// registered as the built-in service "iotest".
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <wdm.h>

namespace iotest {

// {5f3b1c9e-2a41-4d6b-9c07-8e1d2f3a4b5c}
DEFINE_GUID(GUID_IOTEST_INTERFACE, 0x5f3b1c9e, 0x2a41, 0x4d6b, 0x9c, 0x07, 0x8e, 0x1d, 0x2f, 0x3a, 0x4b, 0x5c);

constexpr ULONG IOCTL_IOTEST_ECHO = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Queued in a cancel-safe queue until CompletePendingFromDpc or a cancel.
constexpr ULONG IOCTL_IOTEST_PEND = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Fills the output buffer (through its MDL) with i & 0xff.
constexpr ULONG IOCTL_IOTEST_FILL = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);
// Copies Type3InputBuffer to UserBuffer.
constexpr ULONG IOCTL_IOTEST_NEITHER = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x803, METHOD_NEITHER, FILE_ANY_ACCESS);
// Writes the output buffer and claims 100 bytes more than it has.
constexpr ULONG IOCTL_IOTEST_OVERSTATE = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x804, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Queued like IOCTL_IOTEST_PEND; its output is filled with (0x30 + i) & 0xff when it is completed.
constexpr ULONG IOCTL_IOTEST_PEND_DIRECT = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x805, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);
// Records the first and last byte it reads through the MDL ("saw XX YY").
constexpr ULONG IOCTL_IOTEST_FILL_IN = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x806, METHOD_IN_DIRECT, FILE_ANY_ACCESS);

// Where the driver writes a queued direct request's data: the MDL's system address, or (a driver bug)
// the requester's address in Irp->UserBuffer, which is not valid outside the requester's context.
enum class FillVia { SystemAddress, UserAddress };

struct State {
    std::mutex lock;
    std::vector<std::string> events;
    bool completeOnCleanup = false;
    NTSTATUS startStatus = STATUS_SUCCESS;
    NTSTATUS queryPowerStatus = STATUS_SUCCESS;  // the answer to IRP_MN_QUERY_POWER
    bool pauseInStart = false;  // START waits a little after enabling its interface
    FillVia fillVia = FillVia::SystemAddress;
    bool pendReads = false;  // READs are queued like IOCTL_IOTEST_PEND_DIRECT
    void Record(const std::string &e)
    {
        std::lock_guard<std::mutex> g(lock);
        events.push_back(e);
    }
    std::vector<std::string> Events()
    {
        std::lock_guard<std::mutex> g(lock);
        return events;
    }
};
State &TheState();
void Reset();

NTSTATUS TestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
// Completes every queued IOCTL_IOTEST_PEND request with the status from a DPC (DISPATCH_LEVEL).
void CompletePendingFromDpc(NTSTATUS status);
// The same from a system thread (PASSIVE_LEVEL, the system process); returns when the thread ended.
void CompletePendingFromThread(NTSTATUS status);
// Takes the oldest queued request off the queue (null when none); the caller completes it.
PIRP TakeQueued();
size_t PendingCount();
// The interface link of the last device started.
std::u16string LastLink();

}  // namespace iotest
