// The latency-margin tables of the service key, read once when the driver loads.
#include "blk.h"
#include "blktrace.h"

NTSTATUS ReadBinaryValue(PCWSTR keyPath, PCWSTR valueName, PVOID destination, ULONG length)
{
    if (!keyPath || !valueName || !destination || length % 16) return STATUS_UNSUCCESSFUL;
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, keyPath);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key = nullptr;
    NTSTATUS status = ZwOpenKey(&key, KEY_READ, &attributes);
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, valueName);
    ULONG size = length + name.MaximumLength + 24;
    auto *info = (PKEY_VALUE_FULL_INFORMATION)ExAllocatePoolWithTag(PagedPool, size, USBA_POOL_TAG);
    if (!info) {
        ZwClose(key);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(info, size);
    ULONG returned = 0;
    status = ZwQueryValueKey(key, &name, KeyValueFullInformation, info, size, &returned);
    if (NT_SUCCESS(status)) {
        ULONG taken = info->DataLength < length ? info->DataLength : length;
        if (info->DataOffset + taken > size) {
            status = STATUS_BUFFER_OVERFLOW;
        } else {
            RtlZeroMemory(destination, length);
            RtlCopyMemory(destination, (const UCHAR *)info + info->DataOffset, taken);
        }
    }
    ExFreePoolWithTag(info, USBA_POOL_TAG);
    ZwClose(key);
    return status;
}

namespace {

VOID ReadTable(PCWSTR path, PCWSTR name, blk::MarginFormula *table)
{
    blk::MarginFormula read = {};
    NTSTATUS status = ReadBinaryValue(path, name, &read, sizeof read);
    if (!NT_SUCCESS(status)) {
        BLK_TRACE_INFO("%ws not read %!STATUS!: the table stays", name, status);
        return;
    }
    *table = read;
}

VOID TraceTable(const char *label, const blk::MarginFormula &table)
{
    for (ULONG b = 0; b < 3; ++b)
        for (ULONG r = 0; r < 4; ++r) {
            const blk::MarginRow &row = table.bands[b][r];
            BLK_TRACE_INFO("%s band %u row %u: %u %u %u %u", label, b, r, row.limit, row.multiplier, row.divisor,
                           row.addend);
        }
}

}  // namespace

VOID LoadMarginFormulas(PUNICODE_STRING RegistryPath)
{
    // Each load starts from the built-in tables, whatever an earlier load of the image read.
    g_MarginFormulaSS = blk::DefaultSuperSpeedFormula();
    g_MarginFormulaHS = blk::DefaultHighSpeedFormula();
    if (!RegistryPath || !RegistryPath->Buffer) return;
    ULONG chars = RegistryPath->MaximumLength / sizeof(WCHAR) + 128;
    auto *path = (PWCHAR)ExAllocatePoolWithTag(PagedPool, chars * sizeof(WCHAR), USBA_POOL_TAG);
    if (!path) {
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, BLK_ERROR, "no memory for the margin key path");
        return;
    }
    RtlZeroMemory(path, chars * sizeof(WCHAR));
    RtlCopyMemory(path, RegistryPath->Buffer, RegistryPath->Length);
    wcscat_s(path, chars, TEXT("\\Parameters"));
    ReadTable(path, TEXT("Margin Formula SS"), &g_MarginFormulaSS);
    ReadTable(path, TEXT("Margin Formula HS"), &g_MarginFormulaHS);
    ExFreePoolWithTag(path, USBA_POOL_TAG);
    TraceTable("SS", g_MarginFormulaSS);
    TraceTable("HS", g_MarginFormulaHS);
}

ULONG ComputeMargin(ULONG speed, ULONG rate, ULONG frames)
{
    ULONG margin = blk::ComputeMarginFrom(blk::FormulaForSpeed(speed, g_MarginFormulaSS, g_MarginFormulaHS), rate,
                                          frames);
    BLK_TRACE_INFO("margin: speed %u, %u Hz, %u frames -> %u", speed, rate, frames, margin);
    return margin;
}
