#include "bulk_device_list.h"

#include <ksmedia.h>
#include <setupapi.h>
#include <strsafe.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>

#include "blk_asio_trace.h"
#include "blk_channel_codes.h"
#include "device_list.h"

#define DETAIL_PATH_CHARS 261

static HANDLE OpenChannel(const WCHAR *path)
{
    return CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       0, nullptr);
}

BOOL BulkDeviceRecord::Request(DWORD code, const void *in, DWORD inLength, void *out, DWORD outLength,
                               DWORD *returned) const
{
    HANDLE h = OpenChannel(devicePath);
    if (h == INVALID_HANDLE_VALUE) {
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_BLKASIO, "channel %ws does not open: %u", devicePath,
                            GetLastError());
        return FALSE;
    }
    DWORD got = 0;
    BOOL ok = DeviceIoControl(h, code, const_cast<void *>(in), inLength, out, outLength, &got, nullptr);
    DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    CloseHandle(h);
    if (returned) *returned = got;
    SetLastError(error);
    return ok;
}

BOOL BulkDeviceRecord::Fill(const WCHAR *path, const WCHAR *description, const WCHAR *instance)
{
    StringCchCopyNW(devicePath, BULK_PATH_CHARS, path, BULK_PATH_CHARS - 1);
    StringCchCopyNW(friendlyName, BULK_NAME_CHARS, description, BULK_NAME_CHARS - 1);
    StringCchCopyNW(instanceId, BULK_PATH_CHARS, instance, BULK_PATH_CHARS - 1);
    ULONG speed = 0;
    if (!Request(IOCTL_BLK_GET_USB_SPEED, nullptr, 0, &speed, sizeof(speed), nullptr)) {
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_BLKASIO, "speed of %ws not read: %u", instanceId, GetLastError());
        return FALSE;
    }
    speedClass = speed == 3 ? 3 : speed == 2 ? 2 : 1;
    // The driver sends the text without a terminator; the zeroing ends it. One character stays free.
    ZeroMemory(serialNumber, sizeof(serialNumber));
    if (!Request(IOCTL_BLK_GET_SERIAL_STRING, nullptr, 0, serialNumber, sizeof(serialNumber) - sizeof(WCHAR),
                 nullptr)) {
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_BLKASIO, "serial of %ws not read: %u", instanceId,
                            GetLastError());
        return FALSE;
    }
    return TRUE;
}

BOOL BulkDeviceRecord::SetSampleRate(DWORD rate) const
{
    BOOL ok = Request(IOCTL_BLK_SET_SAMPLE_RATE, &rate, sizeof(rate), nullptr, 0, nullptr);
    if (!ok)
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_BLKASIO, "rate %u refused by %ws: %u", rate, instanceId,
                            GetLastError());
    return ok;
}

BOOL BulkDeviceRecord::GetSampleRate(DWORD *rate) const
{
    *rate = 0;
    DWORD got = 0;
    return Request(IOCTL_BLK_GET_SAMPLE_RATE, nullptr, 0, rate, sizeof(*rate), &got) && got == sizeof(*rate);
}

BOOL BulkDeviceRecord::GetRanges(ULONG direction, BYTE **ranges, ULONG *count) const
{
    if (!ranges || !count) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *ranges = nullptr;
    *count = 0;
    HANDLE h = OpenChannel(devicePath);
    if (h == INVALID_HANDLE_VALUE) {
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_BLKASIO, "channel %ws does not open: %u", devicePath,
                            GetLastError());
        return FALSE;
    }
    ULONG dir = direction & 0xFF;
    ULONG n = 0;
    DWORD got = 0;
    BOOL ok = DeviceIoControl(h, IOCTL_BLK_GET_RANGE_COUNT, &dir, sizeof(dir), &n, sizeof(n), &got, nullptr);
    DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    BYTE *buffer = nullptr;
    if (!ok) {
        DoTraceLevelMessage(error == ERROR_INSUFFICIENT_BUFFER ? TRACE_LEVEL_VERBOSE : TRACE_LEVEL_ERROR,
                            TRACE_BLKASIO, "range count not read: %u", error);
    } else {
        ULONGLONG bytes = (ULONGLONG)n * BLK_RANGE_BYTES;
        if (n == 0) {
            // No range is an answer too: success with an empty array.
        } else if (bytes > 0xFFFFFFFFull || !(buffer = new (std::nothrow) BYTE[bytes ? (size_t)bytes : 1])) {
            ok = FALSE;
            error = ERROR_NOT_ENOUGH_MEMORY;
        } else {
            ZeroMemory(buffer, (size_t)bytes);
            ok = DeviceIoControl(h, IOCTL_BLK_GET_RANGES, &dir, sizeof(dir), buffer, (DWORD)bytes, &got, nullptr);
            error = ok ? ERROR_SUCCESS : GetLastError();
            if (!ok) DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_BLKASIO, "ranges not read: %u", error);
        }
    }
    CloseHandle(h);
    if (ok) {
        // Only records the reply holds are used, however many the count named.
        *ranges = buffer;
        *count = std::min<ULONG>(n, got / BLK_RANGE_BYTES);
    } else {
        delete[] buffer;
    }
    SetLastError(error);
    return ok;
}

