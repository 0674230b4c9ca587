// Values of the device's hardware key.
#include "blk.h"
#include "blktrace.h"

// Reads and writes single DWORD values under the device's hardware key, which
// IoOpenDeviceRegistryKey opens from the physical device object. Each call opens and closes its
// own key handle, so the two functions share no state and need no call order. A read leaves *value
// untouched unless the query succeeds and the data holds at least four bytes that lie inside the
// buffer.
NTSTATUS ReadDeviceKeyDword(PDEVICE_OBJECT pdo, PCWSTR name, PULONG value)
{
    if (!pdo || !name || !value) return STATUS_INVALID_PARAMETER;
    HANDLE key = nullptr;
    NTSTATUS status = IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key);
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    ULONG size = valueName.Length + 28;
    auto *info = (PKEY_VALUE_FULL_INFORMATION)ExAllocatePoolWithTag(PagedPool, size, USBA_POOL_TAG);
    if (!info) {
        ZwClose(key);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(info, size);
    ULONG returned = 0;
    status = ZwQueryValueKey(key, &valueName, KeyValueFullInformation, info, size, &returned);
    if (NT_SUCCESS(status)) {
        // DataOffset is checked as well as DataLength because the DWORD is read at that offset
        // inside the size-byte buffer.
        if (info->DataLength < sizeof(ULONG) || info->DataOffset + sizeof(ULONG) > size) {
            // Too short to hold a DWORD: as if absent, the caller's default stays.
            status = STATUS_OBJECT_NAME_NOT_FOUND;
        } else {
            *value = *(const ULONG *)((const UCHAR *)info + info->DataOffset);
            BLK_TRACE_VALUE("%ws = %u", name, *value);
        }
    }
    // The buffer and the key handle are freed on every path after the allocation, including a
    // failed query.
    ExFreePoolWithTag(info, USBA_POOL_TAG);
    ZwClose(key);
    return status;
}

NTSTATUS WriteDeviceKeyDword(PDEVICE_OBJECT pdo, PCWSTR name, ULONG value)
{
    if (!pdo || !name) return STATUS_INVALID_PARAMETER;
    HANDLE key = nullptr;
    NTSTATUS status = IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key);
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    status = ZwSetValueKey(key, &valueName, 0, REG_DWORD, &value, sizeof value);
    ZwClose(key);
    return status;
}
