// A small driver the device I/O and SetupAPI tests talk to: echo, a queue of pending requests that
// can be cancelled, failures with a chosen status, and the names its creates arrived with.
#pragma once

#include <string>
#include <vector>

#include "standin/machine.h"

namespace win32test {

// {8a1f5c2e-3b4d-4e6f-9a0b-1c2d3e4f5a6b}
DEFINE_GUID(GUID_WIN32TEST_INTERFACE, 0x8a1f5c2e, 0x3b4d, 0x4e6f, 0x9a, 0x0b, 0x1c, 0x2d, 0x3e, 0x4f, 0x5a, 0x6b);
// {4d36e96c-e325-11ce-bfc1-08002be10318}
DEFINE_GUID(GUID_WIN32TEST_CLASS, 0x4d36e96c, 0xe325, 0x11ce, 0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18);

constexpr ULONG IOCTL_T_ECHO = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_T_PEND = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Input: NTSTATUS; the request completes with it (and an information of 3).
constexpr ULONG IOCTL_T_FAIL = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS);
// A driver bug: polls the performance counter for a second to pass instead of waiting.
constexpr ULONG IOCTL_T_POLL_CLOCK = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x803, METHOD_BUFFERED, FILE_ANY_ACCESS);

NTSTATUS TestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path);
// Completes every queued request (pending IOCTLs and writes) with success and its input length.
void CompletePending();
size_t PendingCount();
std::vector<std::u16string> CreateNames();
void ResetDriver(bool pendWrites);

}  // namespace win32test