BOOL BulkDeviceRecord::AggregateRange(ULONG direction, DWORD rate, BYTE *summary) const
{
    if (!summary) {
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_BLKASIO, "AggregateRange: no record");
        return FALSE;
    }
    ZeroMemory(summary, BLK_RANGE_BYTES);
    ULONG minRate = 0xFFFFFFFF, maxRate = 0, minBits = 0xFFFFFFFF, maxBits = 0, maxChannels = 0;
    auto store = [&] {
        CopyMemory(summary + BLK_RANGE_MIN_RATE, &minRate, 4);
        CopyMemory(summary + BLK_RANGE_MAX_RATE, &maxRate, 4);
        CopyMemory(summary + BLK_RANGE_MIN_BITS, &minBits, 4);
        CopyMemory(summary + BLK_RANGE_MAX_BITS, &maxBits, 4);
        CopyMemory(summary + BLK_RANGE_MAX_CHANNELS, &maxChannels, 4);
    };
    store();
    BYTE *ranges = nullptr;
    ULONG count = 0;
    if (!GetRanges(direction, &ranges, &count)) {
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_BLKASIO, "AggregateRange: no ranges (%u)", GetLastError());
        return FALSE;
    }
    for (ULONG i = 0; i < count; ++i) {
        const BYTE *r = ranges + (size_t)i * BLK_RANGE_BYTES;
        ULONG lo = BlkRangeWord(r, BLK_RANGE_MIN_RATE), hi = BlkRangeWord(r, BLK_RANGE_MAX_RATE);
        if (rate != 0 && (rate < lo || rate > hi)) continue;
        minRate = std::min(minRate, lo);
        maxRate = std::max(maxRate, hi);
        minBits = std::min(minBits, BlkRangeWord(r, BLK_RANGE_MIN_BITS));
        maxBits = std::max(maxBits, BlkRangeWord(r, BLK_RANGE_MAX_BITS));
        maxChannels = std::max(maxChannels, BlkRangeWord(r, BLK_RANGE_MAX_CHANNELS));
    }
    store();
    delete[] ranges;
    return TRUE;
}

BulkDeviceList::BulkDeviceList() : current(-1) { devices.reserve(8); }

