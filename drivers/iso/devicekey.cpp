// Values of the device's hardware key.
#include "iso.h"
#include "isotrace.h"

// Reads a DWORD from the device's hardware key into value, which is written only on success. The
// result is the open or query status, or STATUS_OBJECT_NAME_NOT_FOUND when the stored data is
// shorter than four bytes.
NTSTATUS ReadDeviceKeyDword(PDEVICE_OBJECT pdo, PCWSTR name, PULONG value)
{
    if (!pdo || !name || !value) return STATUS_INVALID_PARAMETER;
    HANDLE key = nullptr;
    NTSTATUS status = IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key);
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    // Room for the header and 16 data bytes. A longer value fails the query, and that status is
    // returned.
    UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 16];
    auto *info = (PKEY_VALUE_PARTIAL_INFORMATION)buffer;
    ULONG returned = 0;
    status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, info, sizeof(buffer), &returned);
    if (NT_SUCCESS(status)) {
        // The value's type is not checked: any data of four bytes or more yields its first four.
        if (info->DataLength < sizeof(ULONG)) {
            status = STATUS_OBJECT_NAME_NOT_FOUND;
        } else {
            RtlCopyMemory(value, info->Data, sizeof(ULONG));
            ISO_TRACE_VALUE("%ws = %u", name, *value);
        }
    }
    ZwClose(key);
    return status;
}

// Stores value as REG_DWORD under name in the hardware key, replacing any value already there; the
// key is closed on every path after it opened.
NTSTATUS WriteDeviceKeyDword(PDEVICE_OBJECT pdo, PCWSTR name, ULONG value)
{
    if (!pdo || !name) return STATUS_INVALID_PARAMETER;
    HANDLE key = nullptr;
    NTSTATUS status = IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key);
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    status = ZwSetValueKey(key, &valueName, 0, REG_DWORD, &value, sizeof(value));
    ZwClose(key);
    return status;
}