void BulkDeviceList::Enumerate()
{
    devices.clear();
    HDEVINFO set = SetupDiGetClassDevsW(&KSCATEGORY_AUDIO, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_BLKASIO, "device set not obtained: %u", GetLastError());
        return;
    }
    const DWORD detailSize = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) + DETAIL_PATH_CHARS * sizeof(WCHAR);
    for (DWORD index = 0;; ++index) {
        SP_DEVICE_INTERFACE_DATA iface = {};
        iface.cbSize = sizeof(iface);
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &KSCATEGORY_AUDIO, index, &iface)) break;
        std::unique_ptr<BYTE[]> detailBuffer(new (std::nothrow) BYTE[detailSize]);
        if (!detailBuffer) break;
        ZeroMemory(detailBuffer.get(), detailSize);
        auto *detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(detailBuffer.get());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        SP_DEVINFO_DATA device = {};
        device.cbSize = sizeof(device);
        if (!SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, detailSize, nullptr, &device)) {
            DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_BLKASIO, "interface %u detail not read: %u", index,
                                GetLastError());
            continue;
        }
        DWORD size = 0;
        SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_SERVICE, nullptr, nullptr, 0, &size);
        std::unique_ptr<BYTE[]> service(size ? new (std::nothrow) BYTE[size + sizeof(WCHAR)] : nullptr);
        if (!service) {
            DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_BLKASIO, "service of interface %u not read", index);
            continue;
        }
        ZeroMemory(service.get(), size + sizeof(WCHAR));
        if (!SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_SERVICE, nullptr, service.get(), size, nullptr)) {
            DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_BLKASIO, "service of interface %u not read: %u", index,
                                GetLastError());
            continue;
        }
        // Exact: letter case and whole length.
        if (wcscmp(reinterpret_cast<const WCHAR *>(service.get()), BULK_SERVICE_NAME) != 0) continue;
        WCHAR path[BULK_PATH_CHARS];
        if (!DeviceList::ChannelPathFromInterface(detail->DevicePath, path, BULK_PATH_CHARS)) {
            DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_BLKASIO, "interface %u is no wave subdevice", index);
            continue;
        }
        size = 0;
        SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_DEVICEDESC, nullptr, nullptr, 0, &size);
        std::unique_ptr<BYTE[]> description(size ? new (std::nothrow) BYTE[size + sizeof(WCHAR)] : nullptr);
        if (!description) {
            DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_BLKASIO, "description of interface %u not read", index);
            continue;
        }
        ZeroMemory(description.get(), size + sizeof(WCHAR));
        if (!SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_DEVICEDESC, nullptr, description.get(), size,
                                               nullptr)) {
            DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_BLKASIO, "description of interface %u not read: %u", index,
                                GetLastError());
            continue;
        }
        WCHAR instance[BULK_PATH_CHARS] = {};
        if (!SetupDiGetDeviceInstanceIdW(set, &device, instance, BULK_PATH_CHARS, nullptr)) {
            DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_BLKASIO, "instance id of interface %u not read: %u", index,
                                GetLastError());
            continue;
        }
        BulkDeviceRecord record;
        if (!record.Fill(path, reinterpret_cast<const WCHAR *>(description.get()), instance)) {
            DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_BLKASIO, "device %ws left out", instance);
            continue;
        }
        devices.push_back(record);
    }
    SetupDiDestroyDeviceInfoList(set);
}

BOOL BulkDeviceList::makeActiveDeviceList()
{
    Enumerate();
    std::sort(devices.begin(), devices.end(), [](const BulkDeviceRecord &a, const BulkDeviceRecord &b) {
        return _wcsicmp(a.serialNumber, b.serialNumber) < 0;
    });
    for (const auto &d : devices)
        DoTraceLevelMessage(TRACE_LEVEL_INFORMATION, TRACE_BLKASIO, "listed %ws (%ws)", d.serialNumber, d.instanceId);
    return TRUE;
}

BOOL BulkDeviceList::SelectByInstanceId(const WCHAR *id)
{
    if (!id || devices.empty()) {
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_BLKASIO, "nothing to select");
        return FALSE;
    }
    for (size_t i = 0; i < devices.size(); ++i) {
        if (_wcsicmp(devices[i].instanceId, id) != 0) continue;
        current = (LONG)i;
        for (auto &d : devices) d.selected = _wcsicmp(d.instanceId, id) == 0;
        return TRUE;
    }
    for (auto &d : devices) d.selected = FALSE;
    return FALSE;
}

BOOL BulkDeviceList::SelectAt(LONG index)
{
    if (index < 0 || index >= Count()) return FALSE;
    WCHAR id[BULK_PATH_CHARS];
    StringCchCopyW(id, BULK_PATH_CHARS, devices[(size_t)index].instanceId);
    return SelectByInstanceId(id);
}

BulkDeviceRecord *BulkDeviceList::GetCurrent()
{
    DoTraceLevelMessage(BLK_TRACE_PER_BUFFER, TRACE_BLKASIO, "current %d of %d", current, Count());
    return GetAt(current);
}

BulkDeviceRecord *BulkDeviceList::GetAt(LONG index)
{
    if (index < 0 || index >= Count()) return nullptr;
    return &devices[(size_t)index];
}

BOOL BulkDeviceList::SetSampleRateAll(DWORD rate)
{
    if (devices.empty()) return FALSE;
    for (const auto &d : devices)
        if (!d.SetSampleRate(rate)) return FALSE;
    return TRUE;
}

BOOL BulkDeviceList::RunAtRateAll(DWORD rate)
{
    if (devices.empty()) return FALSE;
    for (const auto &d : devices) {
        DWORD current = 0;
        if (!d.GetSampleRate(&current)) return FALSE;
        if (current == 0 ? !d.SetSampleRate(rate) : current != rate) return FALSE;
    }
    return TRUE;
}
